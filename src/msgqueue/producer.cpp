// The librdkafka implementation of the synchronous producer.
//
// One client handle serves every thread. A send hands its message to the client with a
// pointer to a per-call `Delivery` as the message's opaque; the client's delivery report for
// that message (served by the handle's own poll thread) fills it and wakes exactly that
// sender, so a sender waits for its own acknowledgement only. linger.ms is 0: a message leaves
// as soon as the client's broker thread picks it up, instead of waiting to fill a batch.
#include "msgqueue/producer.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "applog/log.h"
#include "client_tls.h"
#include "msgqueue/partitioner.h"
#include "msgqueue/settings.h"
#include "tlsconf/tlsconf.h"
#include "zkstore/zkstore.h"

namespace msgqueue {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kModule = "MESSAGE QUEUE";
constexpr std::string_view kOperation = "INIT";

constexpr int kCreateAttempts = 3;
constexpr milliseconds kCreateWait{3000};
constexpr int kMetadataRetries = 5;
constexpr milliseconds kMetadataWait{2000};
// How long one metadata attempt waits for a broker to answer.
constexpr milliseconds kRequestTimeout{10000};
constexpr int kSendRetries = 3;
constexpr milliseconds kRetryBackoff{100};
// A message's whole life in the client: the first try and its retries, each waiting at most
// the request time-out, with the back-off between them. Without this bound the client would
// keep a message (and its sender) for five minutes.
constexpr milliseconds kMessageTimeout =
    kRequestTimeout * (1 + kSendRetries) + kRetryBackoff * kSendRetries;
// How often a metadata attempt looks whether a broker connection has come up or failed.
constexpr milliseconds kConnectPoll{100};

applog::LogFields Log(apperr::Error err = nullptr) {
  return applog::LogFields{kModule, kOperation, std::move(err)};
}

// The outcome of one message, filled by the delivery report.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  int32_t partition = RD_KAFKA_PARTITION_UA;
  int64_t offset = RD_KAFKA_OFFSET_INVALID;
};

apperr::Error KafkaError(rd_kafka_resp_err_t err) { return apperr::Plain(rd_kafka_err2str(err)); }

