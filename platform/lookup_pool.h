#pragma once
// Reverse look-ups on a small pool of threads, so that many can be outstanding while the owner waits
// on its own sockets: the resolver offers no call that does not block. Results come back through a
// descriptor that is readable while some are ready.
//
// Thread contract: Submit, TakeResults and Forget are called by the owning thread. A look-up that has
// begun cannot be cut short (the resolver's own time limits bound it); Forget drops the queued ones
// and lets the results of the running ones fall away. The destructor waits for running look-ups.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_handle.h"

namespace mvplat {

struct ReverseLookupResult {
  uint64_t ticket = 0;
  bool found = false;
  char name[256] = {};
};

class ReverseLookupPool {
 public:
  explicit ReverseLookupPool(int threads);
  ~ReverseLookupPool();
  ReverseLookupPool(const ReverseLookupPool&) = delete;
  ReverseLookupPool& operator=(const ReverseLookupPool&) = delete;

  // Looks address (network byte order) up as ResolveAddressToName does; ticket names the result.
  void Submit(uint64_t ticket, uint32_t address);
  // For poll(): readable while results are ready.
  int Descriptor() const { return eventFd_.Get(); }
  // Moves every ready result into out (appended).
  void TakeResults(std::vector<ReverseLookupResult>* out);
  // Drops every look-up not yet begun and every result not yet taken; those still running are
  // dropped when they end.
  void Forget();

 private:
  struct Job {
    uint64_t ticket;
    uint32_t address;
    uint64_t generation;
  };
  void Work();

  mvplat::UniqueFd eventFd_;  // closed after the destructor has stopped the threads that use it
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  std::deque<Job> jobs_;
  std::vector<ReverseLookupResult> ready_;
  std::vector<std::thread> threads_;
};

}  // namespace mvplat
