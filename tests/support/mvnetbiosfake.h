#pragma once
// A NetBIOS name service stand-in for tests: a UDP socket of its own on a loopback address and a free
// port, answering node status requests on its own thread. Point the probes at it with
// ScopedNetBiosPort (MV_NETBIOS_PORT); the probe reads the port when it is constructed.
//
//   mvtest::NetBiosResponderFake fake;             // 127.0.0.1, free port
//   fake.AnswerNames({{"WORKSTATION7"}});          // what a real stack would send
//   mvtest::ScopedNetBiosPort port(fake.Port());
//   MvNuPinger probe;                              // NetBiosName(out, 16, "127.0.0.1") == "WORKSTATION7"
//
// Replies for faults a real stack will not show are scripted with AnswerWith.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

struct NetBiosNameEntry {
  std::string name;      // up to 15 characters, padded with blanks; 16 bytes are sent as they are
  uint8_t type = 0x00;   // name type (0x00 workstation, 0x20 server, ...)
  uint16_t flags = 0x0400;  // active, unique
};

using UnitId = std::array<uint8_t, 6>;
constexpr UnitId kFakeUnitId = {0x02, 0x00, 0x4D, 0x56, 0x35, 0x01};

// The node status response an ordinary NetBIOS stack sends to the request: same transaction id,
// the request's question name, the name table and a 46-byte statistics block starting with unitId.
std::string BuildNodeStatusReply(const std::string& request, const std::vector<NetBiosNameEntry>& names,
                                 const UnitId& unitId = kFakeUnitId);
// The transaction id of a request (0 when it is too short to carry one).
uint16_t RequestTransactionId(const std::string& request);

class NetBiosResponderFake {
 public:
  // Returns the datagram to send back for a request; nullopt sends nothing.
  using Responder = std::function<std::optional<std::string>(const std::string& request)>;

  explicit NetBiosResponderFake(const std::string& address = "127.0.0.1");
  ~NetBiosResponderFake();
  NetBiosResponderFake(const NetBiosResponderFake&) = delete;
  NetBiosResponderFake& operator=(const NetBiosResponderFake&) = delete;

  uint16_t Port() const { return port_; }
  // Answers every request properly with these names (an empty list: an empty name table).
  void AnswerNames(const std::vector<NetBiosNameEntry>& names, const UnitId& unitId = kFakeUnitId);
  void AnswerWith(Responder responder);
  void Silent();
  int RequestCount() const { return requests_.load(); }
  std::string LastRequest() const;

 private:
  void Serve();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  Responder responder_;
  std::string lastRequest_;
  std::thread thread_;
};

// Sets MV_NETBIOS_PORT while it lives; the previous value (or none) comes back afterwards.
class ScopedNetBiosPort {
 public:
  explicit ScopedNetBiosPort(uint16_t port);
  ~ScopedNetBiosPort();
  ScopedNetBiosPort(const ScopedNetBiosPort&) = delete;
  ScopedNetBiosPort& operator=(const ScopedNetBiosPort&) = delete;

 private:
  bool hadValue_ = false;
  std::string oldValue_;
};

}  // namespace mvtest