// One client handle and the thread serving its callbacks. Destroying it stops the thread and
// destroys the handle. The handle is safe to share between threads; the rest is used by its
// owner only.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    StopPolling();
    if (rk_ != nullptr) rd_kafka_destroy(rk_);
  }

  // Takes ownership of `rk` and starts serving its callbacks.
  void Start(rd_kafka_t* rk) {
    rk_ = rk;
    poller_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) rd_kafka_poll(rk_, 100);
    });
  }

  void StopPolling() {
    stop_.store(true, std::memory_order_release);
    if (poller_.joinable()) poller_.join();
  }

  rd_kafka_t* Handle() const { return rk_; }

  // Reads the cluster's metadata: the first try and up to kMetadataRetries more, `sleep`ing
  // kMetadataWait between them.
  apperr::Error ReadMetadata(const std::function<void(milliseconds)>& sleep) {
    apperr::Error err;
    for (int i = 0; i <= kMetadataRetries; ++i) {
      if (i > 0) sleep(kMetadataWait);
      err = readMetadataOnce();
      if (!err) return nullptr;
    }
    return err;
  }

  // One metadata request bounded by `timeout`.
  apperr::Error ReadMetadataWithin(milliseconds timeout) { return readMetadataOnce(timeout); }

  static void OnError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* c = static_cast<Client*>(opaque);
    std::lock_guard lock(c->ev_mu_);
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
      c->all_down_ = true;
    } else {
      c->last_error_ = reason != nullptr ? reason : rd_kafka_err2str(rd_kafka_resp_err_t(err));
    }
  }

  // Every connection the client gives up (a refused connect, a failed handshake, a dropped
  // link) ends here; counting them tells a metadata attempt that a fresh try has failed even
  // when the client suppresses its repeated error reports.
  static int OnCloseSocket(int fd, void* opaque) {
    auto* c = static_cast<Client*>(opaque);
    {
      std::lock_guard lock(c->ev_mu_);
      ++c->closed_;
    }
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  uint64_t Closed() {
    std::lock_guard lock(ev_mu_);
    return closed_;
  }
  bool AllDown() {
    std::lock_guard lock(ev_mu_);
    return all_down_;
  }
  void BrokerUsable() {
    std::lock_guard lock(ev_mu_);
    all_down_ = false;
  }

  // One metadata request. Waits up to `timeout` for an answer, but gives up as soon as every
  // broker is down and a connection tried during this attempt has failed (refused, a failed TLS
  // handshake), as a failed dial would.
  apperr::Error readMetadataOnce(milliseconds timeout = kRequestTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const uint64_t closed_before = Closed();
    bool broker_up = false;
    rd_kafka_resp_err_t last = RD_KAFKA_RESP_ERR__TIMED_OUT;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds::zero()) break;
      // Until a broker is usable, rd_kafka_metadata returns __TRANSPORT after its time-out
      // without sending anything; short slices let the down reports end the wait early.
      milliseconds slice = broker_up ? left : std::min(left, kConnectPoll);
      const struct rd_kafka_metadata* md = nullptr;
      last = rd_kafka_metadata(rk_, 0, nullptr, &md, static_cast<int>(slice.count()));
      if (last == RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_metadata_destroy(md);
        BrokerUsable();
        return nullptr;
      }
      if (last == RD_KAFKA_RESP_ERR__TIMED_OUT) {
        // A broker took the request but has not answered yet: wait for it.
        broker_up = true;
      } else if (last == RD_KAFKA_RESP_ERR__TRANSPORT) {
        broker_up = false;
        if (AllDown() && Closed() != closed_before) {
          last = RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN;
          break;
        }
      } else {
        break;
      }
    }
    std::string text = rd_kafka_err2str(last);
    std::lock_guard lock(ev_mu_);
    if (!last_error_.empty()) text += ": " + last_error_;
    return apperr::Plain(std::move(text));
  }

  rd_kafka_t* rk_ = nullptr;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::mutex ev_mu_;
  bool all_down_ = false;  // since the client last reported every broker down
  uint64_t closed_ = 0;    // connections closed so far
  std::string last_error_;
};

// Keyed messages by the FNV-1a rule; messages without a key to a random partition.
int32_t PartitionOf(const rd_kafka_topic_t* rkt, const void* key, size_t keylen, int32_t partitions,
                    void* rkt_opaque, void* msg_opaque) {
  if (key == nullptr || keylen == 0) {
    return rd_kafka_msg_partitioner_random(rkt, key, keylen, partitions, rkt_opaque, msg_opaque);
  }
  return HashPartition(std::string_view(static_cast<const char*>(key), keylen), partitions);
}

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  auto* d = static_cast<Delivery*>(msg->_private);
  if (d == nullptr) return;
  std::lock_guard lock(d->mu);
  d->err = msg->err;
  d->partition = msg->partition;
  d->offset = msg->offset;
  d->done = true;
  // Notified under the lock: the sender may destroy `d` as soon as the lock is released.
  d->cv.notify_one();
}

// The client's own log lines would go to standard error beside the service's records; the
// failures that matter reach the service as errors instead.
void DropClientLog(const rd_kafka_t*, int, const char*, const char*) {}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

struct ClientTLS {
  tlsconf::ClientFiles Files;
  tlsconf::TLSConfig Versions;
};

