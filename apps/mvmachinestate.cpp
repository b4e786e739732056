/*
 * Gives each machine state its display text and output key, and judges a record by the header's
 * MvMachineStateOf, to which it supplies the look-up in the FTP site list.
 */
#include "apps/mvmachinestate.h"

#include <cstring>

#include "netutils/mvftpindexer.h"
#include "netutils/mvftpsites.h"
#include "netutils/mvindexpath.h"
#include "platform/text.h"

namespace {
constexpr const char* kNames[] = {"indexed", "due", "offline", "without a name", "not indexed by flag",
                                  "FTP site not listed"};
constexpr const char* kKeys[] = {"indexed", "due", "offline", "no_name", "not_indexed_by_flag", "ftp_site_not_listed"};
// The array sizes come from their texts, so a state added without one stops the build; a text in
// the wrong position does not.
static_assert(std::size(kNames) == static_cast<size_t>(MvMachineState::kCount));
static_assert(std::size(kKeys) == static_cast<size_t>(MvMachineState::kCount));
}  // namespace

const char* MvMachineStateName(MvMachineState state) { return kNames[static_cast<int>(state)]; }
const char* MvMachineStateKey(MvMachineState state) { return kKeys[static_cast<int>(state)]; }

bool MvMachineNameMissingOrUnsafe(const MachineMapRecord& record) {
  // The extra byte leaves room for the terminator when a name fills the whole field.
  char name[sizeof record.MachineName + 1];
  mvplat::CopyField(name, sizeof name, record.MachineName, sizeof record.MachineName);
  return name[0] == '\0' || UnsafeMachineNameReason(name, sizeof record.MachineName) != nullptr;
}

MvMachineState MvMachineStateIn(const MachineMapRecord& record, int32_t indexRefresh, int32_t now,
                                const char* dataDirectory) {
  // Only whether the address is listed counts here; the login, host and port found with it are
  // dropped.
  return MvMachineStateOf(record, indexRefresh, now, [dataDirectory](const char* ipAddress) {
    char address[sizeof MachineMapRecord::IpAddress + 1];
    mvplat::CopyField(address, sizeof address, ipAddress, sizeof MachineMapRecord::IpAddress);
    char user[kFtpSiteFieldSize], password[kFtpSiteFieldSize], host[kFtpSiteFieldSize];
    int port = 0;
    return FindFtpSite(dataDirectory, address, user, password, host, &port);
  });
}
