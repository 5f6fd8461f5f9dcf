// The collector's summary, status and epoch logic over in-memory doubles of the agent table, the
// volume records, the file tables, the run history, the policy service and the producer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collector/agents.h"
#include "collector/epochs.h"
#include "collector/status.h"
#include "collector/summaries.h"
#include "qeltest/log_capture.h"
#include "qeltest/mem_agents.h"
#include "qeltest/mem_volumes.h"
#include "qeltest/recording_producer.h"

namespace collector_test {

class LogicTest : public ::testing::Test {
 protected:
  LogicTest() {
    datastore::ServerMetadataJSON agent;
    agent.Name = "agent-1";
    agent.Host = "host-1";
    resid_ = agents_->Put(agent);
  }

  // The failure a test injects into a double; one object, so that it can be found as a cause.
  static const apperr::Error& Boom() {
    static const apperr::Error kBoom = apperr::Plain("connection refused");
    return kBoom;
  }

  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>();
  std::shared_ptr<qeltest::FakeAgentLookup> policy_ = std::make_shared<qeltest::FakeAgentLookup>();
  std::shared_ptr<qeltest::MemVolumes> volumes_ = std::make_shared<qeltest::MemVolumes>();
  std::shared_ptr<qeltest::MemFileTables> files_ = std::make_shared<qeltest::MemFileTables>();
  std::shared_ptr<qeltest::MemRunHistory> runs_ = std::make_shared<qeltest::MemRunHistory>();
  std::shared_ptr<collector::AgentResolver> resolver_ =
      std::make_shared<collector::AgentResolver>(agents_, policy_);
  qeltest::RecordingProducer producer_;
  qeltest::LogCapture log_;
  datastore::TierIDT resid_ = 0;

  collector::Summaries summaries_{agents_, volumes_, volumes_, volumes_, files_, resolver_};
  collector::ScanStatus status_{agents_, runs_, volumes_, resolver_};
  collector::Epochs epochs_{volumes_};
};

}  // namespace collector_test
