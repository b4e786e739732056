// Data connections: the PORT listener and the accept from the server (active mode), EPSV and PASV
// and the connection to the server (passive mode), and the reception of a listing into a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"
#include "platform/file_handle.h"
#include "platform/ipv4_text.h"
#include "platform/text.h"

void FormatPortCommand(char* out, size_t outSize, uint32_t address, uint16_t port) {
  const auto* a = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(out, outSize, "PORT %u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(port >> 8),
                static_cast<unsigned>(port & 0xFF));
}

int FtpSession::OpenDataPort(int control) {
  FtpSocket owner(mvplat::CreateTcpSocket(), &log);
  const int listener = owner.Get();
  if (listener < 0) {
    owner.Release();
    log.Log("socket create error\n");
    return -1;
  }
  const char* failure = nullptr;
  if (!mvplat::BindSocket(listener, mvplat::Ipv4Endpoint{})) failure = "bind error\n";
  else if (!mvplat::LocalEndpoint(listener, &dataAddress)) failure = "getsockname error\n";
  else if (!mvplat::ListenSocket(listener, 1)) failure = "listen error\n";
  if (failure != nullptr) {
    log.Log("%s", failure);
    return -1;
  }
  // Without the control connection's address the command still goes out, announcing 0.0.0.0.
  mvplat::Ipv4Endpoint local;
  if (!mvplat::LocalEndpoint(control, &local)) {
    log.Log("getsockname error\n");
    local.address = 0;
  }
  char port[48];
  FormatPortCommand(port, sizeof port, local.address, dataAddress.port);
  CommandF(control, "%s", port);
  return owner.Release();
}

bool ParseEpsvReply(const char* reply, uint16_t* port) {
  const char* open = std::strchr(reply, '(');
  if (open == nullptr || open[1] == '\0') return false;
  const char d = open[1];
  if (open[2] != d || open[3] != d) return false;
  unsigned long value = 0;
  const char* p = open + 4;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits) value = value * 10 + static_cast<unsigned long>(*p - '0');
  if (digits == 0 || *p != d || value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParsePasvReply(const char* reply, uint32_t* address, uint16_t* port) {
  // The six numbers follow the code; servers differ in what surrounds them.
  const char* p = reply;
  while (*p >= '0' && *p <= '9') ++p;
  while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
  unsigned v[6];
  for (int i = 0; i < 6; ++i) {
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) value = value * 10 + static_cast<unsigned>(*p - '0');
    if (digits == 0 || value > 255) return false;
    v[i] = value;
    if (i < 5) {
      if (*p != ',') return false;
      ++p;
    }
  }
  const uint8_t bytes[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                            static_cast<uint8_t>(v[3])};
  std::memcpy(address, bytes, sizeof bytes);
  *port = static_cast<uint16_t>(v[4] << 8 | v[5]);
  return *port != 0;
}

int FtpSession::OpenPassiveData(int control) {
  mvplat::Ipv4Endpoint server;
  if (!mvplat::PeerEndpoint(control, &server)) {
    log.Log("getpeername error\n");
    return -1;
  }
  mvplat::Ipv4Endpoint data{server.address, 0};
  if (!epsvRefused) {
    CommandF(control, "EPSV");
    if (replyCode == 229) {
      if (!ParseEpsvReply(reply, &data.port)) {
        log.Log("EPSV reply without a port: %s\n", mvplat::EscapeForMarkup(reply).c_str());
        return -1;
      }
    } else {
      epsvRefused = true;
    }
  }
  if (data.port == 0) {
    CommandF(control, "PASV");
    uint32_t named = 0;
    if (replyCode != 227 || !ParsePasvReply(reply, &named, &data.port)) {
      log.Log("PASV refused: %s\n", mvplat::EscapeForMarkup(reply).c_str());
      return -1;
    }
    // The data may come only from the server itself: a reply naming another host would make the
    // console connect wherever the server says (FTP bounce).
    if (named != server.address) {
      char namedText[16];
      char serverText[16];
      (void)mvplat::FormatIpv4DottedQuad(named, namedText, sizeof namedText);
      (void)mvplat::FormatIpv4DottedQuad(server.address, serverText, sizeof serverText);
      log.Log("PASV reply names %s, not the server %s: refused\n", namedText, serverText);
      return -1;
    }
  }
  FtpSocket owner(mvplat::CreateTcpSocket(), &log);
  if (!owner.IsOpen()) {
    owner.Release();
    log.Log("socket create error\n");
    return -1;
  }
  const int connectMs = WalkWaitMs(limits.connectMs);
  if (walkTimeUp || !mvplat::ConnectSocket(owner.Get(), data, connectMs)) {
    log.Log("data connection to port %u failed\n", static_cast<unsigned>(data.port));
    (void)ResetSocket(owner.Release());
    return -1;
  }
  return owner.Release();
}

