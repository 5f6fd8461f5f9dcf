/*
 * Exercises the metrics library end to end. A Registry hands back references to Counter, Gauge or
 * Histogram objects, and the caller updates those directly; callback series get their value when
 * Text() renders the registry. The exact-output tests fix the exposition layout: one HELP and one
 * TYPE line per family, and each histogram expanded into cumulative _bucket lines ending at
 * le="+Inf", followed by _sum and _count. Further tests cover bucket placement, the metrics::text
 * escaping and number helpers, reuse of repeated registrations, aborts on malformed registrations,
 * exact totals under concurrent updates, and the figures AddProcessMetrics reports for the running
 * process.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The value of the sample line that starts with `series` ("name{labels}"), or NaN.
double Sample(const std::string& text, const std::string& series) {
  // Reads the rendered text one line at a time. A match needs the series text as a prefix followed
  // directly by a space, so asking for "f" does not pick up "f_total 1" or "f{k="v"} 1".
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // NaN compares unequal to every value, so an EXPECT_EQ on a series that is absent fails instead
  // of matching by chance.
  return std::nan("");
}

TEST(MetricsText, SmallRegistryIsWrittenExactly) {
  metrics::Registry r;
  // Added out of order: families come out by name, series by label values.
  metrics::Histogram& h =
      r.AddHistogram("qel_send_seconds", "Send latency.", {0.1, 1}, {{"key", "status"}});
  metrics::Counter& b =
      r.AddCounter("qel_requests_total", "Requests served.", {{"route", "b"}, {"status", "200"}});
  metrics::Counter& a =
      r.AddCounter("qel_requests_total", "Requests served.", {{"route", "a"}, {"status", "404"}});
  metrics::Gauge& g = r.AddGauge("qel_depth", "Tasks waiting.");
  // A callback series registered with no labels, so it prints as the bare name with no braces.
  r.AddGaugeFunc("qel_ratio", "A figure read at scrape time.", {}, [] { return 0.25; });
  b.Add(3);
  a.Inc();
  g.Set(-2);
  h.Observe(0.1);  // upper bounds are inclusive
  h.Observe(0.5);
  h.Observe(7);

  // Histogram numbers traced: 0.1 lands in le="0.1", 0.5 in le="1", and 7 only in +Inf. The
  // cumulative counts are therefore 1, 2, 3 and the sum is 0.1 + 0.5 + 7 = 7.6. The gauge keeps
  // its sign, -2.
  EXPECT_EQ(r.Text(),
            "# HELP qel_depth Tasks waiting.\n"
            "# TYPE qel_depth gauge\n"
            "qel_depth -2\n"
            "# HELP qel_ratio A figure read at scrape time.\n"
            "# TYPE qel_ratio gauge\n"
            "qel_ratio 0.25\n"
            "# HELP qel_requests_total Requests served.\n"
            "# TYPE qel_requests_total counter\n"
            "qel_requests_total{route=\"a\",status=\"404\"} 1\n"
            "qel_requests_total{route=\"b\",status=\"200\"} 3\n"
            "# HELP qel_send_seconds Send latency.\n"
            "# TYPE qel_send_seconds histogram\n"
            "qel_send_seconds_bucket{key=\"status\",le=\"0.1\"} 1\n"
            "qel_send_seconds_bucket{key=\"status\",le=\"1\"} 2\n"
            "qel_send_seconds_bucket{key=\"status\",le=\"+Inf\"} 3\n"
            "qel_send_seconds_sum{key=\"status\"} 7.6\n"
            "qel_send_seconds_count{key=\"status\"} 3\n");
}

// Upper bounds are inclusive; anything above the last bound, and NaN, is counted in "+Inf" only.
TEST(MetricsHistogram, ObservationsLandInTheirBucket) {
  // With bounds {1, 2}, a snapshot holds three cumulative counts: le=1, le=2 and +Inf. Each later
  // index also includes the value, so the expected row is 0 before `bucket` and 1 from it on. For
  // example, 1.0000001 gives 0, 1, 1.
  const struct {
    double v;
    size_t bucket;  // index of the first cumulative count that includes it
  } cases[] = {
      {-5, 0}, {0, 0}, {1, 0}, {1.0000001, 1}, {2, 1}, {2.5, 2}, {1e9, 2}, {std::nan(""), 2},
  };
  for (const auto& c : cases) {
    // A fresh histogram per case, so each snapshot holds exactly one observation.
    metrics::Histogram h({1, 2});
    h.Observe(c.v);
    const metrics::Histogram::Snapshot s = h.Read();
    for (size_t i = 0; i < s.cumulative.size(); ++i) {
      EXPECT_EQ(s.cumulative[i], i >= c.bucket ? 1u : 0u) << c.v << " bucket " << i;
    }
  }
}

TEST(MetricsText, HistogramWithoutLabelsAndEmpty) {
  metrics::Registry r;
  r.AddHistogram("h_seconds", "H.", {0.005, 2.5});
  // With nothing observed, every bucket, the sum and the count still print as 0. Without labels,
  // the bucket lines carry only le, and _sum and _count have no braces.
  EXPECT_EQ(r.Text(),
            "# HELP h_seconds H.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"0.005\"} 0\n"
            "h_seconds_bucket{le=\"2.5\"} 0\n"
            "h_seconds_bucket{le=\"+Inf\"} 0\n"
            "h_seconds_sum 0\n"
            "h_seconds_count 0\n");
}

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  metrics::Registry r;
  r.AddCounter("c_total", "Line one\nback\\slash \"quoted\"", {{"v", "a\\b\"c\nd"}}).Inc();
  // HELP escapes backslash and newline but leaves the double quote as it is. A label value escapes
  // all three, so a\b"c, newline, d becomes a\\b\"c\nd inside the quotes.
  EXPECT_EQ(r.Text(),
            "# HELP c_total Line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE c_total counter\n"
            "c_total{v=\"a\\\\b\\\"c\\nd\"} 1\n");

  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},       {"plain", "plain"},
      {"\\", "\\\\"}, {"\"", "\\\""},
      {"\n", "\\n"},  {"tab\tand\rcr", "tab\tand\rcr"},  // only the three are escaped
      {"ünï", "ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::text::LabelValue(c.in), c.want) << c.in;
}

// The cases pin where output switches to exponent form: 0.0005 stays fixed and 0.00005 does not.
// 2^53 prints with all its digits, and negative zero loses its sign.
TEST(MetricsText, Numbers) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.1, "0.1"},
      {0.0005, "0.0005"},
      {0.00005, "5e-05"},
      {123456.5, "123456.5"},
      {2.5, "2.5"},
      {1e-7, "1e-07"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::text::Number(c.in), c.want) << c.in;
}

TEST(MetricsRegistry, SameSeriesTwiceIsOneSeries) {
  metrics::Registry r;
  metrics::Counter& a = r.AddCounter("x_total", "X.", {{"k", "v"}});
  metrics::Counter& b = r.AddCounter("x_total", "X.", {{"k", "v"}});
  metrics::Counter& other = r.AddCounter("x_total", "X.", {{"k", "w"}});
  // Registering the same name, help and labels again returns the very same Counter, so two
  // registration sites share one count. A different label value gives a new series in the same
  // family.
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &other);
  // A callback added again replaces the first.
  r.AddGaugeFunc("f", "F.", {}, [] { return 1.0; });
  r.AddGaugeFunc("f", "F.", {}, [] { return 2.0; });
  // Had both callbacks been kept, the first matching line would hold 1.0. A result of 2.0 shows
  // the second callback replaced the first.
  EXPECT_EQ(Sample(r.Text(), "f"), 2.0);
}

// The cases, in order: a name starting with a digit, a label name with a dash, a label name with a
// leading double underscore, le on a histogram, a name reused with another type, a name reused
// with another label set, bounds that do not strictly increase, and a stored counter mixed with a
// callback under one name.
TEST(MetricsRegistryDeathTest, MisshapenSeriesAbort) {
  const struct {
    const char* what;
    std::function<void(metrics::Registry&)> add;
  } cases[] = {
      {"bad name", [](metrics::Registry& r) { r.AddCounter("1bad", "x"); }},
      {"bad label",
       [](metrics::Registry& r) {
         r.AddCounter("ok", "x", {{"a-b", "v"}});
       }},
      {"reserved label",
       [](metrics::Registry& r) {
         r.AddCounter("ok", "x", {{"__a", "v"}});
       }},
      {"le on histogram",
       [](metrics::Registry& r) {
         r.AddHistogram("h", "x", {1}, {{"le", "1"}});
       }},
      {"other type",
       [](metrics::Registry& r) {
         r.AddCounter("m", "x");
         r.AddGauge("m", "x");
       }},
      {"other labels",
       [](metrics::Registry& r) {
         r.AddCounter("m", "x", {{"a", "1"}});
         r.AddCounter("m", "x", {{"b", "1"}});
       }},
      {"unordered bounds",
       [](metrics::Registry& r) {
         r.AddHistogram("h", "x", {1, 1});
       }},
      {"counted and read by callback",
       [](metrics::Registry& r) {
         r.AddCounter("m", "x");
         r.AddCounterFunc("m", "x", {}, [] { return 1.0; });
       }},
  };
  for (const auto& c : cases) {
    // Each case builds its own Registry inside the death statement. The process must die with
    // stderr matching "metrics: "; a case that returns normally fails.
    EXPECT_DEATH(
        {
          metrics::Registry r;
          c.add(r);
        },
        "metrics: ")
        << c.what;
  }
}

// Many threads counting the same series at once: nothing is lost. Run under ThreadSanitizer too.
TEST(MetricsConcurrency, ConcurrentCountsSumExactly) {
  metrics::Registry r;
  metrics::Counter& c = r.AddCounter("c_total", "C.");
  metrics::Gauge& g = r.AddGauge("g", "G.");
  metrics::Histogram& h = r.AddHistogram("h", "H.", {0.5, 1.5});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        // Four even threads add 2 and four odd ones subtract 1, each kEach times.
        g.Add(t % 2 == 0 ? 2 : -1);
        // With bounds 0.5 and 1.5: 0 falls in the first bucket, 1 in the second, and 2 only in
        // +Inf.
        h.Observe(static_cast<double>(i % 3));  // 0, 1, 2: one per bucket
        // Series added while others count: the hot path never waits for it.
        if (i % 5000 == 0) r.AddCounter("late_total", "L.", {{"t", std::to_string(t)}}).Inc();
      }
    });
  }
  // Scrapes while counting go on.
  for (int i = 0; i < 20; ++i) (void)r.Text();
  for (auto& th : threads) th.join();

  const uint64_t total = uint64_t{kThreads} * kEach;
  EXPECT_EQ(c.Value(), total);
  // 4 × 20000 × 2 − 4 × 20000 = 80000.
  EXPECT_EQ(g.Value(), int64_t{kThreads / 2} * kEach * 2 - int64_t{kThreads / 2} * kEach);
  const metrics::Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.Count(), total);
  // i % 3 over kEach values: how many land in each bucket, and their sum.
  uint64_t zeros = 0, ones = 0, twos = 0;
  // Over 0..19999 this gives 6667 zeros, 6667 ones and 6666 twos.
  for (int i = 0; i < kEach; ++i) (i % 3 == 0 ? zeros : i % 3 == 1 ? ones : twos)++;
  EXPECT_EQ(s.cumulative[0], kThreads * zeros);
  EXPECT_EQ(s.cumulative[1], kThreads * (zeros + ones));
  // Comparing doubles exactly works because every observation is a small integer. The running sum,
  // 8 × (6667 + 2 × 6666) = 159992, is exact whatever the order of adds.
  EXPECT_EQ(s.sum, static_cast<double>(kThreads * (ones + 2 * twos)));
  const std::string text = r.Text();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Sample(text, "late_total{t=\"" + std::to_string(t) + "\"}"), kEach / 5000);
  }
}

TEST(MetricsProcess, FiguresComeFromTheRunningProcess) {
  metrics::Registry r;
  metrics::AddProcessMetrics(r);
  // A thread of our own and an open descriptor must show.
  const std::string before = r.Text();
  int fds[2];
  // pipe() opens two descriptors, hence the +2 expected below.
  ASSERT_EQ(::pipe(fds), 0);
  // The thread sleeps long enough to still be alive when the second scrape runs, which accounts
  // for the +1 thread.
  std::thread idle([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  const std::string during = r.Text();
  idle.join();
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_EQ(Sample(during, "process_open_fds"), Sample(before, "process_open_fds") + 2);
  EXPECT_EQ(Sample(during, "process_threads"), Sample(before, "process_threads") + 1);
  // Resident memory must exceed 1 << 20 bytes (1 MiB).
  EXPECT_GT(Sample(during, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Sample(during, "process_virtual_memory_bytes"),
            Sample(during, "process_resident_memory_bytes"));
  EXPECT_GT(Sample(during, "process_max_fds"), 0);
  EXPECT_GE(Sample(during, "process_cpu_seconds_total"), 0);
  const double start = Sample(during, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(start, now + 1);
  // The start time must be no more than a second ahead of now, to allow for whole-second rounding,
  // and within the last hour.
  EXPECT_GT(start, now - 3600);
  EXPECT_NE(during.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
