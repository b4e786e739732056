#pragma once
// Where a machine of the machine map stands for the index service, for the operator's views
// (`mvctl status`, `mvmap list`): the reasons the index panel does not print a line for.
#include <array>
#include <cstdint>
#include <string>

#include "store/mvrecords.h"

enum class MvMachineState : int {
  kIndexed = 0,        // indexed less than IndexRefresh seconds ago
  kDue,                // to be indexed at its next turn
  kOffline,            // did not answer the last echo
  kWithoutName,        // no machine name (none answered, none in ValidException.txt), or an unsafe one
  kNotIndexedByFlag,   // ScanFlag 0
  kFtpSiteNotListed,   // ScanFlag 2 without an entry in data/FtpSites.txt
  kCount
};

// "indexed", "due", "offline", "without a name", "not indexed by flag", "FTP site not listed".
const char* MvMachineStateName(MvMachineState state);
// The same as one word for machine-readable output: "indexed", "due", "offline", "no_name",
// "not_indexed_by_flag", "ftp_site_not_listed".
const char* MvMachineStateKey(MvMachineState state);

// The state of a sound record (apps/mvrecordcheck.h) at the time now (seconds since the epoch).
// ftpSiteListed tells whether data/FtpSites.txt lists the record's address; asked only for FTP sites.
template <typename FtpSiteListed>
MvMachineState MvMachineStateOf(const MachineMapRecord& record, int32_t indexRefresh, int32_t now,
                                FtpSiteListed&& ftpSiteListed);

// The state with the site list of dataDirectory.
MvMachineState MvMachineStateIn(const MachineMapRecord& record, int32_t indexRefresh, int32_t now,
                                const char* dataDirectory);

using MvMachineStateCounts = std::array<uint32_t, static_cast<size_t>(MvMachineState::kCount)>;

bool MvMachineNameMissingOrUnsafe(const MachineMapRecord& record);

template <typename FtpSiteListed>
MvMachineState MvMachineStateOf(const MachineMapRecord& record, int32_t indexRefresh, int32_t now,
                                FtpSiteListed&& ftpSiteListed) {
  if (MvMachineNameMissingOrUnsafe(record)) return MvMachineState::kWithoutName;
  if (record.ScanFlag == 0) return MvMachineState::kNotIndexedByFlag;
  if (record.ScanFlag == 2 && !ftpSiteListed(record.IpAddress)) return MvMachineState::kFtpSiteNotListed;
  // As the index service counts: unsigned seconds since the last run's start.
  const uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(record.LastIndexed);
  if (elapsed < static_cast<uint32_t>(indexRefresh)) return MvMachineState::kIndexed;
  if (record.Online == 0) return MvMachineState::kOffline;
  return MvMachineState::kDue;
}
