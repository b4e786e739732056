#include "netutils/mvnupinger/mvprobeflight.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "netutils/mvnupinger/mvprobeparts.h"
#include "platform/icmp_echo.h"
#include "platform/lookup_pool.h"
#include "platform/netbios_status.h"
#include "platform/resolver.h"
#include "platform/text.h"

using Clock = std::chrono::steady_clock;

struct MvProbeFlight::Entry {
  explicit Entry(const MvProbeRequest& r) : request(r) {}
  MvProbeRequest request;
  MvProbeAnswer answer;
  bool started = false;
  bool done = false;
  // The echo series.
  bool echoDone = true;
  uint32_t destination = 0;
  int attemptsSent = 0;
  bool outstanding = false;
  uint16_t sequence = 0;
  Clock::time_point echoDeadline{};
  // The reverse look-up and its NetBIOS fall-back.
  bool reverseDone = true;
  bool fallbackWanted = false;
  uint32_t reverseAddress = 0;
  uint64_t ticket = 0;
  // The one NetBIOS request of the record.
  bool netbiosAsked = false;
  bool netbiosDone = false;
  std::unique_ptr<mvplat::NodeStatusQuery> netbios;
};

namespace {

int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

// The flight's state machine; every member runs with the flight's mutex held.
class MvProbeFlightLoop {
 public:
  MvProbeFlightLoop(const MvProbeLimits& limits, uint16_t netbiosPort, mvplat::IcmpEchoSocket* icmp,
                    mvplat::ReverseLookupPool* lookups)
      : limits_(limits), netbiosPort_(netbiosPort), icmp_(icmp), lookups_(lookups) {}

  void SetIcmp(mvplat::IcmpEchoSocket* icmp) { icmp_ = icmp; }

  void Forget() {
    bySequence_.clear();
    byTicket_.clear();
    if (lookups_) lookups_->Forget();
  }

  void Start(MvProbeFlight::Entry& e, Clock::time_point now) {
    e.started = true;
    if (e.request.echo && mvprobe::EchoDestination(e.request.address, &e.destination) && limits_.echoAttempts > 0) {
      e.echoDone = false;
      SendAttempt(e, now);
    }
    if (e.request.reverse) {
      e.reverseDone = false;
      e.reverseAddress = mvprobe::ReverseAddress(e.request.address);
      e.ticket = nextTicket_++;
      if (lookups_) {
        byTicket_[e.ticket] = &e;
        lookups_->Submit(e.ticket, e.reverseAddress);
      } else {
        mvplat::ReverseLookupResult result;
        result.found = mvplat::ResolveAddressToName(e.reverseAddress, result.name, sizeof result.name);
        OnLookup(e, result, now);
      }
    }
  }

  // Timers that ran out: the next echo attempt or the end of the series; the next NetBIOS attempt.
  void OnTime(MvProbeFlight::Entry& e, Clock::time_point now) {
    if (e.outstanding && now >= e.echoDeadline) {
      bySequence_.erase(e.sequence);
      e.outstanding = false;
      if (e.attemptsSent < limits_.echoAttempts) SendAttempt(e, now);
      else e.echoDone = true;
    }
    if (e.netbios && now >= e.netbios->Deadline()) AdvanceNetBios(e, now);
  }

  void AdvanceNetBios(MvProbeFlight::Entry& e, Clock::time_point now) {
    e.netbios->Advance(now);
    if (!e.netbios->Finished()) return;
    e.netbiosDone = true;
    if (e.netbios->Answered()) {
      e.answer.netbiosAnswered = true;
      mvprobe::TrimTableName(e.netbios->Status().firstName, e.answer.netbiosName);
    }
    e.netbios.reset();
    if (e.fallbackWanted && !e.reverseDone) ResolveFallback(e);
  }

  void OnReport(const mvplat::EchoReport& report, Clock::time_point now) {
    const auto it = bySequence_.find(report.sequence);
    if (it == bySequence_.end()) return;
    MvProbeFlight::Entry& e = *it->second;
    if (e.destination != report.destination) return;
    bySequence_.erase(it);
    e.outstanding = false;
    e.echoDone = true;
    if (report.outcome != mvplat::EchoOutcome::Answered) return;
    e.answer.answered = true;
    if (e.request.netbiosWhenAnswered) AskNetBios(e, e.destination, now);
  }

  void OnLookupResult(const mvplat::ReverseLookupResult& result, Clock::time_point now) {
    const auto it = byTicket_.find(result.ticket);
    if (it == byTicket_.end()) return;
    MvProbeFlight::Entry& e = *it->second;
    byTicket_.erase(it);
    OnLookup(e, result, now);
  }

