// agent-farm: N scanner agents over plain HTTP on loopback, K of which take the start request and
// never answer, all due at once in the real scheduler, which starts them through the real agent
// client. It prints when the last healthy agent's start arrived, for each count of call threads
// (1 makes the calls one after another), and what that delay is with the agent client's real
// 300-second time-out.
//
//   agent-farm [--agents N] [--hung K] [--timeout-ms T] [--threads C[,C...]]
//
// Defaults: 200 agents, 10 hung, a 500 ms time-out (so a run takes seconds), threads 1,16. The
// hung agents are spread evenly over the list, the first and never the last among them. Each
// count of threads gets a farm, a client and a scheduler of its own.
//
// The figure at the real time-out: the measured delay, plus (300 s - T) for each time-out the
// last healthy start waited behind, one after another: the whole multiples of T in the delay.
// Time-outs that ran side by side count once. That holds while the healthy calls ahead of it
// take less than T in all (loopback calls take well under a millisecond each), and assumes only
// that a call that times out after T would time out after 300 s instead, all else equal.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// After <utility>: Boost 1.74's asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agentclient/agentclient.h"
#include "applog/log.h"
#include "scheduler/scheduler.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::chrono::seconds kRealTimeout{300};

// The agents: one listener each on 127.0.0.1, served by one I/O thread. A healthy agent answers
// every request with 200 and an empty body; a hung one reads the request and then only waits for
// the client to close. Each agent's first arrival is time-stamped.
class Farm {
 public:
  Farm(int agents, int hung) : hung_(agents, false), arrived_(agents) {
    for (int j = 0; j < hung; ++j) hung_[static_cast<size_t>(j) * agents / hung] = true;
    for (int i = 0; i < agents; ++i) {
      acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ports_.push_back(acceptors_.back().local_endpoint().port());
    }
    for (int i = 0; i < agents; ++i) accept(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Farm() {
    io_.stop();
    thread_.join();
  }

  std::string Host(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
  bool Hung(int i) const { return hung_[i]; }

  // The latest first arrival among the healthy agents, once every healthy agent has had one
  // (waiting up to `limit`); nullopt when some never did.
  std::optional<Steady::time_point> LastHealthyArrival(Steady::duration limit) {
    std::unique_lock lock(mu_);
    const bool all = cv_.wait_for(lock, limit, [this] {
      for (size_t i = 0; i < arrived_.size(); ++i) {
        if (!hung_[i] && !arrived_[i]) return false;
      }
      return true;
    });
    if (!all) return std::nullopt;
    Steady::time_point last{};
    for (size_t i = 0; i < arrived_.size(); ++i) {
      if (!hung_[i]) last = std::max(last, *arrived_[i]);
    }
    return last;
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(Farm* f, int i, tcp::socket s) : farm(f), index(i), sock(std::move(s)) {}
    void Read() {
      req = {};
      http::async_read(sock, buf, req, [self = shared_from_this()](auto ec, size_t) {
        if (ec) return;
        self->farm->arrival(self->index);
        if (self->farm->hung_[self->index]) {
          self->WaitForClose();
        } else {
          self->Reply();
        }
      });
    }
    void WaitForClose() {
      sock.async_read_some(asio::buffer(scratch), [self = shared_from_this()](auto ec, size_t) {
        if (!ec) self->WaitForClose();  // an error is the client giving up
      });
    }
    void Reply() {
      res = {};
      res.result(http::status::ok);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::async_write(sock, res, [self = shared_from_this()](auto ec, size_t) {
        if (!ec && self->req.keep_alive()) self->Read();
      });
    }

    Farm* farm;
    int index;
    tcp::socket sock;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::empty_body> res;
    char scratch[512];
  };

  void accept(int i) {
    acceptors_[i].async_accept([this, i](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, i, std::move(s))->Read();
      accept(i);
    });
  }
  void arrival(int i) {
    {
      std::lock_guard lock(mu_);
      if (!arrived_[i]) arrived_[i] = Steady::now();
    }
    cv_.notify_all();
  }

  asio::io_context io_;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<unsigned short> ports_;
  std::vector<bool> hung_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Steady::time_point>> arrived_;  // first request of each agent
  std::thread thread_;
};

// Starts agent `id` (1-based) through the agent client, and on success moves its entry far
// ahead, as the collector's own trigger moves a schedule after a start.
class FarmTrigger final : public scheduler::Trigger {
 public:
  FarmTrigger(std::shared_ptr<agentclient::AgentClient> client, const Farm& farm, int agents,
              scheduler::Scheduler& sched)
      : client_(std::move(client)), sched_(sched) {
    for (int i = 0; i < agents; ++i) hosts_.push_back(farm.Host(i));
  }
  apperr::Error TriggerMethod(scheduler::TierIDT id) override {
    QEL_TRY(client_->StartScanRun(hosts_[id - 1], id, false, {}, false, ""));
    return sched_.ModifyScheduleForTrigger(id, sched_.Now() + std::chrono::hours(24));
  }
  apperr::Error StopMethod(scheduler::TierIDT, scheduler::TimePoint) override { return nullptr; }
  apperr::Result<scheduler::TimePoint> NextStartAfterFailures(scheduler::TierIDT) override {
    return scheduler::kUnsetTime;
  }
  apperr::Result<scheduler::TimePoint> NextStopAfterFailures(scheduler::TierIDT,
                                                             scheduler::TimePoint) override {
    return scheduler::kUnsetTime;
  }

 private:
  std::shared_ptr<agentclient::AgentClient> client_;
  scheduler::Scheduler& sched_;
  std::vector<std::string> hosts_;
};

struct Options {
  int agents = 200;
  int hung = 10;
  std::chrono::milliseconds timeout{500};
  std::vector<int> threads = {1, 16};
};

[[noreturn]] void Usage(int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "usage: agent-farm [--agents N] [--hung K] [--timeout-ms T] [--threads C[,C...]]\n"
               "  N agents over HTTP on loopback (default 200), K of them hang (default 10);\n"
               "  the agent client gives up after T ms (default 500); one run per thread count\n"
               "  C of the scheduler (default 1,16; 1 makes the calls one after another).\n");
  std::exit(status);
}

int PositiveInt(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 1'000'000) Usage(2);
    v = v * 10 + (c - '0');
  }
  if (s.empty()) Usage(2);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") Usage(0);
    if (i + 1 >= argc) Usage(2);
    const std::string_view v = argv[++i];
    if (a == "--agents") {
      o.agents = PositiveInt(v);
    } else if (a == "--hung") {
      o.hung = PositiveInt(v);
    } else if (a == "--timeout-ms") {
      o.timeout = std::chrono::milliseconds(PositiveInt(v));
    } else if (a == "--threads") {
      o.threads.clear();
      size_t start = 0;
      while (start <= v.size()) {
        const size_t comma = std::min(v.find(',', start), v.size());
        o.threads.push_back(PositiveInt(v.substr(start, comma - start)));
        start = comma + 1;
      }
    } else {
      Usage(2);
    }
  }
  if (o.agents < 1 || o.hung >= o.agents || o.timeout.count() < 1) Usage(2);
  for (int t : o.threads) {
    if (t < 1) Usage(2);
  }
  return o;
}

