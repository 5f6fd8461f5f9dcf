// The service's one logging facility.
//
// Every record is one line on standard output made of quoted key=value pairs:
//   level="info" msg="[Starting QEL Collector Service...]" source="main.cpp:main:12"
// `msg` is left out when the message is empty; `source` ("file:function:line" of the call
// site) is present only while the current level is exactly debug. Records are filtered by a
// process-wide level (one atomic integer) that operators change at run time through a
// `LevelSource` (the ZooKeeper "loglevel" node in production).
//
// Two message forms:
//   - print-style (`Info`, `Error`, ...): the whole argument list as one list value, "[a b c]";
//     a format string given here is not expanded;
//   - format-style (`Infof`, `Errorf`, ...): printf-style verbs (%v, %s, %d, %q, ...) through
//     `wire::Sprintf`.
//
// Usage:
//   applog::LogFields{"COLLECTOR", "INIT", err}.Errorf("Failed %s", name);
//   applog::Info("Starting QEL Collector Service...");
//
// Fatal entry points write at level fatal and end the process at once with exit status 1
// without running anything registered for shutdown; at level panic they write nothing and
// return. Everything here is safe to call from any thread. A call blocks only for the write of
// its line, and the first call of the process (or each call while the level source has not
// answered yet) for reading the level from the source.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "wire/format.h"

namespace applog {

// Levels from least to most verbose; a record of level L is written when the current level
// is at least L.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The name written in the line ("panic", "fatal", "error", "warning", "info", "debug",
// "trace").
std::string_view LevelName(Level level);

// Parses a level name ("panic" ... "trace", "warn" for warning), ignoring letter case. The text
// is not trimmed.
apperr::Result<Level> ParseLevel(std::string_view name);

// Sets the current level by name. An unknown name writes an error record (module QLOG,
// operation SETLOGLEVEL) "Set to default log level Error", sets the level to error and
// returns the parse failure.
apperr::Error SetLogLevel(std::string_view name);

// The current level.
Level CurrentLevel();

// Whether a record of `level` would be written now (initialising the logger like a log call
// when it is not initialised yet). For skipping costly message arguments.
bool Enabled(Level level);

// Where the logger reads its level from. Implemented by the configuration store over the
// "loglevel" node; installed by the service entry before the first log call.
class LevelSource {
 public:
  virtual ~LevelSource() = default;
  // Reads the level text and arms a watch; every later change of the node is delivered, in
  // order, through `on_change` (called on the source's own thread). An error means "not read".
  virtual apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)> on_change) = 0;
};

// Installs the level source (null: none). Without a source every log call behaves as when
// the source cannot be read: the level becomes debug and the next call tries again.
void SetLevelSource(std::shared_ptr<LevelSource> source);

// The last level text received from the level source ("" before any).
std::string CurrentLevelText();

// Redirects every record line (each ending with a line feed) to `sink` instead of standard
// output; null restores standard output. Meant for tests. The sink is called under the
// logger's lock, one call per line.
void SetOutput(std::function<void(std::string_view line)> sink);

// Writes `text` to the plain process log on standard error, prefixed with the local date and
// time as "2006/01/02 15:04:05 ", adding a line feed unless `text` ends with one.
void ProcessLog(std::string_view text);

// Redirects the process log (whole lines, prefix included) to `sink`; null restores standard
// error. Meant for tests.
void SetProcessLogOutput(std::function<void(std::string_view line)> sink);

namespace detail {

// Tests whether a record of `level` is written, initialising the logger first when it is not
// initialised yet.
bool Admit(Level level);
// Writes one record line.
void Write(Level level, std::string_view msg, const std::source_location& loc);
// Ends the process with exit status 1 at once (no shutdown steps, no static destructors).
[[noreturn]] void ExitFatal();

template <class... A>
void Format(Level level, const std::source_location& loc, std::string_view fmt, const A&... args) {
  if (!Admit(level)) return;
  Write(level, wire::Sprintf(fmt, args...), loc);
  if (level == Level::kFatal) ExitFatal();
}

}  // namespace detail

// Plain entry points (no record). The first argument is taken through `Arg` (print-style) or
// `FormatArg` (format-style), whose converting constructors capture the call site.

// One argument of a print-style call, type-erased, with the call site.
class Arg {
 public:
  template <class T>
  Arg(const T& value,  // NOLINT: implicit by design
      std::source_location loc = std::source_location::current())
      : value_(&value), render_(&RenderValue<T>), loc_(loc) {}
  // Appends the value's default text form.
  void AppendTo(std::string& out) const { render_(value_, out); }
  const std::source_location& Loc() const { return loc_; }

