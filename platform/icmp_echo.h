#pragma once
// ICMP echo over Linux sockets: an ICMP datagram socket ("ping socket"), or a raw ICMP socket when the
// datagram kind is not allowed. One object is one open socket; replies are matched by identifier and
// sequence, so several objects (threads) may echo at the same time, and one object may keep many
// requests outstanding at once (Send, then ReadReport when the descriptor is readable).
//
// Thread contract: one object is used by one thread at a time.
#include <cstddef>
#include <cstdint>

#include "platform/file_handle.h"

namespace mvplat {

enum class EchoOutcome {
  Answered,     // an echo reply from the destination arrived within the time limit
  TimedOut,     // nothing matching arrived within the time limit
  Unreachable,  // the network or an ICMP error said the destination cannot be reached
  Failed,       // the request could not be sent (no socket, refused by the kernel)
};

// What became of one outstanding request: Answered or Unreachable.
struct EchoReport {
  uint32_t destination = 0;  // network byte order
  uint16_t sequence = 0;
  EchoOutcome outcome = EchoOutcome::Answered;
};

// What a datagram read from an ICMP socket is, as pure functions of its bytes (also for fuzzing).
// ClassifyEchoReply: data as received (raw: with its IP header); true for an echo reply that belongs
// to the socket (raw: its identifier), from the sender's address.
bool ClassifyEchoReply(const uint8_t* data, size_t size, bool raw, uint16_t identifier, uint32_t from,
                       EchoReport* report);
// ClassifyEchoError: an error queue report; original is the request as sent, error and fromIcmp the
// extended error's errno and origin, destination the address the kernel names with it (the request's
// destination, also when a router sent the ICMP error). True for a report that our request cannot
// reach its destination.
bool ClassifyEchoError(const uint8_t* original, size_t size, int error, bool fromIcmp, bool raw, uint16_t identifier,
                       uint32_t destination, EchoReport* report);
// ClassifyEchoErrorMessage: one whole message of the error queue as recvmsg filled it in: the payload,
// the control messages (controlLength: msg_controllen) and the address in msg_name (the request's
// destination; nameLength: msg_namelen). True when one of its extended error reports is ours, as
// ClassifyEchoError tells.
bool ClassifyEchoErrorMessage(const uint8_t* original, size_t size, const void* control, size_t controlLength,
                              size_t nameLength, uint32_t destination, bool raw, uint16_t identifier,
                              EchoReport* report);

constexpr size_t kEchoRequestSize = 8;
// The request as Send sends it: an ICMP echo request header with its checksum and no payload.
void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t (&out)[kEchoRequestSize]);

class IcmpEchoSocket {
 public:
  IcmpEchoSocket();
  ~IcmpEchoSocket();
  IcmpEchoSocket(const IcmpEchoSocket&) = delete;
  IcmpEchoSocket& operator=(const IcmpEchoSocket&) = delete;

  bool IsOpen() const { return fd_.IsOpen(); }
  bool IsRaw() const { return raw_; }
  // The identifier its requests carry (for a datagram socket, the one the kernel gave it).
  uint16_t Identifier() const { return identifier_; }
  // errno of the failed open of the datagram socket and of the raw socket (0 when open).
  int DatagramError() const { return datagramError_; }
  int RawError() const { return rawError_; }
  // For poll(): readable when a reply or an error report may be queued (-1 when not open).
  int Descriptor() const { return fd_.Get(); }

  // One request with no payload, time-to-live ttl, then a wait of up to timeoutMs for its reply.
  // destination is an IPv4 address in network byte order.
  EchoOutcome Echo(uint32_t destination, int timeoutMs, int ttl = 255);

  // Sends one request and returns at once: Answered means "sent" (its sequence in *sequence);
  // Unreachable or Failed when the kernel refused it.
  EchoOutcome Send(uint32_t destination, uint16_t* sequence, int ttl = 255);
  // Takes the next reply or error report that belongs to this socket's requests, without waiting.
  // False when nothing of ours is queued any more.
  bool ReadReport(EchoReport* report);
  // Drops what waits in the queues: replies and error reports of earlier requests (or, on a raw
  // socket, of every other ICMP user of the machine). For a socket that has nothing outstanding.
  void DiscardQueued();

 private:
  bool ReadErrorReport(EchoReport* report, bool* queued);
  bool ReadReply(EchoReport* report, bool* queued);

  UniqueFd fd_;
  bool raw_ = false;
  int datagramError_ = 0;
  int rawError_ = 0;
  int ttl_ = -1;
  uint16_t identifier_ = 0;
  uint16_t sequence_ = 0;
};

}  // namespace mvplat