  bool CheckDone(MvProbeFlight::Entry& e) {
    if (e.done || !e.started) return false;
    e.done = e.echoDone && e.reverseDone && (!e.netbiosAsked || e.netbiosDone);
    if (e.done) e.answer.doneAt = Clock::now();
    return e.done;
  }

 private:
  void SendAttempt(MvProbeFlight::Entry& e, Clock::time_point now) {
    if (icmp_ == nullptr || !icmp_->IsOpen()) {
      e.echoDone = true;
      return;
    }
    // With nothing outstanding, what piled up while idle belongs to nobody any more.
    if (bySequence_.empty()) icmp_->DiscardQueued();
    uint16_t sequence = 0;
    if (icmp_->Send(e.destination, &sequence) != mvplat::EchoOutcome::Answered) {
      e.echoDone = true;  // unreachable or refused: the series ends, unanswered
      return;
    }
    ++e.attemptsSent;
    e.outstanding = true;
    e.sequence = sequence;
    e.echoDeadline = now + std::chrono::milliseconds(limits_.echoTimeoutMs < 0 ? 0 : limits_.echoTimeoutMs);
    bySequence_[sequence] = &e;
  }

  void AskNetBios(MvProbeFlight::Entry& e, uint32_t address, Clock::time_point now) {
    if (e.netbiosAsked) return;  // asked once per record; its answer serves both uses
    e.netbiosAsked = true;
    e.netbios = std::make_unique<mvplat::NodeStatusQuery>(
        address, netbiosPort_, mvplat::NodeStatusLimits{limits_.netbiosAttempts, limits_.netbiosTimeoutMs});
    if (e.netbios->Finished()) AdvanceNetBios(e, now);
  }

  void OnLookup(MvProbeFlight::Entry& e, const mvplat::ReverseLookupResult& result, Clock::time_point now) {
    if (result.found) {
      e.answer.hostFound = true;
      mvplat::CopyField(e.answer.hostName, sizeof e.answer.hostName, result.name, sizeof result.name);
      e.reverseDone = true;
      return;
    }
    if (!mvprobe::MayAskNetBios(e.reverseAddress)) {
      e.reverseDone = true;
      return;
    }
    // No DNS name: the machine's NetBIOS name stands in for it.
    e.fallbackWanted = true;
    if (!e.netbiosAsked) AskNetBios(e, e.reverseAddress, now);
    else if (e.netbiosDone) ResolveFallback(e);
  }

  void ResolveFallback(MvProbeFlight::Entry& e) {
    e.reverseDone = true;
    if (!e.answer.netbiosAnswered || e.answer.netbiosName[0] == '\0') return;
    e.answer.hostFound = true;
    mvplat::CopyField(e.answer.hostName, sizeof e.answer.hostName, e.answer.netbiosName, sizeof e.answer.netbiosName);
  }

  const MvProbeLimits limits_;
  const uint16_t netbiosPort_;
  mvplat::IcmpEchoSocket* icmp_;
  mvplat::ReverseLookupPool* lookups_;
  uint64_t nextTicket_ = 1;
  std::unordered_map<uint16_t, MvProbeFlight::Entry*> bySequence_;
  std::unordered_map<uint64_t, MvProbeFlight::Entry*> byTicket_;
};

MvProbeFlight::MvProbeFlight(int lookupThreads)
    : limits_(MvNuPinger::Limits()),
      netbiosPort_(mvplat::NetBiosPortFromEnvironment()),
      icmp_(std::make_unique<mvplat::IcmpEchoSocket>()) {
  if (!icmp_->IsOpen()) mvprobe::ReportNoIcmpSocket(icmp_->DatagramError(), icmp_->RawError());
  if (lookupThreads > 0) lookups_ = std::make_unique<mvplat::ReverseLookupPool>(lookupThreads);
  wakeFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  loop_ = std::make_unique<MvProbeFlightLoop>(limits_, netbiosPort_, icmp_.get(), lookups_.get());
  try {
    thread_ = std::thread(&MvProbeFlight::Run, this);
  } catch (const std::system_error&) {
    // No thread of its own: the owner drives the probes while it waits (TakeOldest).
  }
}

MvProbeFlight::~MvProbeFlight() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  entries_.clear();
  forgotten_.clear();
  loop_.reset();
  lookups_.reset();
}

