#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "platform/text.h"

#if defined(__SANITIZE_THREAD__)
#define MV_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MV_THREAD_CHECKER 1
#endif
#endif

namespace mvplat {

namespace {
// The C library keeps its resolver configuration in process-wide tables that it guards with locks of
// its own, which the thread checker cannot see. Under the checker only, look-ups take turns, so that
// it reports what it can judge; everywhere else they run side by side (the look-up pool relies on it).
struct CheckerTurn {
#ifdef MV_THREAD_CHECKER
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> turn{Mutex()};
#endif
};
}  // namespace

bool ResolveAddressToName(uint32_t address, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  char host[NI_MAXHOST];
  [[maybe_unused]] const CheckerTurn turn;
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  CopyField(out, outSize, host, sizeof host);
  return true;
}

bool ResolveNameToAddress(const char* name, uint32_t* address) {
  if (name == nullptr || address == nullptr || name[0] == '\0') return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  [[maybe_unused]] const CheckerTurn turn;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, a->ai_addr, sizeof sa);
      *address = sa.sin_addr.s_addr;
      ok = true;
    }
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace mvplat
