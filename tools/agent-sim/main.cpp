// agent-sim: a scanner agent as the collector sees it. It serves the agent protocol over HTTPS
// (start, stop and status of scan runs), registers itself with the collector, and on each start
// walks one real directory and reports it through the collector's REST API.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "http.h"
#include "log.h"
#include "records.h"
#include "scanner.h"
#include "server_token.h"
#include "wire/json.h"

namespace {

namespace fs = std::filesystem;
using agentsim::Log;

// Printed whole by -h or --help, which exits 0 before the remaining arguments are checked; the
// defaults it names are the ones set in Options and parse.
constexpr const char* kUsage =
    "usage: agent-sim --cert FILE --key FILE [options]\n"
    "\n"
    "A scanner agent for a local stack: serves the agent protocol over HTTPS on\n"
    "127.0.0.1:PORT (POST /api/v1/startscanrun, /api/v1/stopscanrun,\n"
    "/api/v1/scannerstatus), registers itself with the collector, and on each start\n"
    "walks DIR and reports it to the collector (volume summary, volume status, file\n"
    "batches, status update, epoch, end of run). One line per step on stdout.\n"
    "\n"
    "  --cert FILE       the agent's server certificate (PEM chain)\n"
    "  --key FILE        its private key (PEM)\n"
    "  --ca FILE         serve only clients with a certificate this CA signed\n"
    "  --port N          port on 127.0.0.1 (default 8443)\n"
    "  --dir DIR         directory to scan (default $QEL_SCAN_DIR, else /usr/share/doc)\n"
    "  --collector URL   the collector's REST API (default http://127.0.0.1:8080)\n"
    "  --qel-key FILE    raw QEL key that signs the agent's \"server\" token\n"
    "                    (default $QEL_KEY_FILE, else .run/qel.key)\n"
    "  --name NAME       agent name, \"servername\" (default agent-sim)\n"
    "  --fdn FDN         the agent's FDN (default agent-sim.local)\n"
    "  --batch N         file records per batch (default 1000)\n";

// The parsed command line. dir and qel_key get their defaults from the environment in parse, and
// an empty ca means client certificates are not checked.
struct Options {
  std::string cert, key, ca, collector = "http://127.0.0.1:8080", qel_key, name = "agent-sim",
                             fdn = "agent-sim.local";
  fs::path dir;
  int port = 8443;
  size_t batch = 1000;
};

// Setup and usage errors end the process with status 2, as against the 0 of --help and of a clean
// stop after a signal.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "agent-sim: %s\n", msg.c_str());
  std::exit(2);
}

// An unset variable and an empty one both give the fallback, so QEL_SCAN_DIR= behaves as if it
// were absent.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Environment defaults are set first so a flag overrides them, and a repeated flag overrides its
// earlier value.
Options parse(int argc, char** argv) {
  Options o;
  o.dir = envOr("QEL_SCAN_DIR", "/usr/share/doc");
  o.qel_key = envOr("QEL_KEY_FILE", ".run/qel.key");
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Every option except help takes the next argument as its value, so a flag at the end of the
    // line, such as a trailing --port, is an error rather than a silent default.
    if (i + 1 >= argc) die(std::string(a) + " needs a value (--help for usage)");
    std::string v = argv[++i];
    // Accepts only a whole decimal number within [lo, hi]: "8443" passes, while "", "84x" (parsing
    // stops before the end) and "0" for --port (below 1) all end the process.
    auto number = [&](long lo, long hi) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < lo || n > hi) die(std::string(a) + ": bad number " + v);
      return n;
    };
    if (a == "--cert") {
      o.cert = v;
    } else if (a == "--key") {
      o.key = v;
    } else if (a == "--ca") {
      o.ca = v;
    } else if (a == "--port") {
      o.port = static_cast<int>(number(1, 65535));
    } else if (a == "--dir") {
      o.dir = v;
    } else if (a == "--collector") {
      o.collector = v;
    } else if (a == "--qel-key") {
      o.qel_key = v;
    } else if (a == "--name") {
      o.name = v;
    } else if (a == "--fdn") {
      o.fdn = v;
    } else if (a == "--batch") {
      o.batch = static_cast<size_t>(number(1, 100000));
    } else {
      die("unknown option " + std::string(a) + " (--help for usage)");
    }
  }
  if (o.cert.empty() || o.key.empty()) die("--cert and --key are required (--help for usage)");
  while (!o.collector.empty() && o.collector.back() == '/') o.collector.pop_back();
  return o;
}

// Reads the raw key bytes without decoding them; the buffer is one byte larger than the 4096-byte
// limit so that an oversized file can be told apart from a full one.
std::string readKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read the QEL key file " + path);
  std::string key(4097, '\0');
  in.read(key.data(), 4097);
  // Keeps only what was read: a 32-byte file leaves 32 bytes, while a 5000-byte file stops at 4097
  // and is refused below, as is an empty one.
  key.resize(static_cast<size_t>(in.gcount()));
  if (key.empty() || key.size() > 4096) die("the QEL key file " + path + " holds no key");
  return key;
}

