#pragma once
// One UDP socket for many NetBIOS node status queries at once: requests go out with sendto, and each
// datagram that comes back is handed to the owner with its sender and transaction id, so that the
// owner matches it to its query. A closed port on the asked machine comes back as a report from the
// error queue (IP_RECVERR) naming the address it was sent to, so it ends that query at once, as a
// connected socket would. A LAN-wide flight needs no descriptor per query this way.
//
// Thread contract: one object is used by one thread at a time.
#include <cstdint>

#include "platform/file_handle.h"
#include "platform/netbios_status.h"

namespace mvplat {

struct NodeStatusDatagram {
  uint32_t from = 0;           // the machine it came from, or (refused) the one it was sent to; network order
  uint16_t transactionId = 0;
  bool refused = false;        // an ICMP error for a request sent to `from`: nobody answers there
  NodeStatusParse parse = NodeStatusParse::Malformed;  // of a datagram, against its own transaction id
  NodeStatus status;           // when parse is Ok
};

class NodeStatusSocket {
 public:
  NodeStatusSocket();
  ~NodeStatusSocket();
  NodeStatusSocket(const NodeStatusSocket&) = delete;
  NodeStatusSocket& operator=(const NodeStatusSocket&) = delete;

  bool IsOpen() const { return fd_.IsOpen(); }
  // For poll() (POLLIN; errors show as POLLERR).
  int Descriptor() const { return fd_.Get(); }
  // One request to address:port (address in network byte order). False when it could not be sent.
  bool Send(uint32_t address, uint16_t port, uint16_t transactionId);
  // The next datagram or error report, without waiting. False when none is queued.
  bool Read(NodeStatusDatagram* datagram);

 private:
  bool ReadError(NodeStatusDatagram* datagram, bool* queued);

  UniqueFd fd_;
};

}  // namespace mvplat
