// IP map maintenance service: refreshes the host and NetBIOS names of the machines of the machine
// map, and lets the names of machines that stay unreachable expire. The machines' look-ups, echoes
// and NetBIOS requests are in flight together.
#include "apps/mvflightwalk.h"
#include "apps/mvprobelines.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr int kLookupThreads = 8;

// What the work needs of the record as it enters.
struct IpMapJob {
  bool present;  // the record was there as it entered
  char address[sizeof MachineMapRecord::IpAddress + 1];
  bool ftpSite;
};

void EnterMachine(MvServiceHost& host, uint32_t index, IpMapJob& job, MvProbeRequest& request) {
  const MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return;  // nothing to probe, nothing to finish
  job.present = true;
  mvplat::CopyField(job.address, sizeof job.address, record->IpAddress, sizeof record->IpAddress);
  job.ftpSite = ScanFlagOf(record->ScanFlag) == MvScanFlag::kFtpSite;
  mvplat::CopyField(request.address, sizeof request.address, job.address, sizeof job.address);
  request.reverse = true;
  // An FTP site is never echoed and keeps its name.
  request.echo = !job.ftpSite;
  request.netbiosWhenAnswered = !job.ftpSite;
}

void FinishMachine(MvServiceHost& host, MvService& service, uint32_t index, const IpMapJob& job,
                   const MvProbeAnswer& answer) {
  MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr || !job.present) return;
  const char* address = job.address;
  if (answer.hostFound) {
    // At most 63 characters, the rest of the field zero.
    mvplat::FillField(record->HostName, sizeof record->HostName - 1, answer.hostName);
    record->HostName[sizeof record->HostName - 1] = '\0';
  }
  char hostField[sizeof record->HostName + 1];
  mvplat::CopyField(hostField, sizeof hostField, record->HostName, sizeof record->HostName);
  // Both names came from the network (a DNS answer, a NetBIOS reply): control characters as \xNN, ampersands doubled.
  const std::string shownHost = mvplat::EscapeForMarkup(hostField);
  const char* hostName = shownHost.c_str();

  char line[512];
  if (job.ftpSite) {
    mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&b&ftp site&0&)\n", address, hostName);
  } else if (answer.answered) {
    record->LastSeen = mvplat::NowSeconds();
    const char* name = answer.netbiosAnswered ? answer.netbiosName : "";
    host.StoreMachineName(*record, name);
    mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&b&%s&0&)\n", address, hostName,
                       mvplat::EscapeForMarkup(name).c_str());
  } else {
    // Unsigned, so that a LastSeen of 0 counts from 1970 and one in the future (clock set back)
    // gives a huge difference: either way a name expires at once.
    const uint32_t unseen = static_cast<uint32_t>(mvplat::NowSeconds()) - static_cast<uint32_t>(record->LastSeen);
    char name[17];
    host.CopyMachineName(*record, name);
    if (unseen > static_cast<uint32_t>(host.NameExpire()) && name[0] != '\0') {
      mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&g&Expiring %s&0&)\n", address, hostName,
                         mvplat::EscapeForMarkup(name).c_str());
      host.StoreMachineName(*record, "");
    } else {
      mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&g&Offline&0&)\n", address, hostName);
    }
  }
  service.Print(line);
  host.NoteIpMapRecordDone(index);
}

}  // namespace

void IpMapServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvProbeFlight flight(kLookupThreads);
  const MvFlightWalk<IpMapJob> walk{
      [&host] { return host.GetMachineMapCount(); },
      [&host](uint32_t i, IpMapJob& job, MvProbeRequest& request) { EnterMachine(host, i, job, request); },
      [&host, service](uint32_t i, const IpMapJob& job, const MvProbeAnswer& answer) {
        FinishMachine(host, *service, i, job, answer);
      },
  };
  MvCycleLoop loop{
      .firstStopLine = "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n",
      .secondStopLine = "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n",
      .debugStartLine = "---- IP Mapper Maint Started -----\n",
      .debugHaltLine = "---- IP Mapper Maint Halted -----\n",
      .pauseSteps = 60,
      .lowestPriority = false,
      .onePastCount = false,
      .recordCount = [&host] { return host.GetMachineMapCount(); },
      .walkCycle = [&] {
        PrintIfNoIcmpSocket(*service, flight);
        host.NoteIpMapCycleBegins();
        if (!WalkCycleInFlight(*service, flight, walk)) return false;
        host.NoteIpMapCycleDone();
        return true;
      },
  };
  RunCycleLoop(*service, loop, host.Timings().pauseStepMs);
}
