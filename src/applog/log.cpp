#include "applog/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "applog/testing.h"
#include "source_name.h"

namespace applog {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// The logger's process-wide state. Leaked on purpose: records may be written from threads
// that outlive static destruction (a fatal exit, detached helpers).
struct State {
  // The current level. Before the level source has first been read this is info, the level
  // nested records (written while the source itself is being read) are filtered at.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> initialised{false};

  std::mutex init_mu;                   // serialises LogInit
  std::shared_ptr<LevelSource> source;  // guarded by init_mu

  std::mutex text_mu;  // guards the fields below
  std::string level_text;
  uint64_t changes = 0;  // level texts delivered by the watch since the last read

  std::mutex out_mu;                                   // one whole line at a time
  std::function<void(std::string_view)> sink;          // guarded by out_mu; null: standard output
  std::function<void(std::string_view)> process_sink;  // guarded by out_mu; null: stderr
};

State& S() {
  static State* s = new State();
  return *s;
}

// Set while a thread runs LogInit, so records written on its behalf (by the level source or
// by SetLogLevel) do not run LogInit again.
thread_local bool tl_in_init = false;

void WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendQuoted(std::string& out, std::string_view value) { out += wire::Sprintf("%q", value); }

// Applies a level text delivered by the level source's watch.
void OnLevelChange(const std::string& text) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.text_mu);
    s.level_text = text;
    ++s.changes;
  }
  (void)SetLogLevel(text);
}

// The initialisation run by a log call while the logger is not initialised: reads the level
// from the source and arms its watch. Without a source, or when the read fails, the level
// becomes debug and the logger stays uninitialised, so the next call tries again.
void LogInit() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.init_mu);
  if (s.initialised.load(std::memory_order_acquire)) return;
  tl_in_init = true;
  struct Reset {
    ~Reset() { tl_in_init = false; }
  } reset;
  if (s.source == nullptr) {
    (void)SetLogLevel("debug");
    return;
  }
  {
    std::lock_guard<std::mutex> tl(s.text_mu);
    s.changes = 0;
  }
  apperr::Result<std::string> read = s.source->ReadAndWatch(&OnLevelChange);
  if (!read.ok()) {
    (void)SetLogLevel("debug");
    return;
  }
  bool apply = false;
  {
    // A change delivered while the read was returning is newer than the value read.
    std::lock_guard<std::mutex> tl(s.text_mu);
    if (s.changes == 0) {
      s.level_text = *read;
      apply = true;
    }
  }
  if (apply) (void)SetLogLevel(*read);
  s.initialised.store(true, std::memory_order_release);
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : std::string_view("unknown");
}

apperr::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") return Level::kWarning;
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return apperr::Plain(wire::Sprintf("not a valid log level: %q", name));
}

apperr::Error SetLogLevel(std::string_view name) {
  apperr::Result<Level> level = ParseLevel(name);
  if (!level.ok()) {
    LogFields{"QLOG", "SETLOGLEVEL", level.error()}.Error("Set to default log level Error");
    S().level.store(static_cast<int>(Level::kError), std::memory_order_relaxed);
    return level.error();
  }
  S().level.store(static_cast<int>(*level), std::memory_order_relaxed);
  return nullptr;
}

bool Enabled(Level level) { return detail::Admit(level); }

Level CurrentLevel() { return static_cast<Level>(S().level.load(std::memory_order_relaxed)); }

void SetLevelSource(std::shared_ptr<LevelSource> source) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.init_mu);
  s.source = std::move(source);
}

std::string CurrentLevelText() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.text_mu);
  return s.level_text;
}

void SetOutput(std::function<void(std::string_view line)> sink) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.out_mu);
  s.sink = std::move(sink);
}

void SetProcessLogOutput(std::function<void(std::string_view line)> sink) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.out_mu);
  s.process_sink = std::move(sink);
}

void ProcessLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += text;
  if (line.back() != '\n') line += '\n';
  State& s = S();
  std::lock_guard<std::mutex> lock(s.out_mu);
  if (s.process_sink) {
    s.process_sink(line);
  } else {
    WriteFd(STDERR_FILENO, line);
  }
}

namespace detail {

bool Admit(Level level) {
  State& s = S();
  if (!s.initialised.load(std::memory_order_acquire) && !tl_in_init) LogInit();
  return s.level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

void Write(Level level, std::string_view msg, const std::source_location& loc) {
  State& s = S();
  std::string line;
  line.reserve(msg.size() + 64);
  line += "level=";
  AppendQuoted(line, LevelName(level));
  if (!msg.empty()) {
    line += " msg=";
    AppendQuoted(line, msg);
  }
  if (s.level.load(std::memory_order_relaxed) == static_cast<int>(Level::kDebug)) {
    line += " source=";
    AppendQuoted(line, SourceText(loc));
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(s.out_mu);
  if (s.sink) {
    s.sink(line);
  } else {
    WriteFd(STDOUT_FILENO, line);
  }
}

void ExitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

namespace testing {

void Reset() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.init_mu);
    s.source = nullptr;
    s.initialised.store(false, std::memory_order_release);
    s.level.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(s.text_mu);
  s.level_text.clear();
  s.changes = 0;
}

bool Initialised() { return S().initialised.load(std::memory_order_acquire); }

}  // namespace testing
}  // namespace applog
