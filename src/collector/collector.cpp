/*
 * Builds a Collector by wiring its components to the given dependencies, sharing one object across
 * several roles: `deps.agents` and `deps.volumes` are passed wherever a registry, schedule,
 * history or volume store is wanted. Creation order matters: Agents comes before Summary and
 * Status, which reuse it, and Ingest comes before Intake, which forwards to it. Register and
 * ScanSettings exist only when both config and scheduler are set, and Runs and Jobs also need an
 * agent client; otherwise those members stay empty.
 */
#include "collector/collector.h"

namespace collector {

std::shared_ptr<Collector> NewCollector(const CollectorDeps& deps) {
  auto c = std::make_shared<Collector>();
  // One resolver, later shared by Summary and Status, so they all register unknown agents the same
  // way.
  c->Agents = std::make_shared<AgentResolver>(deps.agents, deps.policy);
  c->Ingest = std::make_shared<Ingestion>(Ingestion::Deps{.volumes = deps.volumes,
                                                          .files = deps.files,
                                                          .new_id = deps.new_id,
                                                          .retry = deps.retry,
                                                          .clock = deps.clock});
  // Takes the Ingest built just above, so the two must keep this order.
  c->Intake = std::make_shared<Intake>(deps.journal, deps.journal_instance, c->Ingest, deps.intake,
                                       deps.journal_unavailable);
  c->Summary = std::make_shared<Summaries>(deps.agents, deps.volumes, deps.volumes, deps.volumes,
                                           deps.files, c->Agents);
  c->Status = std::make_shared<ScanStatus>(deps.agents, deps.agents, deps.volumes, c->Agents);
  // Status first waits for a volume's accepted batches in Intake; the lambda holds its own
  // reference to Intake, keeping it alive as long as Status keeps the callback, and ignores the
  // wait's result.
  c->Status->OrderAfterBatches(
      [intake = c->Intake](const std::string& volume) { (void)intake->AwaitVolume(volume); });
  c->Epoch = std::make_shared<Epochs>(deps.volumes);
  // Without config or scheduler, Register and ScanSettings stay null and callers must check for
  // that.
  if (deps.config && deps.scheduler) {
    c->Register = std::make_shared<Registration>(deps.agents, deps.agents, deps.config, deps.policy,
                                                 deps.scheduler, deps.schedule_changed);
    c->ScanSettings = std::make_shared<ScannerSettings>(deps.config, deps.agents, deps.agents,
                                                        deps.scheduler, deps.schedule_changed);
  }
  // Runs and Jobs also need an agent client to reach agents; both share `deps.counts`.
  if (deps.config && deps.scheduler && deps.agent_client) {
    c->Runs = std::make_shared<ScanRuns>(ScanRunsDeps{.registry = deps.agents,
                                                      .schedules = deps.agents,
                                                      .history = deps.agents,
                                                      .volumes = deps.volumes,
                                                      .config = deps.config,
                                                      .agent_client = deps.agent_client,
                                                      .scheduler = deps.scheduler,
                                                      .counts = deps.counts});
    c->Jobs = std::make_shared<JobManager>(JobManagerDeps{.registry = deps.agents,
                                                          .history = deps.agents,
                                                          .volumes = deps.volumes,
                                                          .agent_client = deps.agent_client,
                                                          .producer = deps.producer,
                                                          .now = deps.now,
                                                          .call_threads = deps.agent_call_threads,
                                                          .gate = deps.job_gate,
                                                          .counts = deps.counts});
  }
  return c;
}

}  // namespace collector
