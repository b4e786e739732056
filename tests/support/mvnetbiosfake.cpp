/*
 * Answers NetBIOS node status requests over UDP from a thread of its own, so that a client can be
 * tested without a real peer. Each request is stored and counted, then given to the current
 * responder, which returns the reply bytes or nothing. The test thread may change the responder at
 * any time, so it and the last request are guarded by mutex_. The kernel picks the port, and
 * ScopedNetBiosPort publishes a port through MV_NETBIOS_PORT for as long as it lives.
 */
#include "mvnetbiosfake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace mvtest {
namespace {

// Network byte order, high byte first: 0x8400 is appended as 0x84, 0x00.
void PutBe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The question name of a request: from offset 12 to its terminating zero label.
std::string QuestionName(const std::string& request) {
  // The header takes 12 bytes; after it each label is a length byte and that many characters. With
  // one 32-character label the terminating zero is at 12 + 1 + 32 = 45, and bytes 12 to 45 are
  // returned.
  size_t pos = 12;
  while (pos < request.size() && request[pos] != 0) pos += 1 + static_cast<uint8_t>(request[pos]);
  if (pos >= request.size()) {
    // Not a readable request: answer with the wildcard name's encoding.
    std::string name(1, '\x20');
    // Each half byte is written as a letter counted from 'A': '*' is 0x2A, so 2 gives 'C' and 10
    // gives 'K'. The 15 zero bytes after it give the 30 'A's, 32 letters in all.
    name += "CK";
    name.append(30, 'A');
    name.push_back('\0');
    return name;
  }
  return request.substr(12, pos + 1 - 12);
}

}  // namespace

uint16_t RequestTransactionId(const std::string& request) {
  if (request.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(request[0]) << 8 | static_cast<uint8_t>(request[1]));
}

std::string BuildNodeStatusReply(const std::string& request, const std::vector<NetBiosNameEntry>& names,
                                 const UnitId& unitId) {
  std::string rdata;
  // The count is a single byte, so a list must not exceed 255 names.
  rdata.push_back(static_cast<char>(names.size()));
  for (const NetBiosNameEntry& entry : names) {
    std::string name = entry.name;
    // A short name is padded with spaces to 15 characters and its type becomes the 16th. A name of
    // 16 or more is taken as it stands, cut to 16, and entry.type is not used.
    if (name.size() < 16) {
      name.resize(15, ' ');
      name.push_back(static_cast<char>(entry.type));
    }
    rdata += name.substr(0, 16);
    PutBe16(rdata, entry.flags);
  }
  std::string statistics(46, '\0');
  for (size_t i = 0; i < unitId.size(); ++i) statistics[i] = static_cast<char>(unitId[i]);
  rdata += statistics;

  std::string reply;
  PutBe16(reply, RequestTransactionId(request));
  PutBe16(reply, 0x8400);  // response, authoritative answer
  PutBe16(reply, 0);       // no questions
  PutBe16(reply, 1);       // one answer
  PutBe16(reply, 0);
  PutBe16(reply, 0);
  reply += QuestionName(request);
  PutBe16(reply, 0x0021);  // NBSTAT
  PutBe16(reply, 0x0001);  // IN
  reply.append(4, '\0');   // TTL
  // The length covers the count, 18 bytes per name and the 46 of statistics: two names give 1 + 36
  // + 46 = 83.
  PutBe16(reply, static_cast<uint16_t>(rdata.size()));
  reply += rdata;
  return reply;
}

NetBiosResponderFake::NetBiosResponderFake(const std::string& address) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("NetBiosResponderFake: socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    close(fd_);
    throw std::runtime_error("NetBiosResponderFake: cannot bind " + address);
  }
  socklen_t len = sizeof local;
  // The bind asked for port 0, so the port the kernel chose has to be read back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

NetBiosResponderFake::~NetBiosResponderFake() {
  stop_.store(true);
  // The thread must be gone before the socket closes, as it may still be using it. It sees stop_
  // within about 20 ms when idle.
  thread_.join();
  close(fd_);
}

void NetBiosResponderFake::AnswerNames(const std::vector<NetBiosNameEntry>& names, const UnitId& unitId) {
  // Captured by value, because the responder runs later on the serving thread, after the arguments
  // may be gone.
  AnswerWith([names, unitId](const std::string& request) -> std::optional<std::string> {
    return BuildNodeStatusReply(request, names, unitId);
  });
}

void NetBiosResponderFake::AnswerWith(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

// Requests are still stored and counted, but get no reply.
void NetBiosResponderFake::Silent() { AnswerWith(nullptr); }

std::string NetBiosResponderFake::LastRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRequest_;
}

void NetBiosResponderFake::Serve() {
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    const std::string request(buffer, static_cast<size_t>(n));
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastRequest_ = request;
      // Copied so that it runs outside the lock: a slow responder does not hold up the test
      // thread, and one that calls LastRequest does not deadlock.
      responder = responder_;
    }
    // Counted after the request is stored and before the reply goes out, so a client that has its
    // reply finds both up to date.
    requests_.fetch_add(1);
    if (!responder) continue;
    if (std::optional<std::string> reply = responder(request))
      (void)sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

ScopedNetBiosPort::ScopedNetBiosPort(uint16_t port) {
  if (const char* old = std::getenv("MV_NETBIOS_PORT")) {
    hadValue_ = true;
    // Copied into a string, since the setenv below may invalidate the pointer from getenv.
    // hadValue_ tells an empty old value from none, so the destructor restores either exactly.
    oldValue_ = old;
  }
  setenv("MV_NETBIOS_PORT", std::to_string(port).c_str(), 1);
}

ScopedNetBiosPort::~ScopedNetBiosPort() {
  if (hadValue_) setenv("MV_NETBIOS_PORT", oldValue_.c_str(), 1);
  else unsetenv("MV_NETBIOS_PORT");
}

}  // namespace mvtest
