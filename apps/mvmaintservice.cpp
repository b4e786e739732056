// Maintenance service: one maintenance run, then the worker ends.
#include "apps/mvservicebodies.h"
#include "apps/mvservice.h"
#include "platform/debug_output.h"

void MaintServiceBody(MvService* service) {
  mvplat::DebugOutput("---- Maintenance Started -----\n");
  service->FinishWorker();
}
