/*
 * Tests fixed-size records field by field and returns a string literal naming the first problem
 * found, or null. A text field is proved terminated before it is used as a string, so the order of
 * the tests matters.
 */
#include "apps/mvrecordcheck.h"

#include <cstring>

#include "platform/ipv4_text.h"

namespace {
// The search ends at the field's size, so a completely filled field gives false instead of reading
// into the next member.
bool Terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }
}  // namespace

const char* MachineMapRecordProblem(const MachineMapRecord& record) {
  if (!Terminated(record.IpAddress, sizeof record.IpAddress)) return "IpAddress has no terminator in its field";
  uint32_t address = 0;
  if (!mvplat::ParseIpv4DottedQuad(record.IpAddress, &address)) return "IpAddress is not a dotted IPv4 address";
  if (!Terminated(record.HostName, sizeof record.HostName)) return "HostName has no terminator in its field";
  if (!Terminated(record.MachineName, sizeof record.MachineName)) return "MachineName has no terminator in its field";
  return nullptr;
}

const char* SearchMachineRecordProblem(const SearchMachineRecord& record) {
  if (!Terminated(record.IpAddress, sizeof record.IpAddress)) return "IpAddress has no terminator in its field";
  if (!Terminated(record.MachineName, sizeof record.MachineName)) return "MachineName has no terminator in its field";
  if (record.MachineName[0] == '\0') return "MachineName is empty";
  if (!Terminated(record.ExceptionName, sizeof record.ExceptionName))
    return "ExceptionName has no terminator in its field";
  for (int c = 0; c < SC_COUNT; ++c) {
    if ((record.NameStart[c] == NoOffset) != (record.DirStart[c] == NoOffset))
      return "NameStart and DirStart disagree whether a category has files";
    // The test above has settled that DirStart agrees, so NameStart alone decides here. Offsets
    // with a count of 0 still pass.
    if (record.NameStart[c] == NoOffset && record.CategoryFiles[c] != 0)
      return "files counted in a category without records";
  }
  return nullptr;
}
