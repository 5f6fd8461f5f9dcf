// The scan runs of the agent: started and stopped by the collector, each walking the agent's one
// directory (its volume) on a thread of its own and reporting it to the collector: volume summary,
// volume status, file batches, status update, epoch, and the run's end. Safe to share between
// threads; Start, Stop and Status never block on a scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "http.h"
#include "records.h"

namespace agentsim {

struct ScanSettings {
  std::filesystem::path dir;  // canonical
  std::string agent_name;
  size_t batch_size = 1000;
};

class Scanner {
 public:
  Scanner(ScanSettings settings, CollectorClient& collector);
  ~Scanner();

  // Starts run `cfg.ScannerRunID` in the background; false when a run is going.
  bool Start(const ScanRunConfig& cfg);
  // Asks the current run to stop; false when none is going.
  bool Stop(uint32_t run);
  // "running", "completed", "failed" or "stopped" for a run this agent was given; none else.
  std::optional<std::string> Status(uint64_t run);
  // Stops the current run, if any, and waits for its thread.
  void Shutdown();

 private:
  struct Known {
    std::string parent_id, name;
  };

  void run(ScanRunConfig cfg);
  // The run's steps; an error text, empty on success.
  std::string scan(const ScanRunConfig& cfg, uint32_t& runid, bool& stopped);
  void finish(uint32_t scanner_run, uint32_t runid, int64_t start, const std::string& status,
              const std::string& description);

  const ScanSettings settings_;
  const std::string volume_id_;
  CollectorClient& collector_;

  std::mutex mu_;
  bool running_ = false;
  std::map<uint64_t, std::string> statuses_;
  std::thread worker_;
  std::atomic<bool> stop_{false};

  // What the last completed run saw, for incremental runs (the run thread only).
  int64_t last_scan_start_ = 0;
  uint32_t last_full_runid_ = 0;
  std::unordered_map<std::string, Known> known_;
};

}  // namespace agentsim
