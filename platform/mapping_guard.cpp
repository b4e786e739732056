#include "platform/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <mutex>

namespace mvplat {
namespace {

// A guarded range. Everything the signal handler reads is a lock-free atomic.
struct GuardSlot {
  enum : int { kFree = 0, kBusy = 1, kGuarded = 2 };
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> size{0};
  std::atomic<int> fd{-1};
  std::atomic<size_t> valid{0};
  std::atomic<bool> shrunk{false};
};

// The host maps at most 30 files at once (and keeps one retired machine map); tests and front
// ends in the same process add a few.
constexpr int kGuardSlots = 128;
GuardSlot g_slots[kGuardSlots];
std::atomic<bool> g_anyShrunk{false};
std::atomic<size_t> g_pageSize{4096};
struct sigaction g_previous {};
std::once_flag g_installed;

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Maps zero pages over the part of the slot's range that lost its file. Async-signal-safe.
bool MendShrunkRange(GuardSlot& slot, uintptr_t faultAddress) {
  const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
  const size_t size = slot.size.load(std::memory_order_acquire);
  const size_t page = g_pageSize.load(std::memory_order_relaxed);
  struct stat st {};
  size_t fileSize = 0;
  if (fstat(slot.fd.load(std::memory_order_acquire), &st) == 0 && st.st_size > 0)
    fileSize = static_cast<size_t>(st.st_size);
  // From the page after the file's new end; never above the page that faulted (the file may have
  // grown again between the fault and the look at its size).
  size_t from = std::min((fileSize + page - 1) / page * page, size);
  from = std::min(from, (faultAddress - begin) / page * page);
  void* zeros = mmap(reinterpret_cast<void*>(begin + from), size - from, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (zeros == MAP_FAILED) return false;
  const size_t valid = std::min(fileSize, from);
  size_t seen = slot.valid.load(std::memory_order_relaxed);
  while (valid < seen && !slot.valid.compare_exchange_weak(seen, valid)) {
  }
  slot.shrunk.store(true, std::memory_order_release);
  g_anyShrunk.store(true, std::memory_order_release);
  return true;
}

// A SIGBUS that is none of ours goes where it would have gone without the guard.
void PassOn(int signo, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signo, info, context);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
      g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signo);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  // A fault repeats as the instruction runs again and now ends the process; a sent signal is
  // raised again and delivered once this handler returns.
  if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void OnSigbus(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_slots) {
      if (slot.state.load(std::memory_order_acquire) != GuardSlot::kGuarded) continue;
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (address < begin || address - begin >= slot.size.load(std::memory_order_acquire)) continue;
      if (MendShrunkRange(slot, address)) {
        errno = savedErrno;
        return;
      }
      break;
    }
  }
  errno = savedErrno;
  PassOn(signo, info, context);
}

void InstallHandler() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_pageSize.store(static_cast<size_t>(page));
  struct sigaction action {};
  action.sa_sigaction = &OnSigbus;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(SIGBUS, &action, &g_previous);
}

GuardSlot* FindSlot(const void* view) {
  const auto begin = reinterpret_cast<uintptr_t>(view);
  for (GuardSlot& slot : g_slots)
    if (slot.state.load(std::memory_order_acquire) == GuardSlot::kGuarded &&
        slot.begin.load(std::memory_order_acquire) == begin)
      return &slot;
  return nullptr;
}

}  // namespace

bool GuardMappedRange(void* view, size_t size, int fd) {
  std::call_once(g_installed, InstallHandler);
  for (GuardSlot& slot : g_slots) {
    int expected = GuardSlot::kFree;
    if (!slot.state.compare_exchange_strong(expected, GuardSlot::kBusy)) continue;
    slot.begin.store(reinterpret_cast<uintptr_t>(view));
    slot.size.store(size);
    slot.fd.store(fd);
    slot.valid.store(size);
    slot.shrunk.store(false);
    slot.state.store(GuardSlot::kGuarded, std::memory_order_release);
    return true;
  }
  return false;
}

void UnguardMappedRange(void* view) {
  GuardSlot* slot = FindSlot(view);
  if (slot == nullptr) return;
  int expected = GuardSlot::kGuarded;
  if (!slot->state.compare_exchange_strong(expected, GuardSlot::kBusy)) return;
  slot->begin.store(0);
  slot->size.store(0);
  slot->fd.store(-1);
  slot->state.store(GuardSlot::kFree, std::memory_order_release);
}

bool MappedRangeShrunk(const void* view) {
  if (!g_anyShrunk.load(std::memory_order_acquire)) return false;
  const GuardSlot* slot = FindSlot(view);
  return slot != nullptr && slot->shrunk.load(std::memory_order_acquire);
}

size_t MappedBytesValid(const void* view) {
  const GuardSlot* slot = FindSlot(view);
  return slot != nullptr ? slot->valid.load(std::memory_order_acquire) : SIZE_MAX;
}

bool AnyMappedRangeShrunk() { return g_anyShrunk.load(std::memory_order_acquire); }

}  // namespace mvplat
