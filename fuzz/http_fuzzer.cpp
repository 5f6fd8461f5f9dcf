// Fuzzes the HTTP request path from raw bytes: the input is what a client sends on one
// connection (any number of pipelined requests, bodies in any framing). A connection of the
// REST server reads it from a socket pair and serves it through the collector's route table with
// its whole middleware chain (context, logger, error adapter, token check); behind every route is
// a handler that reads the body and records the call, with no datastore.
//
// Besides "no crash, no undefined behaviour, no leak, no stall": a handler runs only for a POST
// to its own path, and behind the token check only with a verified caller in the context.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "collectorapi/collectorapi.h"
#include "connection.h"
#include "jwtauth/jwtauth.h"
#include "restkit/context.h"
#include "restkit/request.h"
#include "restkit/rest.h"

namespace {

// The token key and clock the seeds' tokens were made with ("fuzz-key", now 1700000000).
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

class Debug final : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("debug");
  }
};

// Stands behind one route: reads the body, checks that it was dispatched rightly, replies.
class Recorder final : public restkit::RestHandler {
 public:
  Recorder(std::string path, bool token_checked)
      : path_(std::move(path)), token_checked_(token_checked) {}

  apperr::Error ServeHTTP(restkit::ResponseWriter& w, restkit::Request& r) override {
    if (r.Method != "POST" || r.Url.Path != path_) {
      Fail("route " + path_ + " served " + r.Method + " " + r.Url.Path);
    }
    if (token_checked_ && !restkit::GetContext(r)->Value("role")) {
      Fail("route " + path_ + " served without a verified caller");
    }
    if (apperr::Error err = r.ReadBody()) return err;
    w.WriteHeader(200);
    w.Write(std::to_string(r.Body().size()));
    return nullptr;
  }

 private:
  std::string path_;
  bool token_checked_;
};

struct Setup {
  restkit::ServerOptions options;
  std::shared_ptr<restkit::Router> router;
  restkit::Handler handler;

  Setup() {
    applog::SetOutput([](std::string_view) {});
    applog::SetProcessLogOutput([](std::string_view) {});
    applog::SetLevelSource(std::make_shared<Debug>());

    // Small limits keep every execution short; the logic under them is the same.
    options.max_body_bytes = 64 * 1024;
    options.max_head_bytes = 16 * 1024;
    options.head_timeout = std::chrono::seconds(2);
    options.idle_timeout = std::chrono::seconds(2);

    collectorapi::HTTPRest rest;
    struct Row {
      std::shared_ptr<restkit::RestHandler> collectorapi::HTTPRest::*field;
      const char* path;
    };
    // Every route of the table, at the path the table serves it on.
    const Row rows[] = {
        {&collectorapi::HTTPRest::VolumeSummaryV1Handler, "/api/v1/collector/volumesummary"},
        {&collectorapi::HTTPRest::FileMetadataV1Handler, "/api/v1/collector/detaileddata"},
        {&collectorapi::HTTPRest::StatusSummaryV1, "/api/v1/collector/volstatus"},
        {&collectorapi::HTTPRest::UpdateStatusSummaryV1, "/api/v1/collector/updatestatus"},
        {&collectorapi::HTTPRest::IsCollectorAlive, "/api/v2/collector/isalive"},
        {&collectorapi::HTTPRest::SkipVolumeHandler, "/api/v2/collector/skipvolume"},
        {&collectorapi::HTTPRest::VolumeSummaryHandler, "/api/v2/collector/volumesummary"},
        {&collectorapi::HTTPRest::FileMetadataHandler, "/api/v2/collector/detaileddata"},
        {&collectorapi::HTTPRest::StatusSummary, "/api/v2/collector/volstatus"},
        {&collectorapi::HTTPRest::UpdateStatusSummary, "/api/v2/collector/updatestatus"},
        {&collectorapi::HTTPRest::SetEpochHandler, "/api/v2/collector/setepoch"},
        {&collectorapi::HTTPRest::RemoveEpochHandler, "/api/v2/collector/removeepoch"},
        {&collectorapi::HTTPRest::RegisterScanner, "/api/v2/collector/scnregsiter"},
        {&collectorapi::HTTPRest::UpdateScannerRun, "/api/v2/collector/updatescannerrun"},
        {&collectorapi::HTTPRest::StartScanner, "/api/v1/collector/scnrstart"},
        {&collectorapi::HTTPRest::StopScanner, "/api/v1/collector/scnrstop"},
        {&collectorapi::HTTPRest::GetScannerRunStatus, "/api/v1/collector/getscannerrunstatus"},
        {&collectorapi::HTTPRest::GetAllAgentScanStatus, "/api/v1/collector/getallagentscantatus"},
        {&collectorapi::HTTPRest::GetDefaultScannerSettings, "/api/v1/collector/getdefscncfg"},
        {&collectorapi::HTTPRest::SetDefaultScannerSettings, "/api/v1/collector/setdefscncfg"},
        {&collectorapi::HTTPRest::GetAllScannerSettings, "/api/v1/collector/getallscncfg"},
        {&collectorapi::HTTPRest::SetAgentScannerSettings, "/api/v1/collector/setagtscncfg"},
        {&collectorapi::HTTPRest::GetAgentScannerSettings, "/api/v1/collector/getagtscncfg"},
        {&collectorapi::HTTPRest::DeleteAgentScannerSettings, "/api/v1/collector/delagtscncfg"},
    };
    for (const Row& row : rows) {
      const bool token_checked = std::string_view(row.path) != "/api/v2/collector/isalive";
      rest.*(row.field) = std::make_shared<Recorder>(row.path, token_checked);
    }
    auto key = std::make_shared<const std::string>(kKey);
    auto validator = collectorapi::NewValidator([key] { return key; }, [] { return kNow; });
    router = restkit::NewRouter(collectorapi::BuildRoutes(rest, validator), false, "");
    handler = router->AsHandler();
  }
};

// The client: sends `input` whole, then ends its side, and reads what the server answers
// until the server closes. Sending and reading interleave, so neither side can block the other.
void Client(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool write_open = true;
  char sink[16384];
  for (;;) {
    if (write_open && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) Fail("the server neither reads nor answers for 10 seconds");
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t got = ::recv(fd, sink, sizeof sink, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed; read what it answered
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;  // lives for the whole run
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) Fail("socketpair failed");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::thread client(Client, sv[0], input);
  // Serves until the connection ends, then closes sv[1].
  restkit::detail::ServeSocket(sv[1], "192.0.2.7:40000", setup->options, setup->handler);
  client.join();
  ::close(sv[0]);
  return 0;
}
