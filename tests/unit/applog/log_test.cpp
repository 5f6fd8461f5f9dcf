/*
 * Tests of the logger: the exact record format, which levels admit which calls, when the source
 * field is added, and how the level is read from a level source on the first logging call and
 * changed later through its watch. FakeSource stands in for the source and lets a test deliver
 * level changes, and the LogTest fixture resets the logger and captures every written line into
 * lines_. Further tests cover fatal records in death tests, concurrent first calls, whole lines
 * from many threads on the real standard output, and the dated process log.
 */
#include "applog/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/testing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A level source standing for the ZooKeeper node: answers with a fixed text or fails, and
// hands out the change callback so tests can deliver changes.
class FakeSource : public applog::LevelSource {
 public:
  // Counts every read; a failing read stores no callback, so Deliver would then find no watch
  // armed.
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)> on_change) override {
    std::lock_guard<std::mutex> lock(mu);
    ++reads;
    if (fail) return apperr::Plain("zk: could not connect to a server");
    this->on_change = std::move(on_change);
    return value;
  }
  void Deliver(const std::string& text) {
    std::function<void(std::string)> cb;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Copied under the lock and called after it is released, so the logger's handling runs
      // without mu held.
      cb = on_change;
    }
    // ASSERT in a void helper only returns from it; the failure still marks the test.
    ASSERT_TRUE(cb) << "no watch armed";
    cb(text);
  }

  std::mutex mu;
  int reads = 0;
  bool fail = false;
  std::string value = "debug";
  std::function<void(std::string)> on_change;
};

// Captures the records and starts every test from an uninitialised logger.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts uninitialised, so its first logging call reads the level source.
    applog::testing::Reset();
    // Records go into lines_ instead of standard output.
    applog::SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Null restores standard output for tests outside this fixture.
    applog::SetOutput(nullptr);
    applog::testing::Reset();
  }
  // Installs a source answering `level` and runs the first log call's initialisation.
  std::shared_ptr<FakeSource> StartAt(const std::string& level) {
    auto src = std::make_shared<FakeSource>();
    src->value = level;
    // Installing the source reads nothing; the read happens on the next admission check.
    applog::SetLevelSource(src);
    // Any admission check runs the first-call initialisation; panic is used only to trigger it.
    applog::detail::Admit(applog::Level::kPanic);
    EXPECT_TRUE(applog::testing::Initialised());
    // Drops records written during initialisation, such as the fallback record for an unknown
    // level.
    lines_.clear();
    return src;
  }

  std::vector<std::string> lines_;
};

struct LineCase {
  const char* name;
  // Makes exactly one logging call; line is the full record expected from it, newline included.
  std::function<void()> log;
  std::string line;
};

class LineFormatTest : public LogTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineFormatTest, WritesTheExactLine) {
  StartAt("trace");  // trace admits everything and adds no source
  GetParam().log();
  // Exactly one line is expected, so a call must not produce extra records.
  EXPECT_THAT(lines_, ElementsAre(GetParam().line));
}

// Its text, boom, appears in the records that log it.
const apperr::Error kErr = apperr::Plain("boom");