// The agent protocol: decodes a request and hands it to the scanner.
agentsim::AgentReply handle(agentsim::Scanner& scanner, const agentsim::AgentRequest& req) {
  using agentsim::AgentReply;
  // The query string is dropped before matching, so /api/v1/scannerstatus?x=1 is served as
  // /api/v1/scannerstatus.
  const std::string path = req.target.substr(0, req.target.find('?'));
  const bool known = path == "/api/v1/startscanrun" || path == "/api/v1/stopscanrun" ||
                     path == "/api/v1/scannerstatus";
  // The path is checked before the method: a GET to an unknown path gets 404, and a GET to one of
  // the three known paths gets 405.
  if (!known) return {404, "not found\n"};
  if (req.method != "POST") return {405, "only POST\n"};

  if (path == "/api/v1/startscanrun") {
    agentsim::ScanRunConfig cfg;
    if (apperr::Error e = wire::Unmarshal(req.body, cfg)) {
      Log("start refused: bad body: {}", apperr::Text(e));
      return {400, "invalid JSON\n"};
    }
    // Refused with 409 while a run is going; the run itself proceeds on the scanner's thread, so
    // 200 only means it was accepted.
    if (!scanner.Start(cfg)) {
      Log("start of run {} refused: a run is in progress", cfg.ScannerRunID);
      return {409, "a scan run is in progress\n"};
    }
    return {200, ""};
  }
  if (path == "/api/v1/stopscanrun") {
    agentsim::ScannerStopConfig stop;
    if (apperr::Error e = wire::Unmarshal(req.body, stop)) return {400, "invalid JSON\n"};
    // The run id in the body is not matched: whatever run is going is asked to stop, and with none
    // the reply is 405.
    if (!scanner.Stop(stop.ScannerRunID)) {
      Log("stop of run {}: no run in progress", stop.ScannerRunID);
      return {405, "no scan run in progress\n"};
    }
    return {200, ""};
  }
  agentsim::ScannerJobStatusRequestT q;
  if (apperr::Error e = wire::Unmarshal(req.body, q)) return {400, "invalid JSON\n"};
  // Only runs given to this process have a status, and any other id gets 404; the reply body
  // starts with "{", so it goes out as JSON.
  auto status = scanner.Status(q.RunID);
  if (!status) {
    Log("status of run {}: unknown run", q.RunID);
    return {404, "unknown run\n"};
  }
  Log("status of run {}: {}", q.RunID, *status);
  return {200, wire::Marshal(agentsim::JobStatusResponseT{q.RunID, *status})};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::error_code ec;
  // canonical fails on a missing path and resolves symlinks, giving the scanner one fixed path; an
  // existing path that is not a directory is refused too.
  const fs::path dir = fs::canonical(o.dir, ec);
  if (ec || !fs::is_directory(dir)) die("not a directory: " + o.dir.string());
  // The token is built once, from the key file and the agent name, and is used for every collector
  // call.
  const std::string token = benchtools::ServerToken(readKey(o.qel_key), o.name);

  // Signals are taken by the main thread only.
  sigset_t set;
  // Blocking SIGINT and SIGTERM before any thread starts makes every later thread inherit the
  // mask, so only the sigwait below receives them.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Ignoring SIGPIPE makes a write to a peer that closed its connection fail with an error instead
  // of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // The scanner keeps a reference to the collector client and the server's handler keeps one to
  // the scanner, so both must outlive the server; main stops the server before it shuts the
  // scanner down.
  agentsim::CollectorClient collector(o.collector, token);
  agentsim::Scanner scanner(agentsim::ScanSettings{dir, o.name, o.batch}, collector);
  agentsim::AgentServer server(
      [&scanner](const agentsim::AgentRequest& r) { return handle(scanner, r); });
  if (std::string err = server.Start(o.cert, o.key, o.ca, o.port); !err.empty()) die(err);
  Log("serving the agent protocol on https://127.0.0.1:{} (client certificates {}), scanning {}",
      o.port, o.ca.empty() ? "not checked" : "from " + o.ca, dir.string());

  // Registration: retried until the collector answers, since it may still be starting.
  std::atomic<bool> done{false};
  // Runs beside the signal wait so that a collector which is not up yet does not delay serving; it
  // ends on the first 2xx reply or when done is set.
  std::thread registrar([&] {
    agentsim::ServerMetadataJSON me;
    me.Name = o.name;
    me.Port = std::to_string(o.port);
    me.Host = "127.0.0.1";
    me.FDN = o.fdn;
    me.IsServer = true;
    const std::string body = wire::Marshal(me);
    for (int attempt = 1; !done.load(); ++attempt) {
      agentsim::PostResult r = collector.Post("/api/v2/collector/scnregsiter", body);
      if (r.ok()) {
        Log("registered with {} as {} (FDN {}, host 127.0.0.1:{})", o.collector, o.name, o.fdn,
            o.port);
        return;
      }
      // Logs the first failure and then every fifteenth: at about 2 s per attempt, plus request
      // time, that is roughly one line every half minute.
      if (attempt == 1 || attempt % 15 == 0) {
        Log("registration attempt {} failed ({}); retrying every 2 s", attempt, r.Describe());
      }
      // Sleeps the 2 s in 100 ms steps, so a stop is noticed within a tenth of a second instead of
      // after the whole wait.
      for (int i = 0; i < 20 && !done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, and stores its number in sig for the log.
  sigwait(&set, &sig);
  Log("signal {}: stopping", sig);
  // Shutdown order: the registrar first (it may be inside a Post, bounded by the client's
  // timeout), then the server so no new start arrives, then the scanner, which stops any run and
  // waits for it.
  done = true;
  registrar.join();
  server.Stop();
  scanner.Shutdown();
  Log("stopped");
  return 0;
}
