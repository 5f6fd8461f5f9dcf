// Counters, gauges and histograms the service counts its work with, and the registry that
// writes them in the Prometheus text exposition format (version 0.0.4) for the profiling
// server's "/metrics" route.
//
// A series is one metric name with one fixed set of label values. Code that counts resolves its
// series to a handle once, when it is set up (a namespace-scope reference, or a slot filled on
// first use), and from then on only touches the handle: Inc/Add/Set/Observe are relaxed atomic
// operations that take no lock and never block. Figures that already exist elsewhere (a queue's
// depth, a pool's open connections, the process's CPU time) are not copied into gauges: a
// callback registered with the registry reads them when the text is written.
//
//   metrics::Counter& stored = metrics::Default().AddCounter(
//       "qel_file_batches_stored_total", "File batches stored in their volume's table.");
//   ...
//   stored.Inc();
//
// The handles live as long as their registry (the default one: the whole process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Label names and values of one series, in the order the family's label names were first given.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A count that only goes up. Safe to share between threads; never blocks.
class alignas(64) Counter {
 public:
  void Inc() noexcept { v_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level that goes up and down. Safe to share between threads; never blocks.
class alignas(64) Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into fixed buckets, with their sum. Safe to share between threads; never
// blocks (the sum is a compare-and-swap loop on a double).
class Histogram {
 public:
  // `bounds`: the buckets' inclusive upper bounds, strictly increasing and finite; the bucket
  // "+Inf" is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v) noexcept;
  // Observes a duration in seconds.
  void ObserveDuration(std::chrono::nanoseconds d) noexcept {
    Observe(std::chrono::duration<double>(d).count());
  }
  // Observes the seconds elapsed since `start` (a steady clock reading).
  void ObserveSince(std::chrono::steady_clock::time_point start) noexcept {
    ObserveDuration(std::chrono::steady_clock::now() - start);
  }

  // What a scrape reads: the cumulative count of each bucket (the last one is "+Inf", so it is
  // also the total count) and the sum. Taken without stopping writers, so a snapshot may miss an
  // observation that is in progress; every bucket is read once.
  struct Snapshot {
    std::vector<uint64_t> cumulative;
    double sum = 0;
    uint64_t Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Request and send latencies, in seconds: 0.5 ms to 10 s.
std::vector<double> LatencyBuckets();

// A family's type, as its "# TYPE" line names it.
enum class Type { kCounter, kGauge, kHistogram };

// The series of a process, by name. Safe to share between threads: adding a series and writing
// the text take one mutex (the counting itself never does). Adding what exists already returns
// the existing series, so two places may name the same series. Names, label names and a family
// whose type, label names or buckets differ from its first use are programming errors (abort).
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help,
                          const std::vector<double>& bounds, const Labels& labels = {});

  // A series whose value `read` returns at each scrape (counter or gauge type). Adding the same
  // series again replaces its callback. `read` runs on the scraping thread with the registry's
  // mutex held: it must not add series, and should return quickly.
  void AddCounterFunc(std::string_view name, std::string_view help, const Labels& labels,
                      std::function<double()> read);
  void AddGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                    std::function<double()> read);

  // Appends every family, sorted by name, its series sorted by label values, in the text
  // exposition format.
  void WriteText(std::string& out) const;
  std::string Text() const;

 private:
  struct Series;
  struct Family;
  Series& series(std::string_view name, std::string_view help, Type type, const Labels& labels,
                 const std::vector<double>* bounds);
  void addFunc(std::string_view name, std::string_view help, Type type, const Labels& labels,
               std::function<double()> read);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

// The process's registry, which the profiling server's "/metrics" route writes. Never destroyed.
Registry& Default();

// The media type of the text WriteText writes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds the process's own figures, read from /proc/self at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_threads and process_start_time_seconds.
void AddProcessMetrics(Registry& registry);

// The text forms the exposition format uses, exposed for tests.
namespace text {
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN", else the shortest form
// that reads back as the same double.
std::string Number(double v);
// A label value between its quotes: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v);
// A "# HELP" text: backslash and line feed escaped.
std::string Help(std::string_view v);
}  // namespace text

}  // namespace metrics