INSTANTIATE_TEST_SUITE_P(
    Lines, LineFormatTest,
    ::testing::Values(
        LineCase{"PrintStyleOneText", [] { applog::Info("Starting QEL Collector Service..."); },
                 "level=\"info\" msg=\"[Starting QEL Collector Service...]\"\n"},
        LineCase{"PrintStyleDoesNotExpandFormat",
                 [] {
                   // Print-style calls put the arguments in brackets joined by spaces and leave
                   // format verbs such as %s unexpanded.
                   applog::LogFields{"THREADPOOL", "INIT"}.Info("Started PendingQManager.. %s",
                                                                "collector Brokers");
                 },
                 "level=\"info\" msg=\"[Started PendingQManager.. %s collector Brokers]\"\n"},
        LineCase{"PrintStyleMixedArguments",
                 [] { applog::Error("failed", 3, kErr, apperr::Error(), true); },
                 "level=\"error\" msg=\"[failed 3 boom <nil> true]\"\n"},
        LineCase{"FormatStyleTrailingLineFeed",
                 [] { applog::Infof("%s Start\n", "PendingQManager:"); },
                 "level=\"info\" msg=\"PendingQManager: Start\\n\"\n"},
        LineCase{"FormatStyleVerbs",
                 [] {
                   // %q quotes and escapes the argument, then the whole message is escaped again
                   // for the record, hence the doubled backslashes; %v of an error writes its
                   // text, and the warning level is named warning.
                   applog::LogFields{"M", "O"}.Warnf("%d %q %v %t", 42, "a\"b", kErr, false);
                 },
                 "level=\"warning\" msg=\"42 \\\"a\\\\\\\"b\\\" boom false\"\n"},
        LineCase{"EmptyMessageLeftOut",
                 [] {
                   // An empty formatted message leaves the msg field out.
                   applog::LogFields{"M", "O"}.Errorf("");
                 },
                 "level=\"error\"\n"},
        LineCase{"QuotesAndBackslashes", [] { applog::Debugf("say \"hi\" \\o/"); },
                 "level=\"debug\" msg=\"say \\\"hi\\\" \\\\o/\"\n"},
        LineCase{"ControlCharacters",
                 [] {
                   // Tab and carriage return get their short escapes, other control bytes such as
                   // 0x01 and 0x7f a two-digit hex escape.
                   applog::Debugf(
                       "a\tb\rc\x01"
                       "d\x7f");
                 },
                 "level=\"debug\" msg=\"a\\tb\\rc\\x01d\\x7f\"\n"},
        LineCase{"PrintableUtf8AsIs", [] { applog::Debugf("größe 日本 ✓"); },
                 "level=\"debug\" msg=\"größe 日本 ✓\"\n"},
        LineCase{"NonPrintableUnicodeEscaped", [] { applog::Debugf("a\u00a0b\u2028c"); },
                 "level=\"debug\" msg=\"a\\u00a0b\\u2028c\"\n"},
        LineCase{"InvalidUtf8AsHexBytes", [] { applog::Debugf("bad\xff\xfe"); },
                 "level=\"debug\" msg=\"bad\\xff\\xfe\"\n"},
        LineCase{"TraceLevelName", [] { applog::detail::Write(applog::Level::kTrace, "t", {}); },
                 "level=\"trace\" msg=\"t\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, SourceOnlyAtExactlyDebug) {
  // Debug is the only level at which records carry a source field.
  auto src = StartAt("debug");
  // The call sits on the next line, so its own line number is one more.
  int line = __LINE__ + 1;
  applog::LogFields{"COLLECTOR", "INIT"}.Infof("x");
  int plain_line = __LINE__ + 1;
  applog::Info("y");
  ASSERT_EQ(lines_.size(), 2u);
  // The source holds the file name, the function name trimmed of return type and parameters, and
  // the line.
  std::string fn = "{anonymous}::LogTest_SourceOnlyAtExactlyDebug_Test::TestBody";
  EXPECT_EQ(lines_[0], "level=\"info\" msg=\"x\" source=\"log_test.cpp:" + fn + ":" +
                           std::to_string(line) + "\"\n");
  EXPECT_EQ(lines_[1], "level=\"info\" msg=\"[y]\" source=\"log_test.cpp:" + fn + ":" +
                           std::to_string(plain_line) + "\"\n");

  // At trace the source is dropped again, as it is at info below: only debug adds it.
  src->Deliver("trace");
  lines_.clear();
  applog::Info("y");
  EXPECT_THAT(lines_, ElementsAre("level=\"info\" msg=\"[y]\"\n"));

  src->Deliver("info");
  lines_.clear();
  applog::Info("y");
  EXPECT_THAT(lines_, ElementsAre("level=\"info\" msg=\"[y]\"\n"));
}

// One LogFields built per function names, in each record, the line of that record's own call;
// a helper logging for its caller passes the caller's location along.
TEST_F(LogTest, SourceIsTheLineOfEachCall) {
  StartAt("debug");
  // One LogFields object reused for several calls still reports each call's own line.
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  const int first = __LINE__ + 1;
  log.Debug("a");
  const int second = __LINE__ + 1;
  log.Errorf("b %d", 1);
  const auto here = std::source_location::current();
  // Arg carries a captured location, so the record reports the line of here, not of this call.
  log.Error(applog::Arg(std::string("c"), here));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0], HasSubstr(":" + std::to_string(first) + "\"\n"));
  EXPECT_THAT(lines_[1], HasSubstr(":" + std::to_string(second) + "\"\n"));
  EXPECT_THAT(lines_[2], HasSubstr(":" + std::to_string(here.line()) + "\"\n"));
  EXPECT_THAT(lines_[2], HasSubstr("msg=\"[c]\""));
}

