// Search monitor: shows the searches that the front end records in the shared slots.
#include <atomic>
#include <cstring>

#include "apps/mvsearchmonitorline.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {
constexpr uint32_t kSlotsPerPass = 128;  // only the first half of the slots is watched
}  // namespace

void FormatSearchMonitorLine(const SearchMonitorSlot& slot, char (&line)[kSearchMonitorLineSize]) {
  constexpr char kContinued[] = " &g&[cont]";
  char request[sizeof slot.Request + sizeof kContinued] = {};
  const size_t len = mvplat::FieldLength(slot.Request, sizeof slot.Request);
  std::memcpy(request, slot.Request, len);
  for (size_t i = 0; i < len; ++i)
    if (request[i] == '&') request[i] = ' ';
  if (char* cut = std::strstr(request, "e=")) std::memcpy(cut, kContinued, sizeof kContinued);

  char origin[128];
  mvplat::CopyField(origin, sizeof origin, slot.Origin, sizeof slot.Origin);
  if (!mvplat::FormatInto(line, sizeof line, "&b&%s: &0&%s\n", origin, request)) line[kSearchMonitorLineSize - 2] = '\n';
}

void SearchMonitorBody(MvService* service) {
  MvServiceHost& host = MvHost();
  const int pollMs = host.Timings().monitorPollMs;
  uint64_t shown = 0;  // lines since the thread started
  char line[kSearchMonitorLineSize];
  while (!service->IsStopRequested()) {
    for (uint32_t n = 0; n < kSlotsPerPass; ++n) {
      SearchMonitorSlot* slot = host.GetSearchMonitorSlot(n);
      if (slot == nullptr) continue;
      // The in-use byte hands the slot over between the front end and the console (acquire:
      // the texts the front end wrote before raising it are seen; release: they are read before
      // the slot is given back).
      std::atomic_ref<uint8_t> inUse(slot->InUse);
      if (inUse.load(std::memory_order_acquire) == 0) continue;
      FormatSearchMonitorLine(*slot, line);
      service->Print(line);
      inUse.store(0, std::memory_order_release);
      if (++shown % 1000 == 0) service->Clear();
    }
    mvplat::SleepMs(pollMs);
  }
  service->Print("&R&[ * &0&Search Monitor Halted &R&* ]\n");
  service->FinishWorker();
}
