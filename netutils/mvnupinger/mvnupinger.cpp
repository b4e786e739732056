#include "netutils/mvnupinger/mvnupinger.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "netutils/mvnupinger/mvprobeparts.h"
#include "platform/icmp_echo.h"
#include "platform/ipv4_text.h"
#include "platform/netbios_status.h"
#include "platform/resolver.h"
#include "platform/text.h"

namespace {

std::mutex g_limitsMutex;
MvProbeLimits g_limits;

constexpr size_t kNameBufferSize = 256;
constexpr size_t kCallNameLength = 15;

// The machine a NetBIOS call name stands for: a dotted address as it is, any other name through the
// resolver. Only the first 15 characters of the name are used, as in a call name.
bool CallNameAddress(const char* name, uint32_t* address) {
  char callName[kCallNameLength + 1];
  mvplat::CopyField(callName, sizeof callName, name, kCallNameLength);
  return mvplat::ParseIpv4DottedQuad(callName, address) || mvplat::ResolveNameToAddress(callName, address);
}

}  // namespace

MvNuPinger::MvNuPinger()
    : echo_(std::make_unique<mvplat::IcmpEchoSocket>()),
      limits_(Limits()),
      netbiosPort_(mvplat::NetBiosPortFromEnvironment()) {
  if (!echo_->IsOpen()) mvprobe::ReportNoIcmpSocket(echo_->DatagramError(), echo_->RawError());
}

MvNuPinger::~MvNuPinger() = default;

MvProbeLimits MvNuPinger::Limits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

void MvNuPinger::SetLimits(const MvProbeLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = limits;
}

bool MvNuPinger::CanEcho() const { return echo_->IsOpen(); }

bool MvNuPinger::EchoSeries(unsigned int destination) {
  if (!echo_->IsOpen()) return false;
  for (int attempt = 0; attempt < limits_.echoAttempts; ++attempt) {
    switch (echo_->Echo(destination, limits_.echoTimeoutMs)) {
      case mvplat::EchoOutcome::Answered:
        return true;
      case mvplat::EchoOutcome::TimedOut:
        continue;
      case mvplat::EchoOutcome::Unreachable:
      case mvplat::EchoOutcome::Failed:
        return false;
    }
  }
  return false;
}

bool MvNuPinger::QueryFirstName(unsigned int address, char (&name)[16]) {
  mvplat::NodeStatus status;
  const mvplat::NodeStatusLimits limits{limits_.netbiosAttempts, limits_.netbiosTimeoutMs};
  if (!mvplat::QueryNodeStatus(address, netbiosPort_, limits, &status)) return false;
  mvprobe::TrimTableName(status.firstName, name);
  return true;
}

// The name of the address's host entry: its DNS name or, for a machine without one, its NetBIOS
// name, so that machines of a LAN without reverse DNS are still named.
bool MvNuPinger::HostEntryName(unsigned int address, char* out, size_t outSize) {
  if (mvplat::ResolveAddressToName(address, out, outSize)) return true;
  if (!mvprobe::MayAskNetBios(address)) return false;
  char name[16];
  if (!QueryFirstName(address, name) || name[0] == '\0') return false;
  mvplat::CopyField(out, outSize, name, sizeof name);
  return true;
}

// The echo goes to the address itself: whether the machine has a name has no bearing on whether it
// answers.
bool MvNuPinger::EchoByAddress(const char* address) {
  uint32_t destination = 0;
  if (!mvprobe::EchoDestination(address, &destination)) return false;
  return EchoSeries(destination);
}

bool MvNuPinger::ReverseLookup(char* out, size_t outSize, const char* address) {
  if (out == nullptr || outSize == 0 || address == nullptr) return false;
  char hostName[kNameBufferSize];
  if (!HostEntryName(mvprobe::ReverseAddress(address), hostName, sizeof hostName)) return false;
  mvplat::CopyField(out, outSize, hostName, sizeof hostName);
  return true;
}

bool MvNuPinger::EchoByName(const char* name) {
  if (name == nullptr) return false;
  char buffer[kNameBufferSize];
  // A name that does not fit the buffer is no host name.
  if (!mvplat::CopyField(buffer, sizeof buffer, name, strnlen(name, sizeof buffer))) return false;
  uint32_t destination = 0;
  if (!mvplat::ResolveNameToAddress(buffer, &destination)) return false;
  return EchoSeries(destination);
}

bool MvNuPinger::ForwardLookup(const char* name, char* out, size_t outSize) {
  if (name == nullptr || out == nullptr || outSize < 16) return false;
  char buffer[kNameBufferSize];
  size_t length = 0;
  for (const char* p = name; *p; ++p) {
    if (*p == '\\') continue;  // so that "\\\\SERVER" resolves as SERVER
    if (length + 1 >= sizeof buffer) return false;
    buffer[length++] = *p;
  }
  buffer[length] = '\0';
  uint32_t address = 0;
  char dotted[16];
  if (!mvplat::ResolveNameToAddress(buffer, &address) || !mvplat::FormatIpv4DottedQuad(address, dotted, sizeof dotted))
    return false;
  mvplat::CopyField(out, outSize, dotted, sizeof dotted);
  return true;
}

bool MvNuPinger::NetBiosName(char* out, size_t outSize, const char* name) {
  if (out == nullptr || outSize < 16 || name == nullptr) return false;
  uint32_t address = 0;
  if (!CallNameAddress(name, &address)) return false;
  char tableName[16];
  if (!QueryFirstName(address, tableName)) return false;
  std::memcpy(out, tableName, sizeof tableName);
  return true;
}

bool MvNuPinger::NetBiosAdapterAddress(unsigned char* out, size_t outSize, const char* name) {
  if (name == nullptr || out == nullptr || outSize < 6) return false;
  uint32_t address = 0;
  if (!CallNameAddress(name, &address)) return false;
  mvplat::NodeStatus status;
  const mvplat::NodeStatusLimits limits{limits_.netbiosAttempts, limits_.netbiosTimeoutMs};
  if (!mvplat::QueryNodeStatus(address, netbiosPort_, limits, &status) || !status.hasUnitId) return false;
  std::memcpy(out, status.unitId, sizeof status.unitId);
  return true;
}