TEST_F(LogTest, UnknownCallSiteIsQuestionMarks) {
  StartAt("debug");
  applog::detail::Write(applog::Level::kInfo, "m", std::source_location());
  EXPECT_THAT(lines_, ElementsAre("level=\"info\" msg=\"m\" source=\"???:???:0\"\n"));
}

// The record names the function that made the logging call.
void LogFromHelper() { applog::LogFields{"M", "O"}.Debug("h"); }

TEST_F(LogTest, SourceNamesTheCallingFunction) {
  StartAt("debug");
  // The helper's own name is reported, not the test that called it.
  LogFromHelper();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("source=\"log_test.cpp:{anonymous}::LogFromHelper:"));
}

struct FunctionNameCase {
  std::string pretty;
  std::string name;
};

class FunctionNameTest : public ::testing::TestWithParam<FunctionNameCase> {};

TEST_P(FunctionNameTest, TrimsReturnTypeAndParameters) {
  // FunctionName strips the return type, parameter list, const, lambda suffix and template [with
  // ...] part, keeps operator names whole and copes with a function-pointer return type.
  EXPECT_EQ(applog::testing::FunctionName(GetParam().pretty), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FunctionNameTest,
    ::testing::Values(FunctionNameCase{"int main()", "main"},
                      FunctionNameCase{"void workpool::WorkerPool::Do(std::string_view)",
                                       "workpool::WorkerPool::Do"},
                      FunctionNameCase{"apperr::Error ns::A::f(int) const", "ns::A::f"},
                      FunctionNameCase{
                          "std::vector<std::pair<int, int> > ns::g(std::map<int, int>)", "ns::g"},
                      FunctionNameCase{"ns::f()::<lambda(int)>", "ns::f"},
                      FunctionNameCase{"void ns::T<A>::h() [with A = int]", "ns::T<A>::h"},
                      FunctionNameCase{"bool ns::X::operator()(int) const", "ns::X::operator()"},
                      FunctionNameCase{"bool ns::operator<(const A&, const A&)", "ns::operator<"},
                      FunctionNameCase{"const char* ns::name()", "ns::name"},
                      FunctionNameCase{"virtual void {anonymous}::T_Test::TestBody()",
                                       "{anonymous}::T_Test::TestBody"},
                      FunctionNameCase{"void (* ns::get())(int)", "ns::get"}));

struct LevelCase {
  std::string name;
  bool ok;
  applog::Level level;
};

class ParseLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ParseLevelTest, AcceptsTheNamesIgnoringCase) {
  // Names match ignoring case, warn and warning both give kWarning, and nothing is trimmed or
  // matched by prefix: a newline, a leading space, empty and warnings all fail.
  apperr::Result<applog::Level> got = applog::ParseLevel(GetParam().name);
  ASSERT_EQ(got.ok(), GetParam().ok) << GetParam().name;
  if (got.ok()) {
    EXPECT_EQ(*got, GetParam().level);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ParseLevelTest,
                         ::testing::Values(LevelCase{"panic", true, applog::Level::kPanic},
                                           LevelCase{"FATAL", true, applog::Level::kFatal},
                                           LevelCase{"Error", true, applog::Level::kError},
                                           LevelCase{"warn", true, applog::Level::kWarning},
                                           LevelCase{"WARNING", true, applog::Level::kWarning},
                                           LevelCase{"INFO", true, applog::Level::kInfo},
                                           LevelCase{"debug", true, applog::Level::kDebug},
                                           LevelCase{"TrAcE", true, applog::Level::kTrace},
                                           LevelCase{"info\n", false, {}},
                                           LevelCase{" info", false, {}}, LevelCase{"", false, {}},
                                           LevelCase{"verbose", false, {}},
                                           LevelCase{"warnings", false, {}}));

TEST_F(LogTest, SetLogLevelUnknownNameLogsAndFallsBackToError) {
  StartAt("info");
  // The unknown name yields an error naming it, switches to Error and writes one error record,
  // which info admits.
  apperr::Error err = applog::SetLogLevel("loud");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(apperr::Text(err), HasSubstr("loud"));
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);
  EXPECT_THAT(lines_, ElementsAre("level=\"error\" msg=\"[Set to default log level Error]\"\n"));

