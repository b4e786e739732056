/*
 * Keeps the machine map in memory as an array of fixed-size records, copied byte for byte from the
 * file and written back the same way. Load hands the file's bytes to Parse, which fills the record
 * array and a list of problems. Blocked sums up that list, but Add, Remove and Save do not consult
 * it, so a caller asks it before making changes. A record's place in the array is its identity:
 * Find returns it, and Save stores it as MapIndex.
 */
#include "tools/common/mvmachinemap.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "apps/mvrecordcheck.h"
#include "platform/ipv4_text.h"
#include "tools/common/mvaddressrange.h"
#include "tools/common/mvtoolcli.h"

namespace mvmap {

const char* ScanFlagName(int32_t flag) {
  // The exact stored form is tested first. A different stored value that ScanFlagOf also reads as
  // kShares leaves the switch and is shown as "normal(other)".
  if (flag == StoredScanFlag(MvScanFlag::kShares)) return "normal";
  switch (ScanFlagOf(flag)) {
    case MvScanFlag::kDoNotIndex: return "no-index";
    case MvScanFlag::kFtpSite: return "ftp";
    case MvScanFlag::kShares: break;
  }
  return "normal(other)";
}

bool MachineMap::Load(const std::string& path, std::string* why) {
  records_.clear();
  problems_.clear();
  std::string bytes;
  bool missing = false;
  // why is filled for a missing file too, so only the return value tells whether loading failed.
  if (!mvtool::ReadWholeFile(path, &bytes, why, &missing)) return missing;  // a missing map is empty
  Parse(bytes);
  return true;
}

void MachineMap::Parse(const std::string& bytes) {
  records_.clear();
  problems_.clear();
  const size_t count = bytes.size() / kMachineMapRecordSize;
  records_.resize(count);
  // Only whole records are copied: 250 bytes give two records, and the 18 bytes left over are
  // reported at offset 232. An empty vector's data() may be null, which memcpy must not get.
  if (count > 0) std::memcpy(records_.data(), bytes.data(), count * kMachineMapRecordSize);
  if (bytes.size() % kMachineMapRecordSize != 0)
    problems_.push_back({count * kMachineMapRecordSize,
                         "a partial record of " + std::to_string(bytes.size() % kMachineMapRecordSize) +
                             " bytes at the end (records are " + std::to_string(kMachineMapRecordSize) + " bytes)",
                         true});
  std::map<std::string, size_t> seen;
  for (size_t n = 0; n < count; ++n) {
    const MachineMapRecord& r = records_[n];
    const uint64_t offset = n * kMachineMapRecordSize;
    if (const char* problem = MachineMapRecordProblem(r)) {
      problems_.push_back({offset, "record " + std::to_string(n) + ": " + problem, true});
      // An unsound record stays in records_, so positions still match the file, but its address is
      // not entered in seen.
      continue;
    }
    if (r.MapIndex != static_cast<int32_t>(n))
      problems_.push_back({offset + offsetof(MachineMapRecord, MapIndex),
                           "record " + std::to_string(n) + ": MapIndex is " + std::to_string(r.MapIndex) +
                               ", not its position",
                           false});
    // emplace keeps the first entry, so if records 2, 5 and 7 share an address, both 5 and 7 are
    // reported against 2.
    const auto [it, fresh] = seen.emplace(r.IpAddress, n);
    if (!fresh)
      problems_.push_back({offset, "record " + std::to_string(n) + ": " + r.IpAddress +
                                       " is listed already in record " + std::to_string(it->second),
                           false});
  }
}

bool MachineMap::Blocked() const {
  return std::any_of(problems_.begin(), problems_.end(), [](const MapProblem& p) { return p.blocking; });
}

// Compares dotted texts from the front, so the first of several duplicates is returned.
int MachineMap::Find(uint32_t address) const {
  const std::string text = AddressText(address);
  for (size_t n = 0; n < records_.size(); ++n)
    if (text == records_[n].IpAddress) return static_cast<int>(n);
  return -1;
}

void MachineMap::Add(uint32_t address, int32_t scanFlag) {
  MachineMapRecord r;
  // The zeroed record also ends the address: the copy below brings no terminator of its own.
  std::memset(&r, 0, sizeof r);
  const std::string text = AddressText(address);
  std::memcpy(r.IpAddress, text.data(), text.size());
  r.ScanFlag = scanFlag;
  records_.push_back(r);
}

bool MachineMap::Save(const std::string& path, std::string* why) {
  // Positions shift after Remove: with record 1 of three gone, the old record 2 is written as 1.
  // The numbers in memory change even when the write fails.
  for (size_t n = 0; n < records_.size(); ++n) records_[n].MapIndex = static_cast<int32_t>(n);
  return mvtool::ReplaceFile(path, records_.data(), records_.size() * sizeof(MachineMapRecord), why);
}

}  // namespace mvmap
