// Active-mode data connections: the PORT listener, the accept from the server and the reception
// of a listing into a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"
#include "platform/file_handle.h"

void FormatPortCommand(char* out, size_t outSize, uint32_t address, uint16_t port) {
  const auto* a = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(out, outSize, "PORT %u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(port >> 8),
                static_cast<unsigned>(port & 0xFF));
}

int FtpOpenDataPort(int controlSocket) {
  FtpSessionRecord& s = FtpSession();
  FtpSocket owner(mvplat::CreateTcpSocket());
  const int listener = owner.Get();
  if (listener < 0) {
    owner.Release();
    FtpLog("socket create error\n");
    return -1;
  }
  const char* failure = nullptr;
  if (!mvplat::BindSocket(listener, mvplat::Ipv4Endpoint{})) failure = "bind error\n";
  else if (!mvplat::LocalEndpoint(listener, &s.dataAddress)) failure = "getsockname error\n";
  else if (!mvplat::ListenSocket(listener, 1)) failure = "listen error\n";
  if (failure != nullptr) {
    FtpLog("%s", failure);
    return -1;
  }
  // Without the control connection's address the command still goes out, announcing 0.0.0.0.
  mvplat::Ipv4Endpoint local;
  if (!mvplat::LocalEndpoint(controlSocket, &local)) {
    FtpLog("getsockname error\n");
    local.address = 0;
  }
  char command[48];
  FormatPortCommand(command, sizeof command, local.address, s.dataAddress.port);
  FtpCommandF(controlSocket, "%s", command);
  return owner.Release();
}

bool FtpReceiveToFile(int dataSocket, const char* path, const char* secondPath) {
  FtpSessionRecord& s = FtpSession();
  if (dataSocket == -1) return false;
  mvplat::UniqueFd listing(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!listing.IsOpen()) {
    FtpLogLine("failed to open file %s (%u)", path, static_cast<unsigned>(errno));
    FtpLogLine("Trying shorting name %s ", secondPath);
    listing.Reset(open(secondPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!listing.IsOpen()) FtpLogLine("Still failed to open file %s (%u)", secondPath, static_cast<unsigned>(errno));
  }
  const int file = listing.Get();
  // Besides the wait of each receive, the whole transfer has its time: a peer that trickles its data
  // a byte at a time would otherwise hold the walk for ever.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(s.limits.transferTotalMs);
  long got;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 10) {
      late = true;
      break;
    }
    const int waitMs = left < s.limits.receiveMs ? static_cast<int>(left) : s.limits.receiveMs;
    got = mvplat::ReceiveSome(dataSocket, s.reply, kFtpReceivePiece, waitMs);
    if (got == mvplat::kSocketTimedOut) got = 0;  // a silent peer ends the data as a closed one
    if (got <= 0) break;
    // Write errors go unnoticed, as for the index files: the listing is then simply shorter.
    if (file >= 0) {
      for (long done = 0; done < got;) {
        const ssize_t w = write(file, s.reply + done, static_cast<size_t>(got - done));
        if (w <= 0) break;
        done += w;
      }
    }
  }
  listing.Reset();
  if (late || Clock::now() + std::chrono::milliseconds(10) >= deadline) {
    FtpLog("data transfer not complete within its time limit, given up\n");
    s.failed = true;
    return false;
  }
  if (got < 0) {
    FtpLog("recv error\n");
    return false;
  }
  return true;
}

int FtpTransfer(int controlSocket, const char* command, const char* path, const char* secondPath, char type) {
  FtpSessionRecord& s = FtpSession();
  s.replyCode = 0;
  if (controlSocket == -1) {
    FtpLogLine("no ctrl_skt, ignored");
    return 0;
  }
  FtpCommandF(controlSocket, "TYPE %c", type);
  s.listenSocket = FtpSocket(FtpOpenDataPort(controlSocket));
  if (!s.listenSocket.IsOpen()) return 0;
  if (FtpCommand(controlSocket, command) != 1) {
    s.listenSocket.Close();
    return 0;
  }
  // Only the server at the other end of the control connection may deliver the data.
  mvplat::Ipv4Endpoint server;
  mvplat::Ipv4Endpoint peer;
  const bool knowServer = mvplat::PeerEndpoint(controlSocket, &server);
  s.dataSocket.Close();
  const int accepted = mvplat::AcceptSocket(s.listenSocket.Get(), &peer, s.limits.acceptMs);
  if (accepted >= 0 && (!knowServer || peer.address != server.address)) {
    (void)mvplat::CloseSocket(accepted);
  } else if (accepted >= 0) {
    s.dataSocket = FtpSocket(accepted);
  }
  if (!s.dataSocket.IsOpen()) {
    FtpLog("accept for receiving error\n");
    s.listenSocket.Close();
    // The server has announced the transfer and owes its final reply: read it so the next command
    // does not take it for its own.
    FtpReadReply(controlSocket);
    return 0;
  }
  if (!mvplat::SetReuseAddress(s.dataSocket.Get())) {
    FtpLog("setsockopt error\n");
    s.dataSocket.Close();
    s.listenSocket.Close();
    return -1;
  }
  s.listenSocket.Close();
  FtpReceiveToFile(s.dataSocket.Get(), path, secondPath);
  if (!mvplat::ShutdownSocket(s.dataSocket.Get())) FtpLog("shutdown error\n");
  s.dataSocket.Close();
  return FtpReadReply(controlSocket);
}