bool FtpSession::ReceiveToFile(int data, const char* path, const char* secondPath) {
  if (data == -1) return false;
  // Only a regular file takes the listing: a named pipe or a device put in its place would hold the
  // walk or swallow the data.
  mvplat::UniqueFd listing(mvplat::OpenRegularFdToWrite(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!listing.IsOpen()) {
    log.LogLine("failed to open file %s (%u)", path, static_cast<unsigned>(errno));
    log.LogLine("Trying shorting name %s ", secondPath);
    listing.Reset(mvplat::OpenRegularFdToWrite(secondPath, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!listing.IsOpen()) log.LogLine("Still failed to open file %s (%u)", secondPath, static_cast<unsigned>(errno));
  }
  const int file = listing.Get();
  // Besides the wait of each receive, the whole transfer has its time: a peer that trickles its data
  // a byte at a time would otherwise hold the walk for ever.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.transferTotalMs);
  long got;
  bool late = false;
  uint64_t total = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 10) {
      late = true;
      break;
    }
    const int waitMs = WalkWaitMs(left < limits.receiveMs ? static_cast<int>(left) : limits.receiveMs);
    if (walkTimeUp) break;
    got = mvplat::ReceiveSome(data, reply, kFtpReceivePiece, waitMs);
    if (got == mvplat::kSocketTimedOut) {
      if (WalkTimeUpNow()) break;
      got = 0;  // a silent peer ends the data as a closed one
    }
    if (got <= 0) break;
    total += static_cast<uint64_t>(got);
    // An endless listing would fill the disk: past its bound the walk ends.
    if (maxListingBytes != 0 && total > maxListingBytes) {
      listingTooLong = true;
      failed = true;
      break;
    }
    // Write errors go unnoticed, as for the index files: the listing is then simply shorter.
    if (file >= 0) {
      for (long done = 0; done < got;) {
        const ssize_t w = write(file, reply + done, static_cast<size_t>(got - done));
        if (w <= 0) break;
        done += w;
      }
    }
  }
  listing.Reset();
  if (listingTooLong || walkTimeUp) return false;  // the walk names the limit
  if (late || Clock::now() + std::chrono::milliseconds(10) >= deadline) {
    log.Log("data transfer not complete within its time limit, given up\n");
    failed = true;
    return false;
  }
  if (got < 0) {
    log.Log("recv error\n");
    return false;
  }
  return true;
}

namespace {
// Shortens the reply waits of one command to ms (0: leaves them), and puts them back after it.
class NarrowedReplyWait {
 public:
  NarrowedReplyWait(FtpTimeLimits& limits, int ms) : limits_(limits), saved_(limits) {
    if (ms <= 0) return;
    limits_.receiveMs = std::min(limits_.receiveMs, ms);
    limits_.replyTotalMs = std::min(limits_.replyTotalMs, ms);
  }
  ~NarrowedReplyWait() {
    limits_.receiveMs = saved_.receiveMs;
    limits_.replyTotalMs = saved_.replyTotalMs;
  }
  NarrowedReplyWait(const NarrowedReplyWait&) = delete;
  NarrowedReplyWait& operator=(const NarrowedReplyWait&) = delete;

 private:
  FtpTimeLimits& limits_;
  const FtpTimeLimits saved_;
};
}  // namespace

