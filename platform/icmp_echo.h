#pragma once
// ICMP echo over Linux sockets: an ICMP datagram socket ("ping socket"), or a raw ICMP socket when the
// datagram kind is not allowed. One object is one open socket; replies are matched by identifier and
// sequence, so several objects (threads) may echo at the same time.
#include <cstdint>

namespace mvplat {

enum class EchoOutcome {
  Answered,     // an echo reply from the destination arrived within the time limit
  TimedOut,     // nothing matching arrived within the time limit
  Unreachable,  // the network or an ICMP error said the destination cannot be reached
  Failed,       // the request could not be sent (no socket, refused by the kernel)
};

class IcmpEchoSocket {
 public:
  IcmpEchoSocket();
  ~IcmpEchoSocket();
  IcmpEchoSocket(const IcmpEchoSocket&) = delete;
  IcmpEchoSocket& operator=(const IcmpEchoSocket&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  bool IsRaw() const { return raw_; }
  // errno of the failed open of the datagram socket and of the raw socket (0 when open).
  int DatagramError() const { return datagramError_; }
  int RawError() const { return rawError_; }

  // One request with no payload, time-to-live ttl, then a wait of up to timeoutMs for its reply.
  // destination is an IPv4 address in network byte order.
  EchoOutcome Echo(uint32_t destination, int timeoutMs, int ttl = 255);

 private:
  void DiscardQueued();

  int fd_ = -1;
  bool raw_ = false;
  int datagramError_ = 0;
  int rawError_ = 0;
  uint16_t identifier_ = 0;
  uint16_t sequence_ = 0;
};

}  // namespace mvplat
