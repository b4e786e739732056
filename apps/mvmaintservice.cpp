// Maintenance service: one maintenance run, then the worker ends. The run's result goes into the
// host's maintenance record (its lines are noted as they are printed).
#include <chrono>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "platform/clock.h"

void MaintServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvMaintenanceRecord& record = host.MaintenanceRecord();
  record.Begin(mvplat::NowSeconds());
  RunMaintenance(service);
  // The databases the run left mapped: what it compiled, when it succeeded.
  const uint32_t machines = host.GetSearchMachineCount();
  uint64_t files = 0;
  for (uint32_t n = 0; n < machines; ++n)
    if (const SearchMachineRecord* machine = host.GetSearchMachineRecord(n))
      for (const int32_t count : machine->CategoryFiles)
        if (count > 0) files += static_cast<uint64_t>(count);
  record.End(mvplat::NowSeconds(), machines, files, MvMaintenanceRecord::Clock::now());
}