  EXPECT_EQ(applog::SetLogLevel("Warning"), nullptr);
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kWarning);
}

TEST_F(LogTest, SetLogLevelRecordIsFilteredByTheLevelInForce) {
  StartAt("fatal");
  // The fallback record is judged at fatal, the level before the switch, so nothing is written
  // although Error is now in force.
  EXPECT_NE(applog::SetLogLevel("nope"), nullptr);
  EXPECT_THAT(lines_, IsEmpty());
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);
}

TEST_F(LogTest, FilteringByLevel) {
  struct Call {
    applog::Level level;
    std::function<void()> log;
  };
  std::vector<Call> calls = {
      {applog::Level::kError, [] { applog::Error("e"); }},
      {applog::Level::kError, [] { applog::Errorf("e"); }},
      {applog::Level::kError,
       [] {
         applog::LogFields{"M", "O"}.Error("e");
       }},
      {applog::Level::kError,
       [] {
         applog::LogFields{"M", "O"}.Errorf("e");
       }},
      {applog::Level::kWarning, [] { applog::Warn("w"); }},
      {applog::Level::kWarning,
       [] {
         applog::LogFields{"M", "O"}.Warnf("w");
       }},
      {applog::Level::kInfo, [] { applog::Info("i"); }},
      {applog::Level::kInfo, [] { applog::Infof("i"); }},
      {applog::Level::kInfo,
       [] {
         applog::LogFields{"M", "O"}.Info("i");
       }},
      {applog::Level::kInfo,
       [] {
         applog::LogFields{"M", "O"}.Infof("i");
       }},
      {applog::Level::kDebug, [] { applog::Debug("d"); }},
      {applog::Level::kDebug, [] { applog::Debugf("d"); }},
      {applog::Level::kDebug,
       [] {
         applog::LogFields{"M", "O"}.Debug("d");
       }},
      {applog::Level::kDebug,
       [] {
         applog::LogFields{"M", "O"}.Debugf("d");
       }},
  };
  // Starting at panic, each delivered level is then checked against every print and format call,
  // free and on LogFields.
  auto src = StartAt("panic");
  for (const char* level : {"panic", "fatal", "error", "warning", "info", "debug", "trace"}) {
    src->Deliver(level);
    for (const Call& c : calls) {
      lines_.clear();
      c.log();
      // Levels count upward from panic to trace, so a call is admitted when the level in force is
      // at least its own.
      bool admitted = static_cast<int>(applog::CurrentLevel()) >= static_cast<int>(c.level);
      EXPECT_EQ(lines_.size(), admitted ? 1u : 0u)
          << "level " << level << " call of " << applog::LevelName(c.level);
      if (admitted && !lines_.empty()) {
        EXPECT_THAT(lines_[0], ::testing::StartsWith(
                                   "level=\"" + std::string(applog::LevelName(c.level)) + "\""));
      }
    }
  }
}

