// Feeds arbitrary bytes as a server's control-connection stream, through a socket pair, to the
// reply-line reader and the reply folding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "netutils/mvftpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) size = 60000;  // stays within the socket pair's buffer
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  FtpSession s(FtpTimeLimits{100, 100, 100});
  const bool ok = size == 0 || write(fds[1], data, size) == static_cast<ssize_t>(size);
  close(fds[1]);
  // Every reply consumes at least one byte or meets the end, so the loop is bounded by the size.
  for (size_t replies = 0; ok && replies <= size + 1; ++replies) {
    const int result = s.ReadReply(fds[0]);
    if (strnlen(s.reply, sizeof s.reply) == sizeof s.reply) __builtin_trap();
    if (result < -1 || (result > kFtpRefused && result != kFtpFileUnavailable)) __builtin_trap();
    if (s.lastLineLength == 0) break;
    s.replyCode = 0;
  }
  close(fds[0]);
  return 0;
}
