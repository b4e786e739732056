// Search monitor: shows the searches that the front end records in the shared slots.
#include <cstring>

#include "apps/mvsearchmonitorline.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "platform/text.h"
#include "platform/threads.h"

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

bool ShowSearchMonitorSlots(const std::function<SearchMonitorSlot*(uint32_t)>& slotAt, SearchMonitorOutput& output,
                            uint64_t* shown) {
  char line[kSearchMonitorLineSize];
  for (uint32_t n = 0; n < kSearchMonitorWatchedSlots; ++n) {
    SearchMonitorSlot* slot = slotAt(n);
    // Acquire: the origin and request the front end wrote before it raised the byte are seen.
    if (slot == nullptr || !SlotInUse(*slot)) continue;
    FormatSearchMonitorLine(*slot, line);
    // The slot is freed only once its line is queued for the panel.
    if (!output.PrintQueued(line)) return false;
    FreeSlot(*slot);
    if (++*shown % 1000 == 0) output.Clear();
  }
  return true;
}

namespace {
class ServicePanel : public SearchMonitorOutput {
 public:
  explicit ServicePanel(MvService* service) : service_(service) {}
  bool PrintQueued(const char* line) override { return service_->PrintQueued(line); }
  void Clear() override { service_->Clear(); }

 private:
  MvService* service_;
};
}  // namespace

void SearchMonitorBody(MvService* service) {
  MvServiceHost& host = MvHost();
  const int pollMs = host.Timings().monitorPollMs;
  ServicePanel panel(service);
  const auto slotAt = [&host](uint32_t n) { return host.GetSearchMonitorSlot(n); };
  uint64_t shown = 0;  // lines since the thread started
  while (!service->IsStopRequested()) {
    (void)ShowSearchMonitorSlots(slotAt, panel, &shown);
    mvplat::SleepMs(pollMs);
  }
  service->Print("&R&[ * &0&Search Monitor Halted &R&* ]\n");
  service->FinishWorker();
}
