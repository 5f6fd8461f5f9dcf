/*
 * Answers profiling requests on a restkit server of its own. Handle looks first at the handlers
 * added through Route, then redirects the bare prefix, then picks an answer by the name after
 * "/debug/pprof/"; each answer is built from /proc, gperftools, dladdr or tcmalloc. The two long
 * answers, profile and trace, each admit one request at a time through a try-locked mutex, and
 * they wait in sleepFor. sleepFor looks every kPeerCheck for a departed client and returns at once
 * after Shutdown sets stopping_ under mu_. MetricsHandler is a separate handler that renders the
 * default metrics registry.
 */
#include "service/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "wire/format.h"

// tcmalloc's C interface, present when tcmalloc is the process's allocator.
extern "C" {
// Weak declarations: without tcmalloc these addresses are null, so Heap tests each one before
// calling it.
int MallocExtension_GetHeapSample(char** result) __attribute__((weak));
void MallocExtension_GetStats(char* buffer, int buffer_length) __attribute__((weak));
}

namespace service {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// A file that cannot be opened gives an empty string, because the unopened buffer yields no bytes
// to the stream.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void SetText(restkit::ResponseWriter& w) {
  w.GetHeader().Set("Content-Type", "text/plain; charset=utf-8");
  w.GetHeader().Set("X-Content-Type-Options", "nosniff");
}

// How often a long request looks whether its client is still there.
constexpr auto kPeerCheck = std::chrono::milliseconds(100);

// The `seconds` parameter: `fallback` when absent, not a number or not positive; nullopt (and
// the request answered 400) when larger than a profile may run.
std::optional<double> Seconds(restkit::ResponseWriter& w, restkit::Request& r, double fallback) {
  // An absent parameter and an empty one both give the fallback.
  const std::string& v = r.FormValue("seconds");
  if (v.empty()) return fallback;
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  // "2.5" gives 2.5, but "10s" gives the fallback because end stops before the terminator. The
  // negated comparison sends zero, negatives and NaN to the fallback too.
  if (end == v.c_str() || *end != '\0' || !(s > 0)) return fallback;
  // Only values above kMaxSeconds, infinity among them, reach here; they are refused rather than
  // clamped.
  if (!(s <= DebugServer::kMaxSeconds)) {  // also NaN and infinity
    restkit::Error(
        w, wire::Sprintf("seconds must be at most %d", static_cast<int>(DebugServer::kMaxSeconds)),
        400);
    return std::nullopt;
  }
  return s;
}

// One thread of the process as /proc shows it.
struct ThreadInfo {
  std::string tid;
  std::string name;
  char state = '?';
  unsigned long long utime = 0;  // clock ticks
  unsigned long long stime = 0;
};

// Lists /proc/self/task and skips "." and "..". A thread whose stat has no parenthesised name is
// left out, for example one that exited before its file was read and so read as empty. A thread
// with fewer than 13 fields after the name keeps state '?' and zero times.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = e->d_name;
    std::string stat = ReadWhole(std::string("/proc/self/task/") + e->d_name + "/stat");
    size_t open = stat.find('(');
    // The last ')' ends the name, since the name itself may contain parentheses or spaces.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    t.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state(0) ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime(11) stime(12).
    if (fields.size() > 12) {
      t.state = fields[0].empty() ? '?' : fields[0][0];
      t.utime = std::strtoull(fields[11].c_str(), nullptr, 10);
      t.stime = std::strtoull(fields[12].c_str(), nullptr, 10);
    }
    out.push_back(std::move(t));
  }
  closedir(dir);
  return out;
}

// A name that is not mangled, such as a C symbol, comes back unchanged. The demangler's buffer is
// malloc'd, hence free.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

void Index(restkit::ResponseWriter& w) {
  w.GetHeader().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n"
      "<tr><td><a href='cmdline'>cmdline</a></td><td>The command line of this process.</td></tr>\n"
      "<tr><td><a href='goroutine'>goroutine</a></td><td>The process's threads: id, name, "
      "state and CPU time.</td></tr>\n"
      "<tr><td><a href='heap'>heap</a></td><td>The allocator's heap sample or statistics."
      "</td></tr>\n"
      "<tr><td><a href='profile'>profile</a></td><td>CPU profile (gperftools format). "
      "Add ?seconds=N to set its duration (default 30).</td></tr>\n"
      "<tr><td><a href='symbol'>symbol</a></td><td>Symbol names of program addresses."
      "</td></tr>\n"
      "<tr><td><a href='trace'>trace</a></td><td>Thread-scheduling trace. Add ?seconds=N "
      "(default 1).</td></tr>\n"
      "</table>\n</body>\n</html>\n");
}

