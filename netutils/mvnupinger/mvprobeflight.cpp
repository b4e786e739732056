/*
 * Runs the echo series, reverse look-ups and NetBIOS queries of many records at once around a
 * single poll. Enter queues a record and wakes the loop; Turn starts it, runs its timers and leads
 * each arriving answer back to it through maps keyed by sequence, ticket or transaction id. A
 * record is done when its parts have ended, yet TakeOldest hands records out in order of entry.
 * One mutex guards the records and the loop, and Turn lets go of it while it polls. Without a
 * thread of its own, the flight advances inside TakeOldest.
 */
#include "netutils/mvnupinger/mvprobeflight.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "netutils/mvnupinger/mvprobeparts.h"
#include "platform/icmp_echo.h"
#include "platform/lookup_pool.h"
#include "platform/netbios_socket.h"
#include "platform/netbios_status.h"
#include "platform/resolver.h"
#include "platform/text.h"

using Clock = std::chrono::steady_clock;

// The state of one record. echoDone and reverseDone begin true, so a part that was not requested
// counts as ended; Start clears the flag of a part it sets going.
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
  // True while a request waits for its reply; sequence and echoDeadline have a meaning only then.
  bool outstanding = false;
  uint16_t sequence = 0;
  Clock::time_point echoDeadline{};
  // The reverse look-up and its NetBIOS fall-back.
  bool reverseDone = true;
  // Set when the look-up gave no name: the reverse part then stays open until the NetBIOS query
  // ends.
  bool fallbackWanted = false;
  uint32_t reverseAddress = 0;
  uint64_t ticket = 0;
  // The one NetBIOS query of the record, over the flight's shared socket.
  bool netbiosAsked = false;
  bool netbiosDone = false;
  bool netbiosRunning = false;
  uint32_t netbiosAddress = 0;
  int netbiosAttemptsSent = 0;
  uint16_t transactionId = 0;
  Clock::time_point netbiosDeadline{};
};

namespace {

int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  // The cast cuts off fractions, so one is added: 2.4 ms left gives 3. Rounding down would wake
  // poll before the deadline and spin on zero timeouts. Waits above a minute are cut to 60000,
  // which costs just an extra round.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

// The flight's state machine; every member runs with the flight's mutex held.
class MvProbeFlightLoop {
 public:
  MvProbeFlightLoop(const MvProbeLimits& limits, uint16_t netbiosPort, mvplat::IcmpEchoSocket* icmp,
                    mvplat::ReverseLookupPool* lookups, mvplat::NodeStatusSocket* netbios)
      : limits_(limits), netbiosPort_(netbiosPort), icmp_(icmp), lookups_(lookups), netbios_(netbios) {
    uint16_t seed = 0;
    // A random start makes it unlikely that an answer meant for another flight carries an id in
    // use here. If no random bytes are ready, the count starts at 1.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed) nextTransaction_ = seed;
  }

  // The loop keeps a plain pointer, so it must be told whenever the flight replaces its socket.
  void SetIcmp(mvplat::IcmpEchoSocket* icmp) { icmp_ = icmp; }

  // One record leaves: no report, look-up result or NetBIOS answer reaches it any more.
  void ForgetEntry(MvProbeFlight::Entry& e) {
    // The maps hold plain pointers to entries, so this must run before the entry is destroyed. For
    // a record not yet started there is nothing to erase.
    if (e.outstanding) EraseSequence(e);
    e.outstanding = false;
    if (!e.reverseDone) byTicket_.erase(e.ticket);
    if (e.netbiosRunning) byTransaction_.erase(e.transactionId);
    e.netbiosRunning = false;
  }

  void Forget() {
    bySequence_.clear();
    byTicket_.clear();
    byTransaction_.clear();
    if (lookups_) lookups_->Forget();
  }

