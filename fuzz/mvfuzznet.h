#pragma once
// The network of a fuzz target that talks to itself over loopback: a network namespace of its own
// with only its loopback up, so that its datagrams (and the kernel's answers to them) meet no other
// process. Made once, at start-up; it needs root. False when it cannot be made: the target then
// uses the machine's own loopback, or leaves out what needs the namespace.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mvfuzz {

inline bool IsolateOnLoopback(const char* target) {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "%s: no network namespace of its own (not root?)\n", target);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  if (!up) std::abort();  // a namespace without its loopback would fail every exchange
  return true;
}

}  // namespace mvfuzz