FtpReply FtpSession::Transfer(int control, const char* listCommand, const char* path, const char* secondPath,
                              char type) {
  replyCode = 0;
  transferBroken = false;
  if (control == -1) {
    log.LogLine("no ctrl_skt, ignored");
    return kFtpNoReply;
  }
  CommandF(control, "TYPE %c", type);
  if (passive) {
    dataSocket = FtpSocket(OpenPassiveData(control));
    if (!dataSocket.IsOpen()) return kFtpNoReply;
    if (Command(control, listCommand) != kFtpPreliminary) {
      (void)ResetSocket(dataSocket.Get());
      return kFtpNoReply;
    }
    const bool received = ReceiveToFile(dataSocket.Get(), path, secondPath);
    (void)ResetSocket(dataSocket.Get());
    const FtpReply result = ReadReply(control);
    if (!received || result != kFtpCompleted) transferBroken = true;
    return result;
  }
  // The server may try its connection as soon as it is told the port, and answer PORT only then.
  const bool trial = mode == MvFtpMode::Auto && !activeWorked;
  {
    NarrowedReplyWait narrowed(limits, trial ? limits.activeTrialMs : 0);
    listenSocket = FtpSocket(OpenDataPort(control));
  }
  if (!listenSocket.IsOpen()) return kFtpNoReply;
  // A server that connects at once when told the port says so in its reply to PORT (425 when it
  // cannot, none within the trial while it still tries): in auto mode there is no need to wait for
  // a connection that will not come.
  const bool portAnswerMissed = trial && failed && !walkTimeUp;
  if (mode == MvFtpMode::Auto && !passive && (replyCode == kFtpCodeCannotOpenData || portAnswerMissed)) {
    listenSocket.Close();
    log.Log("accept for receiving error\n");
    dataConnectionMissed = true;
    return kFtpNoReply;
  }
  FtpReply announced;
  {
    NarrowedReplyWait narrowed(limits, trial ? limits.activeTrialMs : 0);
    announced = Command(control, listCommand);
  }
  if (announced != kFtpPreliminary) {
    listenSocket.Close();
    // A server that connects only once the listing is asked for says it could not (425), or is
    // still trying when its reply's time runs out: in auto mode that too is a missed connection.
    if (mode == MvFtpMode::Auto && !passive && (replyCode == kFtpCodeCannotOpenData || announced == kFtpNoReply))
      dataConnectionMissed = true;
    return kFtpNoReply;
  }
  // Only the server at the other end of the control connection may deliver the data.
  mvplat::Ipv4Endpoint server;
  mvplat::Ipv4Endpoint peer;
  const bool knowServer = mvplat::PeerEndpoint(control, &server);
  dataSocket.Close();
  const int acceptMs = WalkWaitMs(trial ? std::min(limits.acceptMs, limits.activeTrialMs) : limits.acceptMs);
  const int accepted = walkTimeUp ? -1 : mvplat::AcceptSocket(listenSocket.Get(), &peer, acceptMs);
  if (accepted < 0 && WalkTimeUpNow()) {
    listenSocket.Close();
    return kFtpNoReply;
  }
  if (accepted >= 0 && (!knowServer || peer.address != server.address)) {
    (void)mvplat::CloseSocket(accepted);
  } else if (accepted >= 0) {
    dataSocket = FtpSocket(accepted);
    activeWorked = true;
  }
  if (!dataSocket.IsOpen()) {
    log.Log("accept for receiving error\n");
    listenSocket.Close();
    // In auto mode the walk goes on in passive mode over a new control connection: the server may
    // take long to give up its own connect, and its reply is not worth that wait.
    if (mode == MvFtpMode::Auto && !passive) {
      dataConnectionMissed = true;
      return kFtpNoReply;
    }
    // The server has announced the transfer and owes its final reply: read it so the next command
    // does not take it for its own.
    ReadReply(control);
    transferBroken = true;
    return kFtpNoReply;
  }
  if (!mvplat::SetReuseAddress(dataSocket.Get())) {
    log.Log("setsockopt error\n");
    dataSocket.Close();
    listenSocket.Close();
    transferBroken = true;
    return kFtpReadFailed;
  }
  listenSocket.Close();
  const bool received = ReceiveToFile(dataSocket.Get(), path, secondPath);
  (void)ResetSocket(dataSocket.Get());
  const FtpReply result = ReadReply(control);
  // A data connection closed early shows only in the final reply (426 and the like).
  if (!received || result != kFtpCompleted) transferBroken = true;
  return result;
}
