#pragma once
// NetBIOS node status (adapter status) over UDP: the request for the wildcard name "*", a strict
// parser of the reply, and one query with short retries. The reply is untrusted input: every field
// is checked against the packet's length, and a short or malformed reply is a failure.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/file_handle.h"

namespace mvplat {

constexpr size_t kNetBiosNameBytes = 16;   // 15 characters and the name type
constexpr size_t kNodeStatusRequestSize = 50;
constexpr uint16_t kNetBiosDefaultPort = 137;

struct NodeStatus {
  int nameCount = 0;                              // entries of the remote name table
  uint8_t firstName[kNetBiosNameBytes] = {};      // first entry as sent; all zero when the table is empty
  bool hasUnitId = false;                         // the statistics block carried the adapter address
  uint8_t unitId[6] = {};
};

enum class NodeStatusParse {
  Ok,
  NotOurs,    // a well-formed header with another transaction id: a stale or foreign reply
  Malformed,  // too short, inconsistent lengths, or not a positive node status response
};

// Writes the 50-byte request into out (at least kNodeStatusRequestSize bytes).
size_t BuildNodeStatusRequest(uint16_t transactionId, uint8_t* out, size_t outSize);
NodeStatusParse ParseNodeStatusReply(const uint8_t* data, size_t size, uint16_t transactionId, NodeStatus* status);

struct NodeStatusLimits {
  int attempts = 3;
  int attemptTimeoutMs = 1000;
};

// One node status query that runs without blocking, so that many can be outstanding together: the
// owner polls Descriptor() for reading until Deadline() and calls Advance() when it is readable or
// the deadline has passed. Each attempt sends the request once and waits attemptTimeoutMs for the
// answer; a refused or unreachable port ends the query at once.
class NodeStatusQuery {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends the first request (address in network byte order). A query that cannot even be sent is
  // finished at once, unanswered.
  NodeStatusQuery(uint32_t address, uint16_t port, const NodeStatusLimits& limits);
  ~NodeStatusQuery();
  NodeStatusQuery(const NodeStatusQuery&) = delete;
  NodeStatusQuery& operator=(const NodeStatusQuery&) = delete;

  bool Finished() const { return !fd_.IsOpen(); }
  bool Answered() const { return answered_; }
  const NodeStatus& Status() const { return status_; }
  int Descriptor() const { return fd_.Get(); }
  Clock::time_point Deadline() const { return deadline_; }
  // Reads what has arrived and, past the deadline, sends the next attempt or gives up.
  void Advance(Clock::time_point now);

 private:
  void SendAttempt(Clock::time_point now);
  void Finish();

  UniqueFd fd_;
  NodeStatusLimits limits_;
  int attemptsSent_ = 0;
  uint16_t transactionId_ = 0;
  bool answered_ = false;
  NodeStatus status_;
  Clock::time_point deadline_{};
};

// Asks address:port (address in network byte order) for its node status.
bool QueryNodeStatus(uint32_t address, uint16_t port, const NodeStatusLimits& limits, NodeStatus* status);

// The port for node status requests: $MV_NETBIOS_PORT when it names a port, else 137.
uint16_t NetBiosPortFromEnvironment();

}  // namespace mvplat