void Cmdline(restkit::ResponseWriter& w) {
  SetText(w);
  // The arguments are separated by NUL bytes. Only the trailing NUL is dropped; the ones between
  // arguments stay in the answer.
  std::string cmd = ReadWhole("/proc/self/cmdline");
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  w.Write(cmd);
}

// The addresses are joined by '+' and come from the POST body or the query string. Base 0 accepts
// "0x401000" as hex as well as decimal. A word that is not a whole number, is zero or names no
// symbol is skipped, and the header line is written whatever follows.
void Symbol(restkit::ResponseWriter& w, restkit::Request& r) {
  std::string out = "num_symbols: 1\n";
  if (r.Method == "POST" && r.ReadBody() != nullptr) return;  // the server answers it itself
  std::string_view input =
      r.Method == "POST" ? std::string_view(r.Body()) : std::string_view(r.Url.RawQuery);
  while (true) {
    size_t plus = input.find('+');
    std::string word(input.substr(0, plus));
    if (!word.empty()) {
      char* end = nullptr;
      unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
      Dl_info info{};
      // The request names code addresses as numbers: turning them back into pointers is the
      // endpoint's whole job.
      if (pc != 0 && *end == '\0' &&
          dladdr(reinterpret_cast<void*>(pc), &info) != 0 &&  // NOLINT(performance-no-int-to-ptr)
          info.dli_sname != nullptr) {
        // Each resolved address is written back in hex next to its demangled symbol name.
        out += wire::Sprintf("%#x %s\n", pc, Demangle(info.dli_sname));
      }
    }
    if (plus == std::string_view::npos) break;
    input.remove_prefix(plus + 1);
  }
  SetText(w);
  w.Write(out);
}

// Three answers, tried in order: a tcmalloc heap sample that has entries, then tcmalloc's
// statistics text, then the kernel's status file.
void Heap(restkit::ResponseWriter& w) {
  SetText(w);
  if (MallocExtension_GetHeapSample != nullptr) {
    char* sample = nullptr;
    MallocExtension_GetHeapSample(&sample);
    std::string text = sample ? sample : "";
    std::free(sample);
    // Without sampling (TCMALLOC_SAMPLE_PARAMETER unset) the sample is a header only.
    if (text.find('@') != std::string::npos) {
      w.Write(text);
      return;
    }
  }
  if (MallocExtension_GetStats != nullptr) {
    // The vector starts zero-filled, and Write takes the text up to its first NUL.
    std::vector<char> buf(64 * 1024);
    MallocExtension_GetStats(buf.data(), static_cast<int>(buf.size()));
    w.Write(buf.data());
    return;
  }
  w.Write(ReadWhole("/proc/self/status"));
}

void Goroutine(restkit::ResponseWriter& w) {
  SetText(w);
  std::vector<ThreadInfo> threads = Threads();
  std::string out = wire::Sprintf("threads: %d\n", threads.size());
  for (const ThreadInfo& t : threads) {
    out += wire::Sprintf("thread %s [%c] %q utime=%d stime=%d\n", t.tid, t.state, t.name, t.utime,
                         t.stime);
  }
  w.Write(out);
}

}  // namespace

// The metrics are rendered into a string before the status and headers are sent.
restkit::Handler MetricsHandler() {
  return [](restkit::ResponseWriter& w, restkit::Request&) {
    std::string body;
    metrics::Default().WriteText(body);
    w.GetHeader().Set("Content-Type", std::string(metrics::kContentType));
    w.WriteHeader(200);
    w.Write(body);
  };
}

DebugServer::DebugServer(restkit::ServerOptions limits) {
  // The debug server takes the shared limits, except that its body limit is the smaller of the
  // two.
  limits.max_body_bytes = std::min(limits.max_body_bytes, kMaxBodyBytes);
  server_ = std::make_unique<restkit::Server>(
      [this](restkit::ResponseWriter& w, restkit::Request& r) { Handle(w, r); }, limits);
}

// Shutdown also wakes a profile or trace that is waiting in sleepFor.
DebugServer::~DebugServer() { Shutdown(); }

apperr::Error DebugServer::Listen(std::string_view address) { return server_->Listen(address); }

apperr::Error DebugServer::Serve() { return server_->Serve(); }

uint16_t DebugServer::Port() const { return server_->Port(); }

void DebugServer::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is set under mu_ before the notify, so a sleeper that checks it under the same
    // lock cannot miss the wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Shutdown();
}

// Returns true only when the whole time has passed. It returns false when the client has left or
// Shutdown has run. Each wait ends at the earlier of the deadline and 100 ms from now, so a 30 s
// wait checks the peer about 300 times.
bool DebugServer::sleepFor(double seconds, const restkit::Request& r) {
  // `seconds` is at most kMaxSeconds, so the conversion cannot overflow.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    if (r.PeerGone()) return false;
    cv_.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(until, now + kPeerCheck));
  }
  return false;
}

