/*
 * Keeps the process's metric series and writes them as exposition text. Each add method, and
 * addFunc behind the two callback adds, takes the mutex and calls series(). series() checks the
 * name and labels, creates the family on first use, and returns the slot for one set of label
 * values. The caller then fills that slot with an owned Counter, Gauge or Histogram, or with a
 * read callback. WriteText takes the same mutex, walks the families in name order and renders each
 * slot's current value, so callbacks run under the lock. A bad name or a changed shape aborts the
 * process instead of returning an error.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "metrics/metrics.h"

namespace metrics {
namespace {

// A programming error in how a series is named or shaped: said once on stderr, then abort.
[[noreturn]] void Misuse(std::string_view what, std::string_view name) {
  // The %.*s form prints the string_views with their lengths, because they need not end in a NUL.
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// A name may not start with a digit, and no other character is allowed. Example: "_a1" and "a:b"
// are valid metric names, "1a" is invalid, and "a:b" is invalid as a label name because
// colon_allowed is false.
bool ValidName(std::string_view s, bool colon_allowed) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// ---- Histogram ----

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // The check runs after counts_ is allocated. An empty bounds vector passes and leaves the single
  // "+Inf" bucket.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      Misuse("histogram bounds must be finite and strictly increasing", "");
    }
  }
  // Every slot, including the extra "+Inf" slot, is set to zero before any Observe can touch it.
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Example with bounds {0.5, 1}: v = 1 goes to index 1, v = 1.2 goes to index 2 ("+Inf"), and v =
// 0.2 goes to index 0.
void Histogram::Observe(double v) noexcept {
  // Upper bounds are inclusive: v lands in the first bucket whose bound is >= v; NaN and values
  // above every bound in "+Inf".
  const size_t i = std::isnan(v)
                       ? bounds_.size()
                       : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                             bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The count is incremented before the sum. A NaN observation turns the sum into NaN from then
  // on.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // The buckets are stored per bucket and summed here. Example: counts {2, 0, 3} give cumulative
    // {2, 2, 5}, so Count() is 5.
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  // The sum is loaded after the buckets. An Observe that runs between the two loads can therefore
  // appear in the sum but not in the counts.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBuckets() {
  // Fourteen bounds, so a histogram built from them has fifteen buckets counting "+Inf".
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// ---- text forms ----

namespace text {

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers up to 2^53 are written as integers (a count read back from a double).
  if (v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, end);
  }
  // The shortest form that reads back the same, fixed unless the exponent is below -4 or
  // beyond the digits ("0.0005", "2.5", "1e-07").
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, end);
}

// Escapes only backslash, double quote and line feed. All other bytes, including other control
// characters, are copied unchanged.
std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Works like LabelValue but leaves double quotes alone, because help text is not quoted.
std::string Help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace text

// ---- Registry ----

struct Registry::Series {
  // A default-constructed Series holds a null unique_ptr<Counter>, the variant's first
  // alternative. The add methods read that state as a slot not yet filled.
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::function<double()>>
      value;
};

struct Registry::Family {
  std::string help;
  Type type;
  std::vector<std::string> label_names;
  // Kept so that a later AddHistogram with different buckets can be caught. Each Histogram also
  // holds its own copy.
  std::vector<double> bounds;  // histograms only
  // By label values, in label_names order.
  std::map<std::vector<std::string>, Series> series;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// The labels are checked before the family lookup, so a bad label aborts even when the family
// already exists. Only the first call's help text is kept.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type,
                                   const Labels& labels, const std::vector<double>* bounds) {
  if (!ValidName(name, true)) Misuse("invalid metric name", name);
  std::vector<std::string> names, values;
  for (const auto& [k, v] : labels) {
    // Label names starting with "__" are refused as a reserved prefix.
    if (!ValidName(k, false) || k.starts_with("__")) Misuse("invalid label name", k);
    if (type == Type::kHistogram && k == "le")
      Misuse("a histogram may not have the label le", name);
    // The quadratic search is fine for the few labels a series has.
    if (std::find(names.begin(), names.end(), k) != names.end()) Misuse("label given twice", k);
    names.push_back(k);
    values.push_back(v);
  }
  auto it = families_.find(name);
  if (it == families_.end()) {
    auto f = std::make_unique<Family>();
    f->help = std::string(help);
    f->type = type;
    f->label_names = names;
    if (bounds) f->bounds = *bounds;
    it = families_.emplace(std::string(name), std::move(f)).first;
  }
  Family& f = *it->second;
  // These checks compare against the family's first use, including the family that was created
  // just above. Example: AddCounter("x") followed by AddGauge("x") aborts here.
  if (f.type != type) Misuse("metric added again with another type", name);
  if (f.label_names != names) Misuse("metric added again with other label names", name);
  if (bounds && f.bounds != *bounds) Misuse("histogram added again with other buckets", name);
  // operator[] inserts a fresh, empty Series the first time a set of label values is seen.
  return f.series[std::move(values)];
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = series(name, help, Type::kCounter, labels, nullptr);
  // A filled counter slot is returned as is, so two callers that name the same series share one
  // Counter.
  if (auto* c = std::get_if<std::unique_ptr<Counter>>(&s.value); c && *c) return **c;
  // The only other non-counter alternative possible for a counter family is a callback. The type
  // check in series() excludes gauges and histograms.
  if (!std::holds_alternative<std::unique_ptr<Counter>>(s.value)) {
    Misuse("series is read by a callback already", name);
  }
  auto& made = s.value.emplace<std::unique_ptr<Counter>>(std::make_unique<Counter>());
  return *made;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = series(name, help, Type::kGauge, labels, nullptr);
  if (auto* g = std::get_if<std::unique_ptr<Gauge>>(&s.value); g && *g) return **g;
  // A gauge slot must still be fresh, meaning a null Counter pointer. Anything else in a gauge
  // family is a callback.
  if (!std::holds_alternative<std::unique_ptr<Counter>>(s.value) ||
      std::get<std::unique_ptr<Counter>>(s.value)) {
    Misuse("series is read by a callback already", name);
  }
  auto& made = s.value.emplace<std::unique_ptr<Gauge>>(std::make_unique<Gauge>());
  return *made;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  const std::vector<double>& bounds, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = series(name, help, Type::kHistogram, labels, &bounds);
  // The family's type and bucket checks in series() guarantee this slot is either empty or already
  // a histogram.
  if (auto* h = std::get_if<std::unique_ptr<Histogram>>(&s.value); h && *h) return **h;
  auto& made = s.value.emplace<std::unique_ptr<Histogram>>(std::make_unique<Histogram>(bounds));
  return *made;
}

void Registry::addFunc(std::string_view name, std::string_view help, Type type,
                       const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  Series& s = series(name, help, type, labels, nullptr);
  // A callback may replace either a fresh slot or an earlier callback. A slot that already owns a
  // Counter or Gauge aborts, because handed-out references would otherwise point at nothing
  // written.
  const bool fresh = std::holds_alternative<std::unique_ptr<Counter>>(s.value) &&
                     !std::get<std::unique_ptr<Counter>>(s.value);
  if (!fresh && !std::holds_alternative<std::function<double()>>(s.value)) {
    Misuse("series is counted directly already", name);
  }
  s.value = std::move(read);
}

void Registry::AddCounterFunc(std::string_view name, std::string_view help, const Labels& labels,
                              std::function<double()> read) {
  addFunc(name, help, Type::kCounter, labels, std::move(read));
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                            std::function<double()> read) {
  addFunc(name, help, Type::kGauge, labels, std::move(read));
}

namespace {

// `{a="x",b="y"` without the closing brace, or "" when there are no labels and no extra one;
// `extra` is a last label ("le") already in its `name="value"` form.
void WriteLabels(std::string& out, const std::vector<std::string>& names,
                 const std::vector<std::string>& values, std::string_view extra) {
  // Example: names {a}, values {x} and extra `le="0.5"` give `{a="x",le="0.5"}`. With no labels
  // and no extra, nothing is written, not even braces.
  if (names.empty() && extra.empty()) return;
  out.push_back('{');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    out += names[i];
    out += "=\"";
    out += text::LabelValue(values[i]);
    out.push_back('"');
  }
  if (!extra.empty()) {
    if (!names.empty()) out.push_back(',');
    out += extra;
  }
  out.push_back('}');
}

void WriteSample(std::string& out, std::string_view name, std::string_view suffix,
                 const std::vector<std::string>& names, const std::vector<std::string>& values,
                 std::string_view extra, std::string_view value) {
  out += name;
  out += suffix;
  WriteLabels(out, names, values, extra);
  out.push_back(' ');
  out += value;
  out.push_back('\n');
}

}  // namespace

void Registry::WriteText(std::string& out) const {
  std::lock_guard lock(mu_);
  // families_ is a std::map, so families come out sorted by name. Each family's series map sorts
  // by its label-value vectors in lexicographic order.
  for (const auto& [name, fp] : families_) {
    const Family& f = *fp;
    out += "# HELP ";
    out += name;
    out.push_back(' ');
    out += text::Help(f.help);
    out += "\n# TYPE ";
    out += name;
    out.push_back(' ');
    out += TypeName(f.type);
    out.push_back('\n');
    for (const auto& [values, s] : f.series) {
      if (const auto* c = std::get_if<std::unique_ptr<Counter>>(&s.value)) {
        // A series whose slot was made but never filled (a failed add) has no sample.
        if (*c)
          WriteSample(out, name, "", f.label_names, values, "", std::to_string((*c)->Value()));
      } else if (const auto* g = std::get_if<std::unique_ptr<Gauge>>(&s.value)) {
        // Gauges are read as int64_t, so std::to_string writes them without a fraction.
        WriteSample(out, name, "", f.label_names, values, "", std::to_string((*g)->Value()));
      } else if (const auto* fn = std::get_if<std::function<double()>>(&s.value)) {
        // The callback runs with mu_ held. A callback that calls an add method on this registry
        // would try to take the same mutex again.
        WriteSample(out, name, "", f.label_names, values, "", text::Number((*fn)()));
      } else {
        const Histogram& h = *std::get<std::unique_ptr<Histogram>>(s.value);
        const Histogram::Snapshot snap = h.Read();
        const std::vector<double>& bounds = h.Bounds();
        for (size_t i = 0; i <= bounds.size(); ++i) {
          // The bucket label is appended after the series' own labels. The last bucket is always
          // "+Inf", and its value equals the _count sample.
          const std::string le =
              "le=\"" + (i < bounds.size() ? text::Number(bounds[i]) : std::string("+Inf")) + "\"";
          WriteSample(out, name, "_bucket", f.label_names, values, le,
                      std::to_string(snap.cumulative[i]));
        }
        WriteSample(out, name, "_sum", f.label_names, values, "", text::Number(snap.sum));
        WriteSample(out, name, "_count", f.label_names, values, "", std::to_string(snap.Count()));
      }
    }
  }
}

std::string Registry::Text() const {
  std::string out;
  WriteText(out);
  return out;
}

Registry& Default() {
  // The registry is allocated once and never deleted, so handles stay valid even while other
  // static objects are being destroyed at exit.
  static Registry* r = new Registry;  // lives until the process ends; handles stay valid
  return *r;
}

}  // namespace metrics
