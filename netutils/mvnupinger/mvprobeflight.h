#pragma once
// Probes of many records in flight together: one ICMP socket with many outstanding echo requests
// (matched by identifier and sequence), one UDP socket for every NetBIOS node status query (matched
// by transaction id and address), and reverse look-ups on a small pool of threads, all driven by one
// thread of the object's own. So a flight of thousands of records needs four descriptors.
//
// Records enter at the back and are taken from the front in the order they entered, each with the
// answer that the single probe (MvNuPinger) gives it: the same echo series (attempts and time limit
// of MvNuPinger::Limits()), the same host name (DNS, else the NetBIOS name), the same NetBIOS name.
// The NetBIOS name of an address is asked at most once per record: the answer that the reverse
// look-up's fall-back got is the answer to the NetBIOS request of the same record.
//
// Thread contract: Enter, TakeOldest, DropOldest, Abandon, InFlight, CanEcho and ReopenEchoSocket are
// called by the one owning thread (a service's worker); the object's own thread does the network work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "netutils/mvnupinger/mvnupinger.h"
#include "platform/file_handle.h"

namespace mvplat {
class IcmpEchoSocket;
class NodeStatusSocket;
class ReverseLookupPool;
}  // namespace mvplat
class MvProbeFlightLoop;

// What one record's work asks of the network.
struct MvProbeRequest {
  char address[32] = {};             // the record's address text
  bool echo = false;                 // EchoByAddress
  bool reverse = false;              // ReverseLookup
  bool netbiosWhenAnswered = false;  // NetBiosName of the address, once the echo was answered
};

struct MvProbeAnswer {
  bool answered = false;        // the echo was answered
  bool hostFound = false;       // the reverse look-up found a name
  char hostName[256] = {};
  bool netbiosAnswered = false; // the NetBIOS request was answered (asked only when needed)
  char netbiosName[16] = {};    // its first name, trimmed
  std::chrono::steady_clock::time_point doneAt{};  // when the record's last probe ended
};

class MvProbeFlight {
 public:
  // lookupThreads: threads of the reverse look-up pool (0 when no record asks for a look-up).
  explicit MvProbeFlight(int lookupThreads);
  ~MvProbeFlight();
  MvProbeFlight(const MvProbeFlight&) = delete;
  MvProbeFlight& operator=(const MvProbeFlight&) = delete;

  // True when the ICMP socket is open, so echoes can be sent at all.
  bool CanEcho() const;
  // With nothing in flight: tries again to open an ICMP socket that could not be opened. True when open.
  bool ReopenEchoSocket();

  void Enter(const MvProbeRequest& request);
  // Records entered and not yet taken.
  size_t InFlight() const;
  // Of those, the records whose probes are still running (the others wait to be taken in order).
  size_t Probing() const;
  // Waits at most waitMs for the oldest record's probes to end; then true, with its answer, and the
  // record leaves the flight.
  bool TakeOldest(MvProbeAnswer* answer, int waitMs);
  // The oldest record leaves the flight at once, done or not; its probes are forgotten.
  void DropOldest();
  // Ends every wait in flight at once; every record in flight is forgotten.
  void Abandon();

  struct Entry;

 private:
  void Run();
  void Turn(std::unique_lock<std::mutex>& lock, int maxWaitMs);
  void Wake();

  const MvProbeLimits limits_;
  const uint16_t netbiosPort_;
  mvplat::UniqueFd wakeFd_;  // closed after the destructor has stopped the threads that use it
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool stopping_ = false;
  bool abandoned_ = false;
  std::deque<std::unique_ptr<Entry>> entries_;   // in the order they entered
  std::deque<std::unique_ptr<Entry>> forgotten_; // abandoned, freed by the flight's thread
  size_t probing_ = 0;
  std::unique_ptr<mvplat::IcmpEchoSocket> icmp_;
  std::unique_ptr<mvplat::NodeStatusSocket> netbios_;
  std::unique_ptr<mvplat::ReverseLookupPool> lookups_;
  std::unique_ptr<MvProbeFlightLoop> loop_;
  std::thread thread_;
};
