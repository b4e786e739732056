// Feeds arbitrary datagrams to the node status reply parser. The first two bytes serve as the
// expected transaction id as well, so most inputs reach the record checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/netbios_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  mvplat::NodeStatus status;
  const mvplat::NodeStatusParse result = mvplat::ParseNodeStatusReply(data, size, id, &status);
  if (result == mvplat::NodeStatusParse::Ok) {
    // A name table can never claim more entries than the datagram holds.
    if (status.nameCount < 0 || static_cast<size_t>(status.nameCount) * 18 > size) std::abort();
  }
  return 0;
}