  void Start(MvProbeFlight::Entry& e, Clock::time_point now) {
    e.started = true;
    // If the address gives no destination or no attempts are allowed, echoDone stays true and the
    // echo part ends unanswered.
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
        // Without a pool the name is resolved right here, which holds up the whole round, and the
        // mutex with it, until the resolver returns.
        mvplat::ReverseLookupResult result;
        result.found = mvplat::ResolveAddressToName(e.reverseAddress, result.name, sizeof result.name);
        OnLookup(e, result, now);
      }
    }
  }

  // Timers that ran out: the next echo attempt or the end of the series; the next NetBIOS attempt.
  void OnTime(MvProbeFlight::Entry& e, Clock::time_point now) {
    // The old sequence is erased before the next attempt, so a late reply to an earlier request is
    // dropped. With 4 attempts of 5000 ms, a silent machine ends its series after about 20
    // seconds.
    if (e.outstanding && now >= e.echoDeadline) {
      EraseSequence(e);
      e.outstanding = false;
      if (e.attemptsSent < limits_.echoAttempts) SendAttempt(e, now);
      else e.echoDone = true;
    }
    if (e.netbiosRunning && now >= e.netbiosDeadline) SendNetBiosAttempt(e, now);
  }

  // A datagram or error report of the shared NetBIOS socket: it ends the query it belongs to (the
  // same transaction id, from the asked address); anything else is dropped.
  void OnNetBios(const mvplat::NodeStatusDatagram& d) {
    const auto it = byTransaction_.find(d.transactionId);
    if (it == byTransaction_.end()) return;
    MvProbeFlight::Entry& e = *it->second;
    if (e.netbiosAddress != d.from) return;
    // A refusal or an unreadable answer ends the query too, without using the attempts that are
    // left; netbiosAnswered then stays false.
    const bool answered = !d.refused && d.parse == mvplat::NodeStatusParse::Ok;
    if (answered) {
      e.answer.netbiosAnswered = true;
      mvprobe::TrimTableName(d.status.firstName, e.answer.netbiosName);
    }
    EndNetBios(e);
  }

  void OnReport(const mvplat::EchoReport& report, Clock::time_point now) {
    const auto it = bySequence_.find(report.sequence);
    if (it == bySequence_.end()) return;
    MvProbeFlight::Entry& e = *it->second;
    if (e.destination != report.destination) return;
    bySequence_.erase(it);
    e.outstanding = false;
    e.echoDone = true;
    // Any report ends the series, so an unreachable machine is not asked again; only a timeout
    // leads to another attempt.
    if (report.outcome != mvplat::EchoOutcome::Answered) return;
    e.answer.answered = true;
    // The echo part is already over here, but netbiosAsked keeps CheckDone from finishing the
    // record until the query ends.
    if (e.request.netbiosWhenAnswered) AskNetBios(e, e.destination, now);
  }

  void OnLookupResult(const mvplat::ReverseLookupResult& result, Clock::time_point now) {
    const auto it = byTicket_.find(result.ticket);
    // Tickets are not reused, so a result for a record that has left finds no entry and is
    // dropped.
    if (it == byTicket_.end()) return;
    MvProbeFlight::Entry& e = *it->second;
    byTicket_.erase(it);
    OnLookup(e, result, now);
  }

  // Returns true just once per record, on the change to done, so that callers can lower probing_
  // by one for each true.
  bool CheckDone(MvProbeFlight::Entry& e) {
    if (e.done || !e.started) return false;
    e.done = e.echoDone && e.reverseDone && (!e.netbiosAsked || e.netbiosDone);
    if (e.done) e.answer.doneAt = Clock::now();
    return e.done;
  }

  // The earliest time at which a timer of the record runs out.
  static Clock::time_point NextTimer(const MvProbeFlight::Entry& e) {
    // The maximum stands for no running timer; Turn makes an unlimited wait of it.
    Clock::time_point next = Clock::time_point::max();
    if (e.outstanding) next = e.echoDeadline;
    if (e.netbiosRunning && e.netbiosDeadline < next) next = e.netbiosDeadline;
    return next;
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
    // Answered from Send means here that the request went out; the machine's reply comes later,
    // through OnReport.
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

  // Only the record's own: after 65 536 requests a sequence comes round again.
  void EraseSequence(MvProbeFlight::Entry& e) {
    // A newer request may have taken over this sequence in the map. Erasing by key alone would cut
    // that other record off from its reply.
    const auto it = bySequence_.find(e.sequence);
    if (it != bySequence_.end() && it->second == &e) bySequence_.erase(it);
  }

  void AskNetBios(MvProbeFlight::Entry& e, uint32_t address, Clock::time_point now) {
    if (e.netbiosAsked) return;  // asked once per record; its answer serves both uses
    e.netbiosAsked = true;
    // There are 65536 ids and at most 65521 queries can run, so the search below finds a free one.
    // A query that cannot be sent ends at once, unanswered, so that the record can still finish.
    if (netbios_ == nullptr || !netbios_->IsOpen() || byTransaction_.size() > 0xFFF0) {
      EndNetBios(e);
      return;
    }
    while (byTransaction_.count(nextTransaction_) != 0) ++nextTransaction_;
    e.transactionId = nextTransaction_++;
    e.netbiosAddress = address;
    e.netbiosRunning = true;
    byTransaction_[e.transactionId] = &e;
    SendNetBiosAttempt(e, now);
  }

  // Each attempt sends the request once and waits netbiosTimeoutMs for the answer.
  void SendNetBiosAttempt(MvProbeFlight::Entry& e, Clock::time_point now) {
    // The attempts share one transaction id, so a late answer to an earlier one still counts. With
    // 3 attempts of 1000 ms, the fourth call, about 3 seconds after the first, ends the query. A
    // failed send ends it directly.
    if (e.netbiosAttemptsSent >= limits_.netbiosAttempts ||
        !netbios_->Send(e.netbiosAddress, netbiosPort_, e.transactionId)) {
      EndNetBios(e);
      return;
    }
    ++e.netbiosAttemptsSent;
    e.netbiosDeadline = now + std::chrono::milliseconds(limits_.netbiosTimeoutMs < 0 ? 0 : limits_.netbiosTimeoutMs);
  }

  void EndNetBios(MvProbeFlight::Entry& e) {
    // A query that never ran still has transactionId 0, which may belong to another record, hence
    // the test before erasing.
    if (e.netbiosRunning) byTransaction_.erase(e.transactionId);
    e.netbiosRunning = false;
    e.netbiosDone = true;
    if (e.fallbackWanted && !e.reverseDone) ResolveFallback(e);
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
    // Three cases: not asked yet, so ask now; still running, so EndNetBios will finish the reverse
    // part; already ended, so use its result. AskNetBios can end the query before it returns,
    // which is why fallbackWanted is set first.
    if (!e.netbiosAsked) AskNetBios(e, e.reverseAddress, now);
    else if (e.netbiosDone) ResolveFallback(e);
  }

  void ResolveFallback(MvProbeFlight::Entry& e) {
    // Set before the test, so the reverse part ends even when NetBIOS gave no name either.
    e.reverseDone = true;
    if (!e.answer.netbiosAnswered || e.answer.netbiosName[0] == '\0') return;
    e.answer.hostFound = true;
    mvplat::CopyField(e.answer.hostName, sizeof e.answer.hostName, e.answer.netbiosName, sizeof e.answer.netbiosName);
  }

  const MvProbeLimits limits_;
  const uint16_t netbiosPort_;
  mvplat::IcmpEchoSocket* icmp_;
  mvplat::ReverseLookupPool* lookups_;
  mvplat::NodeStatusSocket* netbios_;
  uint64_t nextTicket_ = 1;
  uint16_t nextTransaction_ = 1;
  // The entries belong to the flight; whoever destroys one that is still in progress must first
  // take it out of these maps.
  std::unordered_map<uint16_t, MvProbeFlight::Entry*> bySequence_;
  std::unordered_map<uint64_t, MvProbeFlight::Entry*> byTicket_;
  std::unordered_map<uint16_t, MvProbeFlight::Entry*> byTransaction_;
};

