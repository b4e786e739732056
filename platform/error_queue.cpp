/*
 * Steps through control messages by offset and copies out the next IP_RECVERR report, so that
 * repeated calls with the same offset variable visit each report once.
 */
#include "platform/error_queue.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace mvplat {

bool NextExtendedError(const void* control, size_t length, size_t* offset, sock_extended_err* error) {
  if (control == nullptr || offset == nullptr || error == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(control);
  // Copied out, as control bytes need not be aligned for a cmsghdr.
  while (*offset < length && length - *offset >= sizeof(cmsghdr)) {
    cmsghdr header;
    std::memcpy(&header, bytes + *offset, sizeof header);
    // A length below the header's size could leave the step at 0 and the loop without an end.
    if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > length - *offset) return false;
    const size_t at = *offset;
    // The last message may come without its padding, so the step is capped at the bytes left.
    const size_t step = CMSG_ALIGN(header.cmsg_len);
    *offset = step < length - at ? at + step : length;
    if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_RECVERR &&
        header.cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      std::memcpy(error, bytes + at + CMSG_LEN(0), sizeof *error);
      return true;
    }
  }
  return false;
}

}  // namespace mvplat
