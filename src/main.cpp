// The collector's entry: wiring only. The start-up steps and their order live in
// service/collector.h and service/lifecycle.h.
#include "service/collector.h"
#include "service/lifecycle.h"

int main() {
  service::PrepareProcess();
  service::InstallLogLevelSource();
  service::Startup startup;
  service::AddCollectorSteps(startup);
  return startup.Run();
}