bool MvProbeFlight::CanEcho() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icmp_->IsOpen();
}

bool MvProbeFlight::ReopenEchoSocket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (icmp_->IsOpen()) return true;
  if (!entries_.empty()) return false;
  auto fresh = std::make_unique<mvplat::IcmpEchoSocket>();
  if (!fresh->IsOpen()) return false;
  icmp_ = std::move(fresh);
  loop_->SetIcmp(icmp_.get());
  return true;
}

void MvProbeFlight::Wake() {
  const uint64_t one = 1;
  (void)!write(wakeFd_.Get(), &one, sizeof one);
}

void MvProbeFlight::Enter(const MvProbeRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::make_unique<Entry>(request));
  }
  Wake();
}

size_t MvProbeFlight::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool MvProbeFlight::TakeOldest(MvProbeAnswer* answer, int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  const auto ready = [this] { return !entries_.empty() && entries_.front()->done; };
  if (thread_.joinable()) {
    if (!finished_.wait_until(lock, deadline, ready)) return false;
  } else {
    while (!ready()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      Turn(lock, MillisecondsUntil(deadline, now));
    }
  }
  if (answer) *answer = entries_.front()->answer;
  entries_.pop_front();
  return true;
}

void MvProbeFlight::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) forgotten_.push_back(std::move(e));
    entries_.clear();
    abandoned_ = true;
  }
  Wake();
}

void MvProbeFlight::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) Turn(lock, -1);
}

// One round: start what entered, let timers run out, wait (without the lock) for the sockets, the
// look-ups or a wake-up, and take what arrived.
void MvProbeFlight::Turn(std::unique_lock<std::mutex>& lock, int maxWaitMs) {
  if (abandoned_) {
    // Sockets of forgotten records are closed here, never while this thread may poll them.
    forgotten_.clear();
    loop_->Forget();
    abandoned_ = false;
  }
  Clock::time_point now = Clock::now();
  bool anyDone = false;
  Clock::time_point next = Clock::time_point::max();
  std::vector<pollfd> fds;
  std::vector<Entry*> queries;
  fds.push_back({wakeFd_.Get(), POLLIN, 0});
  if (icmp_->IsOpen()) fds.push_back({icmp_->Descriptor(), POLLIN, 0});
  if (lookups_) fds.push_back({lookups_->Descriptor(), POLLIN, 0});
  const size_t firstQuery = fds.size();
  for (auto& e : entries_) {
    if (!e->started) loop_->Start(*e, now);
    loop_->OnTime(*e, now);
    anyDone |= loop_->CheckDone(*e);
    if (e->outstanding && e->echoDeadline < next) next = e->echoDeadline;
    if (e->netbios) {
      if (e->netbios->Deadline() < next) next = e->netbios->Deadline();
      fds.push_back({e->netbios->Descriptor(), POLLIN, 0});
      queries.push_back(e.get());
    }
  }
  if (anyDone) finished_.notify_all();

  int timeout = next == Clock::time_point::max() ? -1 : MillisecondsUntil(next, now);
  if (maxWaitMs >= 0 && (timeout < 0 || timeout > maxWaitMs)) timeout = maxWaitMs;
  lock.unlock();
  int ready = poll(fds.data(), fds.size(), timeout);
  lock.lock();
  if (ready < 0) ready = 0;  // EINTR: the next round looks again
  uint64_t wakes = 0;
  if (fds[0].revents & POLLIN) (void)!read(wakeFd_.Get(), &wakes, sizeof wakes);
  if (abandoned_ || stopping_ || ready == 0) return;

  now = Clock::now();
  size_t i = 1;
  if (icmp_->IsOpen() && i < firstQuery && fds[i].fd == icmp_->Descriptor()) {
    if (fds[i].revents) {
      mvplat::EchoReport report;
      while (icmp_->ReadReport(&report)) loop_->OnReport(report, now);
    }
    ++i;
  }
  if (lookups_ && i < firstQuery) {
    if (fds[i].revents) {
      std::vector<mvplat::ReverseLookupResult> results;
      lookups_->TakeResults(&results);
      for (const auto& r : results) loop_->OnLookupResult(r, now);
    }
  }
  for (size_t q = 0; q < queries.size(); ++q) {
    Entry& e = *queries[q];
    if (e.netbios && fds[firstQuery + q].revents) loop_->AdvanceNetBios(e, now);
  }
  anyDone = false;
  for (auto& e : entries_) anyDone |= loop_->CheckDone(*e);
  if (anyDone) finished_.notify_all();
}
