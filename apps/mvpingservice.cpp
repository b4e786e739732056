// Ping service: marks every machine of the search machine database online or offline, in the
// database itself and in the machine's map record.
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "platform/text.h"

namespace {

void PingOneMachine(MvServiceHost& host, MvService& service, MvNuPinger& pinger, uint32_t index) {
  SearchMachineRecord* record = host.GetSearchMachineRecord(index);
  if (record == nullptr) return;
  char address[sizeof record->IpAddress + 1];
  char name[sizeof record->MachineName + 1];
  mvplat::CopyField(address, sizeof address, record->IpAddress, sizeof record->IpAddress);
  mvplat::CopyField(name, sizeof name, record->MachineName, sizeof record->MachineName);

  const bool ok = pinger.EchoByAddress(address);
  record->Online = ok ? 1 : 0;
  char line[256];
  mvplat::FormatInto(line, sizeof line, "%s&b&:&0& %s is &0&%s\n", address, name, ok ? "Online" : "&g&Offline");
  // A MapIndex that names no map record leaves the machine map alone.
  if (record->MapIndex >= 0) {
    if (MachineMapRecord* map = host.GetMachineMapRecord(static_cast<uint32_t>(record->MapIndex)))
      map->Online = record->Online;
  }
  service.Print(line);
}

}  // namespace

void PingServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvNuPinger pinger;
  MvCycleLoop loop{
      "&R&[ * &0&Ping Service Stopped &R& * ]\n",
      "&R&[ * &0&Pinger Service Stopped &R& * ]\n",
      "---- MoravelPinger Started -----\n",
      "---- MoravelPinger Halted -----\n",
      120,
      false,
      false,
      [&host] { return host.GetSearchMachineCount(); },
      [&](uint32_t index) { PingOneMachine(host, *service, pinger, index); },
  };
  RunCycleLoop(*service, loop);
}
