// ingest-bench-server: the collector's ingest stack without ZooKeeper and the key material, for
// run.sh while the collector binary does not yet serve the detailed-data route. It wires the
// service's own parts as the service does: the datastore on "QELInsights", the Kafka producer,
// the collector's logic and the REST layer with its worker pool (COLLECTOR_THREADS workers,
// default 5), and serves on 127.0.0.1:8080 until SIGINT or SIGTERM. Tokens are checked with the
// raw QEL key read from KEYFILE.
//
// usage: ingest-bench-server KEYFILE   (QEL_TEST_DB_URI, QEL_TEST_DB_USER, QEL_TEST_DB_PASS and
//        QEL_TEST_KAFKA_BROKERS as in the servers.env of scripts/test-servers.sh)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "applog/log.h"
#include "collector/collector.h"
#include "collectorapi/collectorapi.h"
#include "datastore/datastore.h"
#include "msgqueue/producer.h"

namespace {

std::string Env(const char* name, const char* fallback = nullptr) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    if (fallback) return fallback;
    std::fprintf(stderr, "ingest-bench-server: %s is not set\n", name);
    std::exit(2);
  }
  return v;
}

class FixedLevel final : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("error");
  }
};

class Creds final : public datastore::CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override {
    return DBCreds{Env("QEL_TEST_DB_URI"), Env("QEL_TEST_DB_USER"), Env("QEL_TEST_DB_PASS")};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    DBSecureInfo info;
    info.Secure = "no";
    return info;
  }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

// No named parameters: the producer takes the fallback brokers.
class NoParams final : public msgqueue::ConfigSource {
 public:
  apperr::Result<std::string> GetConfigParam(std::string_view) override { return std::string(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s KEYFILE\n", argv[0]);
    return 2;
  }
  applog::SetLevelSource(std::make_shared<FixedLevel>());
  std::ifstream in(argv[1], std::ios::binary);
  auto key = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto db = std::make_shared<datastore::SqlDb>();
  db->SetCredentialSource(std::make_shared<Creds>());
  if (auto err = db->Init()) {
    std::fprintf(stderr, "datastore: %s\n", apperr::Text(err).c_str());
    return 1;
  }
  msgqueue::ProducerDeps deps;
  deps.Config = std::make_shared<NoParams>();
  deps.Fallback = {Env("QEL_TEST_KAFKA_BROKERS"), "no"};
  msgqueue::NewProducerResult made = msgqueue::NewProducer(deps);
  if (made.Err) {
    std::fprintf(stderr, "producer: %s\n", apperr::Text(made.Err).c_str());
    return 1;
  }
  collector::CollectorDeps logic;
  logic.agents = db;
  logic.volumes = db;
  logic.files = db;
  collectorapi::ServeOptions options;
  options.Address = "127.0.0.1:8080";
  options.Key = [key] { return key; };
  options.Pool.num_workers = std::atoi(Env("COLLECTOR_THREADS", "5").c_str());
  options.Logic = collector::NewCollector(logic);
  if (auto err = collectorapi::Init(made.Prod, options)) {
    std::fprintf(stderr, "REST: %s\n", apperr::Text(err).c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  collectorapi::Shutdown();
  db->ShutDown();
  return 0;
}