TEST_F(LogTest, FatalWritesAndExitsWithOne) {
  // The threadsafe style runs the child as a fresh run of this test, so the child repeats the
  // setup lines before reaching the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartAt("info");
  applog::SetOutput(nullptr);  // the child writes to its standard output
  auto fatalf = [] { applog::LogFields{"COLLECTOR", "INIT", kErr}.Fatalf("Failed %s", "x"); };
  // Fatal writes its record and exits with status 1; the empty pattern ignores the child's output.
  EXPECT_EXIT(fatalf(), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(applog::Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogTest, FatalLineInChildOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartAt("info");
  // The child sends its records to standard error, where the death test matches them.
  auto fatal_to_stderr = [] {
    // Writes straight to file descriptor 2; the negation discards write's result.
    applog::SetOutput([](std::string_view l) { (void)!::write(2, l.data(), l.size()); });
    applog::Fatal("bye", 1);
  };
  // The pattern is a regular expression, so the brackets of the print-style message are escaped.
  EXPECT_EXIT(fatal_to_stderr(), ::testing::ExitedWithCode(1),
              "level=\"fatal\" msg=\"\\[bye 1\\]\"");
}

TEST_F(LogTest, FatalAtPanicLevelWritesNothingAndReturns) {
  StartAt("panic");
  // At panic a fatal record is not admitted, and the call neither writes nor exits, so the test
  // goes on.
  applog::LogFields{"COLLECTOR", "INIT", kErr}.Fatalf("Failed %s", "x");
  applog::Fatal("bye");
  applog::Error("e");
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(LogTest, NoSourceMeansDebugAndRetry) {
  // With no source installed the level is debug and the logger stays uninitialised; the record
  // carries a source field because debug adds it.
  applog::Info("first");
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kDebug);
  EXPECT_FALSE(applog::testing::Initialised());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::StartsWith("level=\"info\" msg=\"[first]\" source="));

  // A source installed later is read by the next call.
  auto src = std::make_shared<FakeSource>();
  src->value = "ERROR";
  applog::SetLevelSource(src);
  // This call reads the new source once and is then filtered at Error.
  applog::Info("filtered");
  EXPECT_EQ(src->reads, 1);
  EXPECT_TRUE(applog::testing::Initialised());
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);
  EXPECT_EQ(lines_.size(), 1u);
  // The level text is kept as read, case included.
  EXPECT_EQ(applog::CurrentLevelText(), "ERROR");
}

TEST_F(LogTest, FailedReadFallsBackToDebugAndRetriesEveryCall) {
  auto src = std::make_shared<FakeSource>();
  src->fail = true;
  src->value = "error";
  applog::SetLevelSource(src);
  // Each failed read leaves the logger at debug, so both records are written and the next call
  // reads again.
  applog::Debug("one");
  applog::Debug("two");
  EXPECT_EQ(src->reads, 2);
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_FALSE(applog::testing::Initialised());

  src->fail = false;
  applog::Debug("three");  // the read succeeds: level error filters it
  applog::Debug("four");
  // After the successful read on three, four reads nothing more.
  EXPECT_EQ(src->reads, 3);
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);
}

TEST_F(LogTest, WatchAppliesEveryChange) {
  auto src = StartAt("error");
  // Changes are applied from the watch callback without another read, as reads staying at 1 shows.
  src->Deliver("INFO");
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kInfo);
  EXPECT_EQ(applog::CurrentLevelText(), "INFO");
  src->Deliver("info\n");  // not trimmed: unknown
  // An unknown change falls back to Error and writes the fallback record.
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);
  EXPECT_THAT(lines_, ElementsAre("level=\"error\" msg=\"[Set to default log level Error]\"\n"));
  src->Deliver("warn");
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kWarning);
  EXPECT_EQ(src->reads, 1);
}

