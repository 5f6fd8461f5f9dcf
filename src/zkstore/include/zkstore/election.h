// Leader election among the collector instances that share one ZooKeeper tree, so that exactly
// one of them runs the work that must not run twice (the scheduler's passes, the job manager).
//
// Each candidate holds one ephemeral sequential node under the election node; the candidate with
// the lowest counter leads. A candidate that does not lead watches only the node just before its
// own, so the end of one candidate wakes one other, never all of them. The leader watches its
// own node, and, when asked, one more node whose changes it is told of (the schedule version
// node that other instances bump after changing a schedule).
//
// Leadership follows the session and the election's own thread: the moment the session's link is
// down (the client's session watcher reports it), IsLeader() is false, before the server can have
// expired the session and let another candidate lead. The leader's work checks IsLeader() before
// each action it starts. On reconnection within the session the node is still there and no other
// candidate can have led meanwhile: once a step confirms the candidate is still first, IsLeader()
// is true again and the leadership goes on (no OnLost, no OnElected). When the session expires the
// leadership ends (OnLost) and the candidate campaigns again on the store's new session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "apperr/error.h"
#include "apperr/result.h"
#include "zkstore/conn.h"

namespace zkstore {

// The collector's own nodes, beside the configuration tree: the election's candidates, and the
// version node an instance bumps after it changed a schedule.
inline constexpr std::string_view kCollectorPath = "/palmeroy/qel/collector";
inline constexpr std::string_view kLeaderElectionPath = "/palmeroy/qel/collector/leader";
inline constexpr std::string_view kScheduleVersionPath = "/palmeroy/qel/collector/schedules";

// Where the election gets its session: the store's live session (a new one after an expiry).
using SessionSource = std::function<apperr::Result<std::shared_ptr<Conn>>()>;

struct ElectionOptions {
  // The node holding the candidates; created with its parents when absent.
  std::string Dir = std::string(kLeaderElectionPath);
  // The data of this candidate's node: who it is, for an operator reading the tree.
  std::string ID;
  // A node whose changes the leader is told of (OnWatchedChange); none when empty. Created with
  // its parents when absent.
  std::string WatchPath;
  // Called on the election's thread when this candidate starts leading, and when it stops
  // leading (session expired or closed, node gone, Stop; a link down within the session only
  // makes IsLeader false meanwhile). Each OnElected is followed by exactly
  // one OnLost before the next OnElected. They may block; the election waits for them.
  std::function<void()> OnElected;
  std::function<void()> OnLost;
  // Called on the election's thread, while leading, after each change of WatchPath (changes
  // close together may be reported once). The watch is armed again before the call.
  std::function<void()> OnWatchedChange;
  // How often the session's state is looked at (no I/O), and the wait after a failed step.
  std::chrono::milliseconds Poll{100};
  // How long one look at the session (or one confirming step) vouches for the leadership: well
  // above Poll, well below the session time-out. IsLeader is false once it has run out, so a
  // leader whose process was stopped for longer (its session may have expired and another may
  // lead) starts nothing until a round trip to the server has confirmed its leadership.
  std::chrono::milliseconds Fresh{500};
  std::chrono::milliseconds RetryWait{1000};
};

// One candidate. Start() campaigns on a thread of its own until Stop(). IsLeader, NodePath and
// Watching are safe from any thread and do no I/O; Start and Stop are for the owner's thread.
// Stop blocks for the OnLost call and one delete of the node.
class LeaderElection {
 public:
  LeaderElection(SessionSource session, ElectionOptions options);
  // Stops (resigning when it leads).
  ~LeaderElection();
  LeaderElection(const LeaderElection&) = delete;
  LeaderElection& operator=(const LeaderElection&) = delete;

  void Start();
  // Ends the campaign: stops leading (OnLost), deletes the candidate's node so the next candidate
  // leads at once, and waits for the thread. Safe to call twice.
  void Stop();

  // True while this candidate leads and its session's link is up. The fence for the leader's
  // work: check it before each action.
  bool IsLeader() const;
  // This candidate's node, empty while it has none.
  std::string NodePath() const;
  // The node this candidate watches to learn when it may lead: its predecessor's while it
  // waits, its own while it leads; empty while it has no node.
  std::string Watching() const;

 private:
  struct Shared;
  void run();

  SessionSource session_;
  ElectionOptions options_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Bumps the version of the node at `path` (an empty write), creating the node and its parents
// when absent. Watchers of the node are told of the change.
apperr::Error BumpNode(Conn& conn, const std::string& path);

}  // namespace zkstore
