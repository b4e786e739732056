/*
 * Keeps the account of the latest maintenance run and the time its schedule counts from. Begin
 * starts a fresh account, the tap window hands each printed line to NoteLine before the panel gets
 * it, and End settles the result from what was noted. Lines that arrive outside Begin and End are
 * dropped.
 */
#include "apps/mvmaintrecord.h"

#include <cstring>
#include <utility>

#include "apps/mvmarkuptext.h"

namespace {

// Lines of a run that tell why it failed.
bool IsErrorLine(const std::string& text) {
  // The match is case-sensitive and by substring, so rewording a maintenance message can change
  // what is reported as the failure.
  for (const char* mark : {"Couldn't", "couldn't", "could not", "failed", "Maintenance stopped", "cannot", "not be"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  // Only the front loses stars and brackets: "[ * Done * ]\n" becomes "Done * ]".
  size_t start = text.find_first_not_of(" *[]");
  return start == std::string::npos ? std::string() : text.substr(start);
}

class TapWindow final : public ConsoleWindow {
 public:
  TapWindow(MvMaintenanceRecord& record, ConsoleWindowHandle inner) : record_(record), inner_(std::move(inner)) {}
  bool Print(const char* text) override {
    record_.NoteLine(text);
    return inner_ ? inner_->Print(text) : true;
  }
  bool Clear() override { return inner_ ? inner_->Clear() : true; }
  void ReleaseWaiters() override {
    if (inner_) inner_->ReleaseWaiters();
  }

 private:
  MvMaintenanceRecord& record_;
  ConsoleWindowHandle inner_;
};

// Checked before a line is added, so the text can pass this size by one line.
constexpr size_t kFailureTextMax = 1024;

}  // namespace

void MvMaintenanceRecord::ConsoleStarted(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  scheduleBase_ = now;
}

void MvMaintenanceRecord::SetNextStartedBy(const char* who) {
  const std::lock_guard<std::mutex> lock(mutex_);
  nextStartedBy_ = who;
}

void MvMaintenanceRecord::Begin(int64_t now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The run number must outlive the reset on the next line.
  const uint64_t number = last_.number + 1;
  last_ = MvMaintenanceRun{};
  last_.number = number;
  last_.inProgress = true;
  // Taking the name also resets it, so "schedule" holds for one run only.
  last_.startedBy = std::exchange(nextStartedBy_, "request");
  last_.startTime = now;
  lastLine_.clear();
}

void MvMaintenanceRecord::NoteLine(const char* text) {
  const std::string line = Trimmed(MvStripMarkup(text));
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!last_.inProgress || line.empty()) return;
  lastLine_ = line;
  // Success sticks: End then clears any error lines noted before or after it.
  if (line.find("Maintenance completed successfully") != std::string::npos) last_.succeeded = true;
  else if (IsErrorLine(line) && last_.failure.size() < kFailureTextMax)
    last_.failure += (last_.failure.empty() ? "" : " / ") + line;
}

void MvMaintenanceRecord::End(int64_t now, uint32_t machines, uint64_t files, Clock::time_point steadyNow) {
  const std::lock_guard<std::mutex> lock(mutex_);
  last_.inProgress = false;
  last_.endTime = now;
  if (last_.succeeded) {
    last_.failure.clear();
    last_.machines = machines;
    last_.files = files;
  } else if (last_.failure.empty()) {
    last_.failure = lastLine_.empty() ? "the run ended without a result line" : lastLine_;
  }
  // A failed run restarts the interval too, so it is not due again at once.
  scheduleBase_ = steadyNow;
}

MvMaintenanceRun MvMaintenanceRecord::Last() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

int64_t MvMaintenanceRecord::SecondsToScheduledRun(int64_t every, Clock::time_point now) const {
  if (every <= 0) return -1;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto due = scheduleBase_ + std::chrono::seconds(every);
  if (now >= due) return 0;
  // Rounded up, so 0.2 seconds left gives 1 and 0 is kept for a run that is due, as
  // ScheduledRunDue needs.
  return std::chrono::ceil<std::chrono::seconds>(due - now).count();
}

bool MvMaintenanceRecord::ScheduledRunDue(int64_t every, Clock::time_point now) const {
  return SecondsToScheduledRun(every, now) == 0;
}

ConsoleWindowHandle MvTapMaintenanceLines(MvMaintenanceRecord& record, ConsoleWindowHandle inner) {
  return std::make_shared<TapWindow>(record, std::move(inner));
}