MvProbeFlight::MvProbeFlight(int lookupThreads)
    : limits_(MvNuPinger::Limits()),
      netbiosPort_(mvplat::NetBiosPortFromEnvironment()),
      icmp_(std::make_unique<mvplat::IcmpEchoSocket>()),
      netbios_(std::make_unique<mvplat::NodeStatusSocket>()) {
  if (!icmp_->IsOpen()) mvprobe::ReportNoIcmpSocket(icmp_->DatagramError(), icmp_->RawError());
  if (lookupThreads > 0) lookups_ = std::make_unique<mvplat::ReverseLookupPool>(lookupThreads);
  wakeFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The loop has to exist before the thread starts, because Run uses it straight away.
  loop_ = std::make_unique<MvProbeFlightLoop>(limits_, netbiosPort_, icmp_.get(), lookups_.get(), netbios_.get());
  try {
    thread_ = std::thread(&MvProbeFlight::Run, this);
  } catch (const std::system_error&) {
    // No thread of its own: the owner drives the probes while it waits (TakeOldest).
  }
}

MvProbeFlight::~MvProbeFlight() {
  {
    // The thread may be in a poll without a time limit, so it is told to stop, woken and joined
    // before anything it uses is destroyed.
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
  // Refused while records are in flight, so the socket is not changed under them.
  if (!entries_.empty()) return false;
  auto fresh = std::make_unique<mvplat::IcmpEchoSocket>();
  if (!fresh->IsOpen()) return false;
  icmp_ = std::move(fresh);
  loop_->SetIcmp(icmp_.get());
  return true;
}

void MvProbeFlight::Wake() {
  // The eventfd keeps its count until it is read, so a wake-up written just before the poll begins
  // is not lost.
  const uint64_t one = 1;
  (void)!write(wakeFd_.Get(), &one, sizeof one);
}

void MvProbeFlight::Enter(const MvProbeRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::make_unique<Entry>(request));
    // Counts the records that are not done yet, whereas entries_ also holds finished ones waiting
    // to be taken.
    ++probing_;
  }
  Wake();
}

