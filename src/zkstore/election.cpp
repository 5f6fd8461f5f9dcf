#include "zkstore/election.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "applog/log.h"

namespace zkstore {
namespace {

// A random token that names this candidate's node, so that a node whose creation reply was lost
// with the link is found again instead of being created twice.
std::string RandomToken() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out += kHex[gen() & 0xf];
  return out;
}

// The server's counter at the end of a candidate's name; names without one sort last.
int64_t Sequence(std::string_view name) {
  if (name.size() < 10) return INT64_MAX;
  int64_t n = 0;
  for (char c : name.substr(name.size() - 10)) {
    if (c < '0' || c > '9') return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Creates `path` and every missing parent as persistent nodes with the session's ACL.
apperr::Error EnsurePath(Conn& conn, const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    QEL_TRY_ASSIGN(auto st, conn.Exists(prefix));
    if (st.has_value()) continue;
    apperr::Error err = conn.Create(prefix, "");
    if (err && err != ErrNodeExists) return err;
  }
  return nullptr;
}

}  // namespace

apperr::Error BumpNode(Conn& conn, const std::string& path) {
  auto set = conn.Set(path, "", -1);
  if (set) return nullptr;
  if (set.error() != ErrNoNode) return set.error();
  // A node created now is as good as a change: its watcher arms its watch on a node that
  // exists, and reads the agent table after arming it.
  return EnsurePath(conn, path);
}

// What the watches and the owner's thread share with the election's thread. Watches hold it
// (not the election), so a watch that ends after the election is gone touches nothing freed.
struct LeaderElection::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool dirty = true;             // the candidates must be listed again
  bool watched_changed = false;  // WatchPath changed
  // Which watches are armed on the current session, so that none is armed twice. A watch of an
  // older session (generation) only marks the candidates dirty.
  uint64_t generation = 0;
  bool own_armed = false;
  bool watched_armed = false;
  std::string pred_armed;
  std::shared_ptr<Conn> conn;
  std::string node;
  std::string watching;
  bool leader = false;
  // The session's link count when the leadership was last confirmed: a link that went down and
  // came back since then leaves IsLeader false until the next step confirms it again.
  uint64_t links = 0;
  // Until when the last look at the session vouches for the leadership (see ElectionOptions).
  std::chrono::steady_clock::time_point fresh_until{};
};

LeaderElection::LeaderElection(SessionSource session, ElectionOptions options)
    : session_(std::move(session)),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {}

LeaderElection::~LeaderElection() { Stop(); }

void LeaderElection::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void LeaderElection::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LeaderElection::IsLeader() const {
  std::shared_ptr<Conn> conn;
  uint64_t links = 0;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->leader) return false;
    conn = shared_->conn;
    links = shared_->links;
    if (std::chrono::steady_clock::now() >= shared_->fresh_until) return false;
  }
  return conn != nullptr && conn->Connected() && conn->ConnectCount() == links;
}

std::string LeaderElection::NodePath() const {
  std::lock_guard lock(shared_->mu);
  return shared_->node;
}

std::string LeaderElection::Watching() const {
  std::lock_guard lock(shared_->mu);
  return shared_->watching;
}