apperr::Result<ConfPtr> BuildConf(const KafkaSettings& settings, const ClientTLS& tls) {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512];
  auto set = [&](const char* name, const std::string& value) -> apperr::Error {
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return apperr::Plain(errstr);
    }
    return nullptr;
  };
  const std::pair<const char*, std::string> items[] = {
      {"client.id", "QELSyncProducer"},
      {"bootstrap.servers", settings.URI},
      {"acks", "1"},
      {"message.send.max.retries", std::to_string(kSendRetries)},
      {"retry.backoff.ms", std::to_string(kRetryBackoff.count())},
      {"request.timeout.ms", std::to_string(kRequestTimeout.count())},
      {"message.timeout.ms", std::to_string(kMessageTimeout.count())},
      {"compression.codec", "none"},
      {"message.max.bytes", "32000012"},
      {"linger.ms", "0"},
      // Reconnect to a failed broker at least as often as the metadata retries come.
      {"reconnect.backoff.max.ms", std::to_string(kMetadataWait.count())},
      {"enable.idempotence", "false"},
      {"security.protocol", settings.Secure ? "ssl" : "plaintext"},
  };
  for (const auto& [name, value] : items) {
    if (apperr::Error err = set(name, value)) return err;
  }
  if (settings.Secure) {
    const std::pair<const char*, std::string> ssl_items[] = {
        {"ssl.ca.location", tls.Files.CAFile},
        {"ssl.certificate.location", tls.Files.CertFile},
        {"ssl.key.location", tls.Files.KeyFile},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"},
    };
    for (const auto& [name, value] : ssl_items) {
      if (apperr::Error err = set(name, value)) return err;
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), OnDelivery);
  rd_kafka_conf_set_error_cb(conf.get(), Client::OnError);
  rd_kafka_conf_set_closesocket_cb(conf.get(), Client::OnCloseSocket);
  rd_kafka_conf_set_log_cb(conf.get(), DropClientLog);
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  rd_kafka_topic_conf_set_partitioner_cb(tconf, PartitionOf);
  rd_kafka_conf_set_default_topic_conf(conf.get(), tconf);
  return conf;
}

// One creation attempt: a fresh client that has read the cluster's metadata.
apperr::Result<std::unique_ptr<Client>> CreateClient(
    const KafkaSettings& settings, const ClientTLS& tls,
    const std::function<void(milliseconds)>& sleep) {
  apperr::Result<ConfPtr> conf = BuildConf(settings, tls);
  if (!conf.ok()) return conf.error();
  auto client = std::make_unique<Client>();
  rd_kafka_conf_set_opaque(conf->get(), client.get());
  char errstr[512] = "";
  rd_kafka_t* rk = nullptr;
  {
    // The client's threads inherit the creating thread's signal mask. With SIGPIPE blocked
    // there, a TLS write to a connection the broker has closed fails with EPIPE instead of
    // ending the process.
    sigset_t pipe;
    sigset_t old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    if (settings.Secure) {
      ScopedTLSBounds bounds(tls.Versions);
      rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), errstr, sizeof errstr);
      apperr::Error bounds_err = bounds.Err();
      if (rk != nullptr && (bounds_err || bounds.Applied() == 0)) {
        static_cast<void>(conf->release());  // owned by the handle now
        rd_kafka_destroy(rk);
        rk = nullptr;
        std::snprintf(errstr, sizeof errstr, "%s",
                      bounds_err ? apperr::Text(bounds_err).c_str()
                                 : "the TLS version bounds could not be applied to the Kafka "
                                   "client");
      }
    } else {
      rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), errstr, sizeof errstr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (rk == nullptr) return apperr::Plain(errstr);
  static_cast<void>(conf->release());  // owned by the handle now
  client->Start(rk);
  if (apperr::Error err = client->ReadMetadata(sleep)) return err;
  return client;
}

// The Producer over one client (or none). Safe to share between threads: sends run side by
// side under a shared lock and each blocks until its own delivery report; Close takes the lock
// exclusively, so it waits for sends in progress, then flushes and destroys the client.
class KafkaProducer final : public Producer {
 public:
  explicit KafkaProducer(std::unique_ptr<Client> client) : client_(std::move(client)) {}
  ~KafkaProducer() override { Close(); }

