#pragma once
// NetBIOS node status (adapter status) over UDP: the request for the wildcard name "*", a strict
// parser of the reply, and one query with short retries. The reply is untrusted input: every field
// is checked against the packet's length, and a short or malformed reply is a failure.
#include <cstddef>
#include <cstdint>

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

// Asks address:port (address in network byte order) for its node status.
bool QueryNodeStatus(uint32_t address, uint16_t port, const NodeStatusLimits& limits, NodeStatus* status);

// The port for node status requests: $MV_NETBIOS_PORT when it names a port, else 137.
uint16_t NetBiosPortFromEnvironment();

}  // namespace mvplat