void LeaderElection::run() {
  applog::LogFields log{"QELCONFIG", "ELECTION"};
  const std::shared_ptr<Shared> sh = shared_;
  const std::string& dir = options_.Dir;
  const std::string name_prefix = "c_" + RandomToken() + "-n_";
  std::shared_ptr<Conn> conn;
  std::string node;         // this candidate's node on `conn`, empty while it has none
  uint64_t seen_links = 0;  // the session's link count at the last look
  std::chrono::steady_clock::time_point last_look{};
  bool failing = false;       // the last step failed and was logged
  bool need_step = true;      // the candidates must be listed (again)
  bool need_watched = false;  // WatchPath changed and the owner was not told yet

  // The one place that ends leadership: the flag first (IsLeader is false from here on), then
  // the owner's callback.
  auto step_down = [&] {
    bool was;
    {
      std::lock_guard lock(sh->mu);
      was = sh->leader;
      sh->leader = false;
    }
    if (!was) return;
    log.Warnf("This instance no longer leads the collectors (node %s)", node);
    if (options_.OnLost) options_.OnLost();
  };
  // Waits up to `d`, or until a watch or Stop needs the thread.
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(sh->mu);
    sh->cv.wait_for(lock, d, [&] { return sh->stop || sh->dirty || sh->watched_changed; });
  };
  auto forget_node = [&] {
    node.clear();
    std::lock_guard lock(sh->mu);
    sh->node.clear();
    sh->watching.clear();
    sh->own_armed = false;
    sh->pred_armed.clear();
    sh->dirty = true;
  };
  // A watch that marks the candidates dirty; it also disarms `armed` when it belongs to the
  // current session.
  auto candidate_watch = [sh](uint64_t gen, bool own) -> Watcher {
    return [sh, gen, own](const Event&) {
      std::lock_guard lock(sh->mu);
      if (gen == sh->generation) {
        if (own) {
          sh->own_armed = false;
        } else {
          sh->pred_armed.clear();
        }
      }
      sh->dirty = true;
      sh->cv.notify_all();
    };
  };
  auto generation = [&] {
    std::lock_guard lock(sh->mu);
    return sh->generation;
  };

  // One round: make sure this candidate has a node, list the candidates, lead when first,
  // otherwise watch the predecessor.
  auto step = [&]() -> apperr::Error {
    const uint64_t links = conn->ConnectCount();
    QEL_TRY(EnsurePath(*conn, dir));
    const uint64_t gen = generation();
    if (node.empty()) {
      QEL_TRY_ASSIGN(auto names, conn->Children(dir));
      for (const std::string& n : names) {
        if (n.starts_with(name_prefix)) node = std::string(dir).append("/").append(n);
      }
      if (node.empty()) {
        QEL_TRY_ASSIGN(node, conn->CreateEphemeralSequential(dir + "/" + name_prefix, options_.ID));
      }
      std::lock_guard lock(sh->mu);
      sh->node = node;
    }
    QEL_TRY_ASSIGN(auto names, conn->Children(dir));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::pair(Sequence(a), a) < std::pair(Sequence(b), b);
    });
    const std::string own = node.substr(dir.size() + 1);
    auto it = std::find(names.begin(), names.end(), own);
    if (it == names.end()) {
      // The node went away (deleted by hand, or with a session that ended): campaign anew.
      step_down();
      forget_node();
      return nullptr;
    }
    if (it == names.begin()) {
      bool arm_own = false;
      {
        std::lock_guard lock(sh->mu);
        arm_own = !sh->own_armed;
        sh->own_armed = true;
        sh->watching = node;
      }
      if (arm_own) {
        auto r = conn->GetW(node, candidate_watch(gen, true));
        if (!r) {
          std::lock_guard lock(sh->mu);
          sh->own_armed = false;
          if (r.error() != ErrNoNode) return r.error();
          sh->dirty = true;
          return nullptr;
        }
      }
      if (!options_.WatchPath.empty()) {
        bool arm_watched = false;
        {
          std::lock_guard lock(sh->mu);
          arm_watched = !sh->watched_armed;
          sh->watched_armed = true;
          sh->watched_changed = false;
        }
        if (arm_watched) {
          apperr::Error err = EnsurePath(*conn, options_.WatchPath);
          if (!err) {
            auto r = conn->GetW(options_.WatchPath, [sh, gen](const Event&) {
              std::lock_guard lock(sh->mu);
              if (gen == sh->generation) sh->watched_armed = false;
              sh->watched_changed = true;
              sh->cv.notify_all();
            });
            if (!r) err = r.error();
          }
          if (err) {
            std::lock_guard lock(sh->mu);
            sh->watched_armed = false;
            return err;
          }
        }
      }
      bool lead = false;
      {
        std::lock_guard lock(sh->mu);
        lead = !sh->leader;
        sh->leader = true;
        sh->links = links;
        sh->fresh_until = std::chrono::steady_clock::now() + options_.Fresh;
      }
      if (lead) {
        log.Infof("This instance leads the collectors (node %s)", node);
        if (options_.OnElected) options_.OnElected();
      }
      return nullptr;
    }
    step_down();
    const std::string pred = dir + "/" + *std::prev(it);
    bool arm = false;
    {
      std::lock_guard lock(sh->mu);
      arm = sh->pred_armed != pred;
      sh->pred_armed = pred;
      sh->watching = pred;
    }
    if (arm) {
      auto r = conn->GetW(pred, candidate_watch(gen, false));
      if (!r) {
        std::lock_guard lock(sh->mu);
        sh->pred_armed.clear();
        // Gone between the listing and the watch: list again at once.
        if (r.error() != ErrNoNode) return r.error();
        sh->dirty = true;
      }
    }
    return nullptr;
  };

  for (;;) {
    {
      std::lock_guard lock(sh->mu);
      if (sh->stop) break;
    }
    if (!conn || conn->Expired()) {
      step_down();
      forget_node();
      {
        std::lock_guard lock(sh->mu);
        sh->conn.reset();
        ++sh->generation;
        sh->watched_armed = false;
      }
      conn.reset();
      auto s = session_();
      if (!s) {
        if (!failing) log.Warnf("No ZooKeeper session for the leader election: %v", s.error());
        failing = true;
        wait(options_.RetryWait);
        continue;
      }
      conn = *s;
      seen_links = 0;
      std::lock_guard lock(sh->mu);
      sh->conn = conn;
    }
    if (!conn->Connected()) {
      // Suspect: IsLeader is already false, so the leader's work holds back every action from
      // now on, before the server can expire the session and let another candidate lead. The
      // leadership itself ends only with the session (or the node).
      wait(options_.Poll);
      continue;
    }
    if (const uint64_t links = conn->ConnectCount(); links != seen_links) {
      // The link came back (or this is the session's first look): IsLeader stays false until
      // a step on the new link confirms that this candidate is still first.
      seen_links = links;
      need_step = true;
    }
    // Each look while the link is up vouches for a little longer. A look that comes late (the
    // process was stopped or starved: the session may have expired meanwhile without the client
    // having noticed yet) vouches for nothing: the leadership is confirmed by a round trip to the
    // server first.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look > options_.Fresh) {
      need_step = true;
    } else {
      std::lock_guard lock(sh->mu);
      sh->fresh_until = now + options_.Fresh;
    }
    last_look = now;
    {
      std::lock_guard lock(sh->mu);
      need_step = need_step || sh->dirty;
      need_watched = need_watched || sh->watched_changed;
      sh->dirty = false;
      sh->watched_changed = false;
    }
    if (need_step) {
      if (apperr::Error err = step()) {
        if (!failing) log.Warnf("Leader election step failed, retrying: %v", err);
        failing = true;
        wait(options_.RetryWait);
        continue;
      }
      need_step = false;
      failing = false;
    }
    if (need_watched) {
      bool leading = false;
      {
        std::lock_guard lock(sh->mu);
        leading = sh->leader;
      }
      if (leading) {
        // The watch is armed again (by the step) before the owner reads what changed.
        if (step() != nullptr) {
          wait(options_.RetryWait);
          continue;
        }
        if (IsLeader() && options_.OnWatchedChange) options_.OnWatchedChange();
      }
      need_watched = false;
    }
    wait(options_.Poll);
  }

  step_down();
  // Resign: the next candidate leads as soon as the node is gone.
  if (conn && !node.empty() && conn->Connected()) (void)conn->Delete(node, -1);
  std::lock_guard lock(sh->mu);
  sh->node.clear();
  sh->watching.clear();
  sh->conn.reset();
}

}  // namespace zkstore
