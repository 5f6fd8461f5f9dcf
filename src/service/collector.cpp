#include "service/collector.h"

#include <memory>
#include <utility>

#include "applog/log.h"
#include "collectorapi/collectorapi.h"
#include "datastore/datastore.h"
#include "keys/keys.h"
#include "msgqueue/producer.h"
#include "zkstore/zkstore.h"

namespace service {
namespace {

// The datastore's credentials, read from ZooKeeper (or the environment) by the keys module.
class KeysCredentialSource final : public datastore::CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override {
    keys::DBCreds c = keys::GetDBCreds();
    if (c.Err) return c.Err;
    return DBCreds{std::move(c.URI), std::move(c.User), std::move(c.Password)};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    keys::DBSecureInfo s = keys::GetDBSecureInfo();
    if (s.Err) return s.Err;
    return DBSecureInfo{std::move(s.Secure), std::move(s.CA), std::move(s.Cert), std::move(s.Key)};
  }
  apperr::Result<std::string> GetDBConnParam() override { return keys::GetDBConnParam(); }
};

// Process-wide state the steps hand on to later steps and to shutdown.
struct Wiring {
  keys::RSAKey verify_key;  // kept for the process lifetime; nothing reads it later
  std::shared_ptr<msgqueue::Producer> producer;
};

}  // namespace

void InstallLogLevelSource() { applog::SetLevelSource(zkstore::NewLevelSource()); }

void AddCollectorSteps(Startup& startup) {
  auto state = std::make_shared<Wiring>();

  startup.AddStep({.name = "verify key",
                   .run =
                       [state] {
                         auto key = keys::ReadPublicFromKeyFiles("");
                         if (!key.ok()) return key.error();
                         state->verify_key = std::move(*key);
                         return apperr::Error{};
                       },
                   .fatal_format = "Failed to initialize the verify keys"});

  startup.AddStep({.name = "QEL key",
                   .run = [] { return keys::InitQELKeys(); },
                   .module = "POLICY",
                   .fatal_format = "Failed to initialize the QEL key"});

  startup.AddStep({.name = "datastore",
                   .run =
                       [&startup] {
                         auto db = std::make_shared<datastore::SqlDb>();
                         db->SetCredentialSource(std::make_shared<KeysCredentialSource>());
                         if (apperr::Error err = db->Init()) return err;
                         startup.OnShutdown("datastore", [db] { db->ShutDown(); });
                         return apperr::Error{};
                       },
                   .fatal_format = "Error initializing DB, exiting, err: %v\n"});

  startup.AddStep({.name = "Kafka producer",
                   .run =
                       [state] {
                         msgqueue::NewProducerResult made = msgqueue::NewProducer({});
                         if (made.Err) return made.Err;
                         if (!made.Prod) return apperr::Plain("no producer returned");
                         state->producer = std::move(made.Prod);
                         return apperr::Error{};
                       },
                   .module = "COLLECTOR-REST",
                   .fatal_format = "Error while getting kafka producer, exiting, err: %v",
                   .record_carries_error = false});

  startup.AddStep({.name = "REST layer",
                   .run =
                       [state, &startup] {
                         if (apperr::Error err = collectorapi::Init(state->producer)) return err;
                         // Stops the worker pool, then the REST server, then the producer.
                         startup.OnShutdown("REST layer", [] { collectorapi::Shutdown(); });
                         return apperr::Error{};
                       },
                   .fatal_format = "Error initializing REST server, exiting, err: %v\n"});
}

}  // namespace service
