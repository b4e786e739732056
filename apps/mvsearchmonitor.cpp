// Search monitor: shows the searches that the front end records in the shared slots.
#include <cstring>

#include "apps/mvsearchmonitorline.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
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
  // Both texts came from a web client through the front end: control characters as \xNN, so a
  // request can never break or forge a line.
  if (!mvplat::FormatInto(line, sizeof line, "&b&%s: &0&%s\n", mvplat::EscapeControls(origin).c_str(),
                          mvplat::EscapeControls(request).c_str()))
    line[kSearchMonitorLineSize - 2] = '\n';
}

void SearchMonitorBody(MvService* service) {
  MvServiceHost& host = MvHost();
  const int pollMs = host.Timings().monitorPollMs;
  uint64_t shown = 0;  // lines since the thread started
  char line[kSearchMonitorLineSize];
  while (!service->IsStopRequested()) {
    for (uint32_t n = 0; n < kSlotsPerPass; ++n) {
      SearchMonitorSlot* slot = host.GetSearchMonitorSlot(n);
      // Acquire: the origin and request the front end wrote before it raised the byte are seen.
      if (slot == nullptr || !SlotInUse(*slot)) continue;
      FormatSearchMonitorLine(*slot, line);
      // The slot is freed only once its line is queued for the panel: a line the console refuses
      // (the panel is gone) leaves the slot in use, so the search is not lost unseen.
      if (!service->PrintQueued(line)) break;
      FreeSlot(*slot);
      if (++shown % 1000 == 0) service->Clear();
    }
    mvplat::SleepMs(pollMs);
  }
  service->Print("&R&[ * &0&Search Monitor Halted &R&* ]\n");
  service->FinishWorker();
}