void DebugServer::Route(std::string path, restkit::Handler handler) {
  std::lock_guard<std::mutex> lock(routes_mu_);
  // A second Route for the same path replaces the first. The lock is needed because routes may be
  // added while requests are served.
  routes_[std::move(path)] = std::move(handler);
}

void DebugServer::Handle(restkit::ResponseWriter& w, restkit::Request& r) {
  const std::string& path = r.Url.Path;
  restkit::Handler route;
  {
    std::lock_guard<std::mutex> lock(routes_mu_);
    // The handler is copied out so that it runs without routes_mu_. Because routes are looked up
    // first, a route can take over a built-in profile path.
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  if (route) {
    route(w, r);
    return;
  }
  if (path == "/debug/pprof") {
    restkit::Redirect(w, r, "/debug/pprof/", 301);
    return;
  }
  // Any other path outside the prefix gets 404.
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
    restkit::NotFound(w, r);
    return;
  }
  std::string_view name = std::string_view(path).substr(kPrefix.size());
  if (name.empty()) {
    Index(w);
  } else if (name == "cmdline") {
    Cmdline(w);
  } else if (name == "profile") {
    profile(w, r);
  } else if (name == "symbol") {
    Symbol(w, r);
  } else if (name == "trace") {
    trace(w, r);
  } else if (name == "heap") {
    Heap(w);
  } else if (name == "goroutine") {
    Goroutine(w);
  } else {
    restkit::Error(w, "Unknown profile", 404);
  }
}

void DebugServer::profile(restkit::ResponseWriter& w, restkit::Request& r) {
  const std::optional<double> seconds = Seconds(w, r, 30);
  if (!seconds) return;
  // A second concurrent request fails at once with 500 instead of queueing behind a profile that
  // runs up to kMaxSeconds.
  std::unique_lock<std::mutex> one(profile_mu_, std::try_to_lock);
  if (!one.owns_lock()) {
    restkit::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
    return;
  }
  char path[] = "/tmp/qel-cpu-profile-XXXXXX";
  // mkstemp creates a file with a unique name. Its descriptor is closed at once, because
  // ProfilerStart takes a path.
  int fd = mkstemp(path);
  if (fd < 0) {
    restkit::Error(w, "Could not enable CPU profiling: " + std::string(std::strerror(errno)), 500);
    return;
  }
  close(fd);
  // Zero means gperftools did not start a profile. The temporary file is removed before the error
  // is answered.
  if (ProfilerStart(path) == 0) {
    unlink(path);
    restkit::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
    return;
  }
  const bool whole = sleepFor(*seconds, r);
  ProfilerStop();
  // A profile cut short by Shutdown while the client is still connected is still sent, partial.
  if (!whole && r.PeerGone()) {
    unlink(path);
    return;  // nobody reads the profile
  }
  std::string data = ReadWhole(path);
  unlink(path);
  w.GetHeader().Set("Content-Type", "application/octet-stream");
  w.GetHeader().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.GetHeader().Set("X-Content-Type-Options", "nosniff");
  w.Write(data);
}

void DebugServer::trace(restkit::ResponseWriter& w, restkit::Request& r) {
  const std::optional<double> seconds = Seconds(w, r, 1);
  if (!seconds) return;
  std::unique_lock<std::mutex> one(trace_mu_, std::try_to_lock);
  if (!one.owns_lock()) {
    restkit::Error(w, "Could not enable tracing: tracing is already enabled", 500);
    return;
  }
  // The tick rate goes into the header, so that utime and stime can be turned into seconds.
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  std::string out = wire::Sprintf(
      "# thread-scheduling trace: every 10ms each thread's state and CPU times (clock ticks of "
      "1/%ds)\n# ms tid state utime stime name\n",
      ticks_per_second);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(*seconds));
  bool more = true;
  while (more) {
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    // Each sample re-reads every thread's stat file.
    for (const ThreadInfo& t : Threads()) {
      out += wire::Sprintf("%d %s %c %d %d %q\n", ms, t.tid, t.state, t.utime, t.stime, t.name);
    }
    // The size is checked after each sample, so the output may pass kMaxTraceBytes by one sample
    // plus the closing note.
    if (out.size() >= kMaxTraceBytes) {
      out += wire::Sprintf("# trace cut at %d bytes\n", out.size());
      break;
    }
    // At least one sample is always taken, because the deadline is compared only after sampling.
    if (now >= end) break;
    // Sleeps the lesser of 10 ms and the time left. With seconds=0.025, samples fall near 0, 10
    // and 20 ms, then a 5 ms sleep gives a final one near 25 ms.
    more = sleepFor(std::min(0.010, std::chrono::duration<double>(end - now).count()), r);
  }
  // When Shutdown ended the loop and the client is still there, the partial trace is sent.
  if (!more && r.PeerGone()) return;
  SetText(w);
  w.Write(out);
}

}  // namespace service