size_t MvProbeFlight::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t MvProbeFlight::Probing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return probing_;
}

bool MvProbeFlight::TakeOldest(MvProbeAnswer* answer, int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  // Only the front counts: a later record that finishes first waits behind it.
  const auto ready = [this] { return !entries_.empty() && entries_.front()->done; };
  if (thread_.joinable()) {
    if (!finished_.wait_until(lock, deadline, ready)) return false;
  } else {
    while (!ready()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // A round may return early on any event, so the time left is worked out anew before each
      // one.
      Turn(lock, MillisecondsUntil(deadline, now));
    }
  }
  // A null answer discards the result but still removes the record. probing_ needs no change, as
  // it went down when the record became done.
  if (answer) *answer = entries_.front()->answer;
  entries_.pop_front();
  return true;
}

void MvProbeFlight::DropOldest() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return;
  Entry& e = *entries_.front();
  if (!e.done) --probing_;
  // No pointer to a record outlives the lock: it can go at once.
  loop_->ForgetEntry(e);
  entries_.pop_front();
}

void MvProbeFlight::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop's maps still point at these records, so they are set aside rather than destroyed;
    // the next Turn clears the maps and then frees them.
    for (auto& e : entries_) forgotten_.push_back(std::move(e));
    entries_.clear();
    probing_ = 0;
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
    // The maps must be emptied first, because they point into the records that the next line
    // destroys.
    loop_->Forget();
    forgotten_.clear();
    abandoned_ = false;
  }
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto& e : entries_) {
    if (e->done) continue;
    if (!e->started) loop_->Start(*e, now);
    loop_->OnTime(*e, now);
    // A record can finish in its first round, for instance when its echo could not be sent.
    if (loop_->CheckDone(*e)) --probing_;
    else next = std::min(next, MvProbeFlightLoop::NextTimer(*e));
  }
  finished_.notify_all();

  pollfd fds[4];
  nfds_t count = 0;
  fds[count++] = {wakeFd_.Get(), POLLIN, 0};
  // poll passes over a negative descriptor, so an absent source keeps its slot and the indexes
  // below stay fixed.
  const int icmpFd = icmp_->IsOpen() ? icmp_->Descriptor() : -1;
  fds[count++] = {icmpFd, POLLIN, 0};
  fds[count++] = {lookups_ ? lookups_->Descriptor() : -1, POLLIN, 0};
  fds[count++] = {netbios_->IsOpen() ? netbios_->Descriptor() : -1, POLLIN, 0};
  int timeout = next == Clock::time_point::max() ? -1 : MillisecondsUntil(next, now);
  // The caller's limit wins over a later timer or none at all: with 5001 ms to the next timer and
  // a limit of 200, poll waits 200.
  if (maxWaitMs >= 0 && (timeout < 0 || timeout > maxWaitMs)) timeout = maxWaitMs;
  lock.unlock();
  int ready = poll(fds, count, timeout);
  lock.lock();
  if (ready < 0) ready = 0;  // EINTR: the next round looks again
  uint64_t wakes = 0;
  if (fds[0].revents & POLLIN) (void)!read(wakeFd_.Get(), &wakes, sizeof wakes);
  // If Abandon ran during the poll, the maps still lead to the records set aside, so no answer is
  // handed out before the next round has cleared them.
  if (abandoned_ || stopping_ || ready == 0) return;

  // The poll may have taken long; queries started by the answers below must count their deadlines
  // from the present.
  now = Clock::now();
  // The lock was free during the poll, so the socket may have been replaced; events of another
  // descriptor say nothing about it.
  if (fds[1].revents && icmp_->IsOpen() && icmp_->Descriptor() == icmpFd) {
    mvplat::EchoReport report;
    while (icmp_->ReadReport(&report)) loop_->OnReport(report, now);
  }
  if (lookups_ && fds[2].revents) {
    std::vector<mvplat::ReverseLookupResult> results;
    lookups_->TakeResults(&results);
    for (const auto& r : results) loop_->OnLookupResult(r, now);
  }
  if (fds[3].revents) {
    mvplat::NodeStatusDatagram datagram;
    while (netbios_->Read(&datagram)) loop_->OnNetBios(datagram);
  }
  // Answers may have completed records, so they are counted and the waiting owner is told in this
  // same round.
  for (auto& e : entries_) {
    if (!e->done && loop_->CheckDone(*e)) --probing_;
  }
  finished_.notify_all();
}
