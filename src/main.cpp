// The collector's entry: wiring only. The start-up steps of the other modules are added to
// `startup` in their fixed order (see service/lifecycle.h).
#include "service/lifecycle.h"

int main() {
  service::PrepareProcess();
  service::Startup startup;
  return startup.Run();
}
