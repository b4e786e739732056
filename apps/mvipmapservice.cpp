// IP map maintenance service: refreshes the host and NetBIOS names of the machines of the machine
// map, and lets the names of machines that stay unreachable expire.
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr int32_t kFtpSite = 2;

void RefreshOneMachine(MvServiceHost& host, MvService& service, MvNuPinger& pinger, uint32_t index) {
  MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return;
  char address[sizeof record->IpAddress + 1];
  mvplat::CopyField(address, sizeof address, record->IpAddress, sizeof record->IpAddress);

  char found[256];
  if (pinger.ReverseLookup(found, sizeof found, address)) {
    // At most 63 characters, the rest of the field zero.
    mvplat::FillField(record->HostName, sizeof record->HostName - 1, found);
    record->HostName[sizeof record->HostName - 1] = '\0';
  }
  char hostName[sizeof record->HostName + 1];
  mvplat::CopyField(hostName, sizeof hostName, record->HostName, sizeof record->HostName);

  char line[256];
  if (record->ScanFlag == kFtpSite) {
    mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&b&ftp site&0&)\n", address, hostName);
  } else if (pinger.EchoByAddress(address)) {
    record->LastSeen = mvplat::NowSeconds();
    char netbiosName[16];
    const char* name = pinger.NetBiosName(netbiosName, sizeof netbiosName, address) ? netbiosName : "";
    host.StoreMachineName(*record, name);
    mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&b&%s&0&)\n", address, hostName, name);
  } else {
    // Unsigned, so that a LastSeen of 0 counts from 1970 and one in the future (clock set back)
    // gives a huge difference: either way a name expires at once.
    const uint32_t unseen = static_cast<uint32_t>(mvplat::NowSeconds()) - static_cast<uint32_t>(record->LastSeen);
    char name[17];
    host.CopyMachineName(*record, name);
    if (unseen > static_cast<uint32_t>(host.NameExpire()) && name[0] != '\0') {
      mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&g&Expiring %s&0&)\n", address, hostName, name);
      host.StoreMachineName(*record, "");
    } else {
      mvplat::FormatInto(line, sizeof line, "%s&b&: &0&%s (&g&Offline&0&)\n", address, hostName);
    }
  }
  service.Print(line);
}

}  // namespace

void IpMapServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvNuPinger pinger;
  MvCycleLoop loop{
      "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n",
      "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n",
      "---- IP Mapper Maint Started -----\n",
      "---- IP Mapper Maint Halted -----\n",
      60,
      false,
      false,
      [&host] { return host.GetMachineMapCount(); },
      [&](uint32_t index) { RefreshOneMachine(host, *service, pinger, index); },
  };
  RunCycleLoop(*service, loop);
}
