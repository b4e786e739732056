// NetBIOS node status replies of arbitrary bytes through the parser, the name trimming and the
// unsafe-name check into an index file path. A trimmed name is at most 15 characters and
// terminated; a name the check lets through names a file directly inside temp/index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netutils/mvindexpath.h"
#include "netutils/mvnupinger/mvprobeparts.h"
#include "platform/netbios_status.h"

namespace {

void CheckName(const uint8_t (&entry)[mvplat::kNetBiosNameBytes]) {
  char name[16];
  std::memset(name, 'x', sizeof name);
  mvprobe::TrimTableName(entry, name);
  const size_t length = strnlen(name, sizeof name);
  if (length > 15) std::abort();
  for (size_t i = length; i < sizeof name; ++i)
    if (name[i] != '\0') std::abort();
  if (UnsafeMachineNameReason(name, sizeof name) != nullptr) return;
  if (length == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strchr(name, '/') != nullptr)
    std::abort();
  char path[512];
  if (!BuildIndexFilePath(path, sizeof path, "/data", name, sizeof name, ".tmd")) std::abort();
  if (std::string(path) != "/data/temp/index/" + std::string(name) + ".tmd") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 16 bytes as a name-table entry of their own, so that every name reaches the trimming.
  uint8_t entry[mvplat::kNetBiosNameBytes] = {};
  if (size > 0) std::memcpy(entry, data, size < sizeof entry ? size : sizeof entry);
  CheckName(entry);
  // The whole input as a datagram; its first two bytes double as the expected transaction id.
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  mvplat::NodeStatus status;
  if (mvplat::ParseNodeStatusReply(data, size, id, &status) == mvplat::NodeStatusParse::Ok) CheckName(status.firstName);
  return 0;
}