 private:
  template <class T>
  static void RenderValue(const void* v, std::string& out) {
    out += wire::Sprintf("%v", *static_cast<const T*>(v));
  }

  const void* value_;
  void (*render_)(const void*, std::string&);
  std::source_location loc_;
};

// The format of a format-style call, with the call site.
struct FormatArg {
  FormatArg(const char* fmt,  // NOLINT: implicit by design
            std::source_location loc = std::source_location::current())
      : Fmt(fmt), Loc(loc) {}
  FormatArg(std::string_view fmt,  // NOLINT: implicit by design
            std::source_location loc = std::source_location::current())
      : Fmt(fmt), Loc(loc) {}
  FormatArg(const std::string& fmt,  // NOLINT: implicit by design
            std::source_location loc = std::source_location::current())
      : Fmt(fmt), Loc(loc) {}
  std::string_view Fmt;
  std::source_location Loc;
};

namespace detail {

template <class... A>
void PrintPlain(Level level, const Arg& first, const A&... rest) {
  if (!Admit(level)) return;
  std::string msg = "[";
  first.AppendTo(msg);
  ((msg += ' ', msg += wire::Sprintf("%v", rest)), ...);
  msg += ']';
  Write(level, msg, first.Loc());
  if (level == Level::kFatal) ExitFatal();
}

}  // namespace detail

// The module word, operation word and error a log call names. Cheap to build, and may be built
// once per function: each record's `source` is the line of the logging call itself, which the
// message's first argument (or the format) captures. The message forms are those described at
// the top of this file.
struct LogFields {
  std::string_view Module;      // e.g. "COLLECTOR", "THREADPOOL", "MESSAGE QUEUE"
  std::string_view Operation;   // e.g. "INIT", "EXECUTE"
  apperr::Error Err = nullptr;  // may be null

  template <class... A>
  void Error(const Arg& first, const A&... rest) const {
    detail::PrintPlain(Level::kError, first, rest...);
  }
  template <class... A>
  void Info(const Arg& first, const A&... rest) const {
    detail::PrintPlain(Level::kInfo, first, rest...);
  }
  template <class... A>
  void Debug(const Arg& first, const A&... rest) const {
    detail::PrintPlain(Level::kDebug, first, rest...);
  }
  // Ends the process with exit status 1 when admitted; returns when the level is panic.
  template <class... A>
  void Fatalf(const FormatArg& fmt, const A&... args) const {
    detail::Format(Level::kFatal, fmt.Loc, fmt.Fmt, args...);
  }
  template <class... A>
  void Errorf(const FormatArg& fmt, const A&... args) const {
    detail::Format(Level::kError, fmt.Loc, fmt.Fmt, args...);
  }
  template <class... A>
  void Warnf(const FormatArg& fmt, const A&... args) const {
    detail::Format(Level::kWarning, fmt.Loc, fmt.Fmt, args...);
  }
  template <class... A>
  void Infof(const FormatArg& fmt, const A&... args) const {
    detail::Format(Level::kInfo, fmt.Loc, fmt.Fmt, args...);
  }
  template <class... A>
  void Debugf(const FormatArg& fmt, const A&... args) const {
    detail::Format(Level::kDebug, fmt.Loc, fmt.Fmt, args...);
  }
};

// Fatal, print-style: ends the process with exit status 1 when admitted; returns when the
// level is panic.
template <class... A>
void Fatal(const Arg& first, const A&... rest) {
  detail::PrintPlain(Level::kFatal, first, rest...);
}
template <class... A>
void Error(const Arg& first, const A&... rest) {
  detail::PrintPlain(Level::kError, first, rest...);
}
template <class... A>
void Warn(const Arg& first, const A&... rest) {
  detail::PrintPlain(Level::kWarning, first, rest...);
}
template <class... A>
void Info(const Arg& first, const A&... rest) {
  detail::PrintPlain(Level::kInfo, first, rest...);
}
template <class... A>
void Debug(const Arg& first, const A&... rest) {
  detail::PrintPlain(Level::kDebug, first, rest...);
}
template <class... A>
void Errorf(const FormatArg& fmt, const A&... args) {
  detail::Format(Level::kError, fmt.Loc, fmt.Fmt, args...);
}
template <class... A>
void Infof(const FormatArg& fmt, const A&... args) {
  detail::Format(Level::kInfo, fmt.Loc, fmt.Fmt, args...);
}
template <class... A>
void Debugf(const FormatArg& fmt, const A&... args) {
  detail::Format(Level::kDebug, fmt.Loc, fmt.Fmt, args...);
}

}  // namespace applog
