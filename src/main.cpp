// The collector's entry: wiring only. The settings are read once here; the start-up steps and
// their order live in service/collector.h and service/lifecycle.h.
#include "service/collector.h"
#include "service/lifecycle.h"
#include "service/settings.h"

int main() {
  service::PrepareProcess();
  const service::Settings settings = service::ReadSettings(service::ProcessEnvironment());
  service::Startup startup(
      {.debug_address = settings.DebugAddress(), .debug_limits = settings.ServerLimits()});
  service::AddCollectorSteps(startup, settings);
  return startup.Run();
}
