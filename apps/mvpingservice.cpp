// Ping service: marks every machine of the search machine database online or offline, in the
// database itself and in the machine's map record. The machines' echoes are in flight together.
#include "apps/mvflightwalk.h"
#include "apps/mvmachinefields.h"
#include "apps/mvprobelines.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "platform/text.h"

namespace {

// What the line needs, copied from the record as it enters.
struct PingJob {
  bool present;  // the record was there as it entered
  char address[sizeof SearchMachineRecord::IpAddress + 1];
  char name[sizeof SearchMachineRecord::MachineName + 1];
};

void EnterMachine(MvServiceHost& host, uint32_t index, PingJob& job, MvProbeRequest& request) {
  const SearchMachineRecord* record = host.GetSearchMachineRecord(index);
  if (record == nullptr) return;  // nothing to probe, nothing to finish
  job.present = true;
  mvplat::CopyField(job.address, sizeof job.address, record->IpAddress, sizeof record->IpAddress);
  mvplat::CopyField(job.name, sizeof job.name, record->MachineName, sizeof record->MachineName);
  mvplat::CopyField(request.address, sizeof request.address, job.address, sizeof job.address);
  request.echo = true;
}

// No record pointer is kept across the echo: the record is fetched again by its position, and one
// that is gone meanwhile is skipped.
void FinishMachine(MvServiceHost& host, MvService& service, uint32_t index, const PingJob& job,
                   const MvProbeAnswer& answer) {
  SearchMachineRecord* record = host.GetSearchMachineRecord(index);
  if (record == nullptr || !job.present) return;
  const bool ok = answer.answered;
  record->Online = ok ? 1 : 0;
  char line[256];
  // The name came from a NetBIOS reply: control characters as \xNN, ampersands doubled.
  mvplat::FormatInto(line, sizeof line, "%s&b&:&0& %s is &0&%s\n", job.address, mvplat::EscapeForMarkup(job.name).c_str(),
                     ok ? "Online" : "&g&Offline");
  // A MapIndex that names no map record leaves the machine map alone.
  if (record->MapIndex >= 0) {
    if (MachineMapRecord* map = host.GetMachineMapRecord(static_cast<uint32_t>(record->MapIndex)))
      StoreMachineOnline(*map, record->Online);  // read meanwhile by the status of mvctl
  }
  service.Print(line);
}

}  // namespace

void PingServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvProbeFlight flight(0);
  const MvFlightWalk<PingJob> walk{
      [&host] { return host.GetSearchMachineCount(); },
      [&host](uint32_t i, PingJob& job, MvProbeRequest& request) { EnterMachine(host, i, job, request); },
      [&host, service](uint32_t i, const PingJob& job, const MvProbeAnswer& answer) {
        FinishMachine(host, *service, i, job, answer);
      },
  };
  MvCycleLoop loop{
      .firstStopLine = "&R&[ * &0&Ping Service Stopped &R& * ]\n",
      .secondStopLine = "&R&[ * &0&Pinger Service Stopped &R& * ]\n",
      .debugStartLine = "---- MoravelPinger Started -----\n",
      .debugHaltLine = "---- MoravelPinger Halted -----\n",
      .pauseSteps = 120,
      .lowestPriority = false,
      .onePastCount = false,
      .recordCount = [&host] { return host.GetSearchMachineCount(); },
      .walkCycle = [&] {
        PrintIfNoIcmpSocket(*service, flight);
        return WalkCycleInFlight(*service, flight, walk);
      },
  };
  RunCycleLoop(*service, loop, host.Timings().pauseStepMs);
}