int RunOnce(const Options& o, int threads) {
  Farm farm(o.agents, o.hung);
  agentclient::Settings settings;
  settings.NoHTTPS = true;
  settings.Timeout = o.timeout;
  auto client = agentclient::NewAgentClient(settings);
  if (!client.ok()) {
    std::fprintf(stderr, "agent-farm: no agent client: %s\n", apperr::Text(client.error()).c_str());
    return 1;
  }
  const scheduler::TimePoint now = scheduler::SystemNow();
  scheduler::Scheduler sched([now] { return now; }, static_cast<size_t>(threads));
  sched.SetTrigger(std::make_shared<FarmTrigger>(*client, farm, o.agents, sched));
  for (int i = 1; i <= o.agents; ++i) {
    sched.AddJob(static_cast<scheduler::TierIDT>(i), now, scheduler::kUnsetTime);
  }

  const Steady::time_point t0 = Steady::now();
  sched.RunPass();
  const Steady::duration pass = Steady::now() - t0;
  // Every hung agent costs at most one time-out; give the healthy ones plenty beyond that.
  const auto limit = o.timeout * (o.hung + 1) + std::chrono::seconds(60);
  const std::optional<Steady::time_point> last = farm.LastHealthyArrival(limit);
  sched.WaitIdle();
  const Steady::duration all = Steady::now() - t0;
  if (!last) {
    std::fprintf(stderr, "agent-farm: some healthy agent was never started\n");
    return 1;
  }
  const Steady::duration late = *last - t0;
  const auto waited = static_cast<int>(late / o.timeout);
  const auto scaled =
      std::chrono::duration_cast<Steady::duration>(late) +
      waited * std::chrono::duration_cast<Steady::duration>(kRealTimeout - o.timeout);
  // The entries the trigger moved after a successful start.
  int started = 0;
  for (const scheduler::JobSchedule& j : sched.Jobs()) {
    if (j.nextTriggerTime == now + std::chrono::hours(24)) ++started;
  }
  const double scaled_s = std::chrono::duration<double>(scaled).count();
  std::printf("%7d %11.1f %14.1f %9d %14.3f s (%5.1f min) %12.1f %8d/%d\n", threads,
              Ms(pass).count(), Ms(late).count(), waited, scaled_s, scaled_s / 60, Ms(all).count(),
              started, o.agents - o.hung);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  applog::SetOutput([](std::string_view) {});  // each hung agent's failure is a log record
  std::printf("agent-farm: %d agents, %d hung, agent client time-out %lld ms (figures at %lld s)\n",
              o.agents, o.hung, static_cast<long long>(o.timeout.count()),
              static_cast<long long>(kRealTimeout.count()));
  std::printf("%7s %11s %14s %9s %27s %12s %10s\n", "threads", "pass ms", "last start ms",
              "time-outs", "last start at 300 s time-out", "all done ms", "started");
  for (int threads : o.threads) {
    if (int rc = RunOnce(o, threads); rc != 0) return rc;
  }
  return 0;
}