  apperr::Error Send(std::string_view topic, std::string_view key,
                     std::string_view value) override {
    if (topic.empty()) {
      Log().Errorf("Invalid topic details\n");
      return apperr::New(apperr::ErrInvalidInput, "Invalid topic details");
    }
    std::string topic_name(topic);
    // Held for the whole send, so that Close waits for sends in progress.
    std::shared_lock lock(mu_);
    if (!client_) {
      Log().Errorf("Error while sending the message to topic since producer is nil %v\n",
                   topic_name);
      return apperr::Plain("Kafka producer is nil");
    }
    Delivery d;
    rd_kafka_resp_err_t err = rd_kafka_producev(
        client_->Handle(), RD_KAFKA_V_TOPIC(topic_name.c_str()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(key.empty() ? nullptr : const_cast<char*>(key.data()), key.size()),
        RD_KAFKA_V_VALUE(value.empty() ? nullptr : const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_OPAQUE(&d), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::unique_lock dl(d.mu);
      d.cv.wait(dl, [&] { return d.done; });
      err = d.err;
    }
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      apperr::Error e = KafkaError(err);
      Log(e).Errorf("Error while sending the message to topic %v, %v\n", topic_name, e);
      return e;
    }
    Log().Debugf("Successfully sent message in topic %v, partition %v, offset: %v\n", topic_name,
                 d.partition, d.offset);
    return nullptr;
  }

  apperr::Error ReachBroker(milliseconds timeout) override {
    // Shared, like a send: Close waits for a probe in progress.
    std::shared_lock lock(mu_);
    if (!client_) return apperr::Plain("Kafka producer is nil");
    return client_->ReadMetadataWithin(timeout);
  }

  apperr::Error Close() override {
    std::unique_lock lock(mu_);
    if (!client_) return nullptr;
    apperr::Error result;
    rd_kafka_resp_err_t err =
        rd_kafka_flush(client_->Handle(), static_cast<int>(kMessageTimeout.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) result = KafkaError(err);
    client_.reset();
    return result;
  }

 private:
  std::shared_mutex mu_;
  std::unique_ptr<Client> client_;  // null once closed
};

}  // namespace

apperr::Error Producer::ReachBroker(milliseconds) {
  return apperr::Plain("this producer cannot reach for a broker");
}

namespace {

class ZkStoreParams final : public ConfigSource {
 public:
  explicit ZkStoreParams(std::shared_ptr<zkstore::Store> store) : store_(std::move(store)) {}
  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    return store_->GetConfigParam(name);
  }

 private:
  std::shared_ptr<zkstore::Store> store_;
};

}  // namespace

std::shared_ptr<ConfigSource> StoreParams(std::shared_ptr<zkstore::Store> store) {
  return std::make_shared<ZkStoreParams>(std::move(store));
}

apperr::Result<std::shared_ptr<Producer>> NewProducer(const ProducerDeps& deps_in) {
  ProducerDeps deps = deps_in;
  if (!deps.Config) std::abort();  // a programming error: the wiring always has its source
  if (!deps.Sleep) deps.Sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };

  apperr::Result<KafkaSettings> cfg = getConfig(*deps.Config, deps.Fallback);
  if (!cfg.ok()) {
    Log(cfg.error()).Errorf("Error while getting configured Kafka details, %v\n", cfg.error());
    return cfg.error();
  }

  ClientTLS tls;
  if (cfg->Secure) {
    tls.Files = tlsconf::FindClientFiles(deps.EtcDir);
    tls.Versions = tlsconf::readTLSConfig("server", deps.EtcDir);
    // The Kafka client builds its own OpenSSL context from the files; building the service's
    // client context first checks the material and gives its failures the service's texts
    // before the client sees them.
    auto checked = tlsconf::NewClientContext(tls.Files, tls.Versions);
    if (!checked.ok()) {
      apperr::Error err = checked.error();
      switch (tlsconf::ClientTLSPart(err)) {
        case tlsconf::ClientTLSError::Part::kCA:
          Log(err).Errorf("Error while reading CA cert file, %v\n", err);
          break;
        case tlsconf::ClientTLSError::Part::kKeyPair:
          Log(err).Errorf("Error while loading certificate and key pair, %v\n", err);
          break;
        case tlsconf::ClientTLSError::Part::kContext:
          break;
      }
      Log(err).Errorf("Error while initializing TLS, %v\n", err);
      return err;
    }
  }

  apperr::Error last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    apperr::Result<std::unique_ptr<Client>> client = CreateClient(*cfg, tls, deps.Sleep);
    if (client.ok()) {
      return std::shared_ptr<Producer>(std::make_shared<KafkaProducer>(std::move(*client)));
    }
    last = client.error();
    deps.Sleep(kCreateWait);
  }
  Log(last).Errorf("Error while initializing kafka sync producer, %v\n", last);
  return last;
}

}  // namespace msgqueue
