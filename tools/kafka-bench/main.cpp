// kafka-bench: synchronous sends per second through msgqueue's producer against a broker
// (the loopback test broker by default), from 1 and from 8 threads, with latency percentiles.
//
//   kafka-bench [BROKERS] [SECONDS]
//
// BROKERS defaults to $QEL_TEST_KAFKA_BROKERS; SECONDS (per run, default 5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "msgqueue/producer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers "kafkauri" with the brokers given on the command line and "kafkasecuremode" with "no";
// any other name gets an empty string.
class FixedParams : public msgqueue::ConfigSource {
 public:
  explicit FixedParams(std::string uri) : uri_(std::move(uri)) {}
  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    if (name == "kafkauri") return uri_;
    if (name == "kafkasecuremode") return std::string("no");
    return std::string();
  }

 private:
  std::string uri_;
};

// Each of the `threads` workers sends synchronously until the shared deadline and keeps its
// latencies in its own vector, so no lock is needed; the vectors are merged and sorted only after
// every worker has joined.
void Run(msgqueue::Producer& prod, int threads, double seconds, const std::string& value) {
  // Each thread count writes to its own topic, so the 1-thread and 8-thread runs do not share a
  // partition.
  const std::string topic = "qel-bench-" + std::to_string(threads);
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string key = "key" + std::to_string(t);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        // A non-empty result from Send counts as a failure, but the failed send still adds a
        // latency sample and counts in sends.
        if (prod.Send(topic, key, value)) ++failures;
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  // Measured after the join, so a send that started just before the deadline and finished after it
  // is inside the time.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Takes the element at rank floor(p × (n − 1)). With 1001 samples, p99 is index 990. An empty
  // run reports 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[size_t(p * (all.size() - 1))]; };
  std::printf(
      "threads=%d sends=%zu failures=%d sends/s=%.0f latency_us p50=%.0f p99=%.0f max=%.0f\n",
      threads, all.size(), failures.load(), all.size() / elapsed, pct(0.5), pct(0.99),
      all.empty() ? 0.0 : all.back());
}

}  // namespace

int main(int argc, char** argv) {
  // A broker list on the command line takes precedence over the environment variable.
  std::string brokers = argc > 1 ? argv[1] : "";
  if (brokers.empty() && std::getenv("QEL_TEST_KAFKA_BROKERS") != nullptr) {
    brokers = std::getenv("QEL_TEST_KAFKA_BROKERS");
  }
  if (brokers.empty()) {
    std::fprintf(stderr,
                 "usage: kafka-bench [BROKERS] [SECONDS]  (or set QEL_TEST_KAFKA_BROKERS)\n");
    return 2;
  }
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  // The per-send debug records would measure the terminal, not the producer.
  applog::SetOutput([](std::string_view) {});
  msgqueue::ProducerDeps deps;
  deps.Config = std::make_shared<FixedParams>(brokers);
  auto made = msgqueue::NewProducer(deps);
  if (!made.ok()) {
    std::fprintf(stderr, "kafka-bench: %s\n", apperr::Text(made.error()).c_str());
    return 1;
  }
  std::shared_ptr<msgqueue::Producer> prod = *made;
  // A file-metadata batch event is a few kilobytes of JSON.
  const std::string value(2048, 'v');
  std::printf("broker=%s value_bytes=%zu seconds=%.1f\n", brokers.c_str(), value.size(), seconds);
  // Both runs share one producer, so the 8-thread run starts with connections the 1-thread run
  // already opened.
  for (int threads : {1, 8}) Run(*prod, threads, seconds, value);
  prod->Close();
  return 0;
}
