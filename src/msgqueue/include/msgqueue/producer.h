// The collector's link to the suite's Kafka cluster: a synchronous producer that publishes one
// message at a time and returns only once the partition leader has acknowledged it (or the send
// has failed). One producer serves the whole process; it is created at start-up and closed at
// shutdown.
//
// Typical wiring (the service entry):
//   auto [prod, err] = msgqueue::NewProducer(deps);  // parameters from the ZooKeeper store
//   if (err) ... fatal ...
//   cal.AggProd = prod;
//   ...
//   prod->Send("InsightsEvents", "fileInfo", body);
//   ...
//   prod->Close();   // at shutdown, after the worker pool and the REST server
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "tlsconf/tlsconf.h"

namespace zkstore {
class Store;
}  // namespace zkstore

namespace msgqueue {

// Publishes messages synchronously. Implementations are safe to share between threads; `Send`
// blocks until its own message is acknowledged or has failed, `Close` until what the producer
// still holds is delivered.
class Producer {
 public:
  virtual ~Producer() = default;
  // Publishes one message with `key` (none when empty) and `value` (none when empty) to
  // `topic` and waits for its acknowledgement. An empty topic fails with ErrInvalidInput
  // "Invalid topic details" without contacting the cluster.
  virtual apperr::Error Send(std::string_view topic, std::string_view key,
                             std::string_view value) = 0;
  // Delivers what the producer still holds and releases the client. Later sends fail with
  // "Kafka producer is nil"; a second close does nothing.
  virtual apperr::Error Close() = 0;
  // Whether a broker answers now, for the readiness probe: one metadata request (no topics)
  // that waits at most `timeout`. Sends nothing to any topic. A producer without a client fails;
  // so does one that cannot ask (the default).
  virtual apperr::Error ReachBroker(std::chrono::milliseconds timeout);
};

// Where the producer reads its named configuration parameters ("kafkauri",
// "kafkasecuremode"): the ZooKeeper store in the service (`StoreParams`); tests supply their
// own. Called only from NewProducer, on its thread.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The parameter's value text, or why it could not be read.
  virtual apperr::Result<std::string> GetConfigParam(std::string_view name) = 0;
};

// The parameters of a ZooKeeper store (Store::GetConfigParam).
std::shared_ptr<ConfigSource> StoreParams(std::shared_ptr<zkstore::Store> store);

// The service's own settings used when ZooKeeper names no brokers: KAFKA_URI and
// KAFKA_SECURE_MODE.
struct KafkaFallback {
  std::string URI;
  std::string SecureMode;
};

// What NewProducer needs from its surroundings.
struct ProducerDeps {
  // The named parameters (required).
  std::shared_ptr<ConfigSource> Config;
  KafkaFallback Fallback;
  // The directory holding certs/ when the client TLS files are not under the working directory,
  // and the TLS settings file (QEL_ETC_DIR).
  std::string EtcDir = std::string(tlsconf::kDefaultEtcDir);
  // Waits between creation attempts and between metadata attempts; default: sleeps.
  std::function<void(std::chrono::milliseconds)> Sleep;
};

// Reads the broker list and secure mode (`getConfig`), builds the client settings (TLS from
// the certificate files and the "server" TLS settings file when secure), and creates the
// client, which contacts the cluster and reads its metadata: 3 attempts 3 s apart, each with up
// to 5 metadata retries 2 s apart. Blocks for all of that; an unreachable cluster fails only
// after the attempts. Every failure is logged (module MESSAGE QUEUE, operation INIT). On success
// the producer is never null.
apperr::Result<std::shared_ptr<Producer>> NewProducer(const ProducerDeps& deps);

}  // namespace msgqueue