TEST_F(LogTest, UnknownInitialLevelBecomesError) {
  auto src = std::make_shared<FakeSource>();
  src->value = "loud";
  applog::SetLevelSource(src);
  applog::Info("first");  // filtered at error, after the error record
  // An unknown value still counts as initialised, so later calls do not read again.
  EXPECT_TRUE(applog::testing::Initialised());
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);
  EXPECT_THAT(lines_, ElementsAre("level=\"error\" msg=\"[Set to default log level Error]\"\n"));
}

// The level source may itself log while it is being read (connecting to ZooKeeper): those
// records are written at the level in force and do not run the initialisation again.
class LoggingSource : public applog::LevelSource {
 public:
  // Logs from inside the read, as a source connecting to its server might.
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    ++reads;
    applog::LogFields{"QELCONFIG", "INIT"}.Infof("connecting");
    return std::string("info");
  }
  int reads = 0;
};

TEST_F(LogTest, SourceLoggingDuringInitDoesNotRecurse) {
  auto src = std::make_shared<LoggingSource>();
  applog::SetLevelSource(src);
  applog::Info("first");
  EXPECT_EQ(src->reads, 1);
  // The source's record is written first and the read happens once; the inner call starts no
  // second initialisation.
  EXPECT_THAT(lines_, ElementsAre("level=\"info\" msg=\"connecting\"\n",
                                  "level=\"info\" msg=\"[first]\"\n"));
}

TEST_F(LogTest, ConcurrentFirstCallsInitialiseOnce) {
  auto src = std::make_shared<FakeSource>();
  src->value = "info";
  applog::SetLevelSource(src);
  std::vector<std::thread> threads;
  // Eight threads make their first call at once; only one reads the source and none of the records
  // is lost.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { applog::Info("t"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(src->reads, 1);
  EXPECT_EQ(lines_.size(), 8u);
}

// Many threads writing to the real standard output (a file here): every line is whole.
TEST(LogStdoutTest, LinesFromManyThreadsStayWhole) {
  // Not a LogTest, so it resets the logger itself and keeps the default standard output.
  applog::testing::Reset();
  auto src = std::make_shared<FakeSource>();
  src->value = "info";
  applog::SetLevelSource(src);
  char path[] = "/tmp/applog-stdout-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Flushes earlier buffered output so none of it lands in the temporary file.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  // Standard output now goes to the file; saved keeps the original for restoring.
  dup2(fd, STDOUT_FILENO);
  constexpr int kThreads = 4, kPerThread = 500;
  // A 3000-character payload makes each line long enough that interleaved writes would show.
  std::string big(3000, 'x');
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &big] {
        for (int i = 0; i < kPerThread; ++i) applog::Infof("%d %d %s", t, i, big);
      });
    }
    for (auto& th : threads) th.join();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int n = 0;
  // Every line must be exactly one whole record: thread 0 to 3, a count and the full payload.
  std::regex re("level=\"info\" msg=\"[0-3] [0-9]+ x{3000}\"");
  while (std::getline(in, line)) {
    ++n;
    ASSERT_TRUE(std::regex_match(line, re)) << line.substr(0, 80);
  }
  // Also proves no line was lost or split in two.
  EXPECT_EQ(n, kThreads * kPerThread);
  unlink(path);
  // Leaves the logger reset for later tests.
  applog::testing::Reset();
}

TEST(ProcessLogTest, PrefixesLocalDateTime) {
  std::vector<std::string> got;
  applog::SetProcessLogOutput([&](std::string_view l) { got.emplace_back(l); });
  // Each record gets a local date and time prefix, and a newline only when it lacks one.
  applog::ProcessLog("Scan status updated");
  applog::ProcessLog("already ends\n");
  applog::SetProcessLogOutput(nullptr);
  ASSERT_EQ(got.size(), 2u);
  std::regex re("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Scan status updated\n");
  EXPECT_TRUE(std::regex_match(got[0], re)) << got[0];
  EXPECT_THAT(got[1], ::testing::EndsWith(" already ends\n"));
  // A text already ending in a newline gets no second one.
  EXPECT_THAT(got[1], ::testing::Not(::testing::EndsWith("\n\n")));
}

}  // namespace
