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

bool FtpSession::ReceiveToFile(int data, const char* path, const char* secondPath) {
  if (data == -1) return false;
  mvplat::UniqueFd listing(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!listing.IsOpen()) {
    log.LogLine("failed to open file %s (%u)", path, static_cast<unsigned>(errno));
    log.LogLine("Trying shorting name %s ", secondPath);
    listing.Reset(open(secondPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!listing.IsOpen()) log.LogLine("Still failed to open file %s (%u)", secondPath, static_cast<unsigned>(errno));
  }
  const int file = listing.Get();
  // Besides the wait of each receive, the whole transfer has its time: a peer that trickles its data
  // a byte at a time would otherwise hold the walk for ever.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.transferTotalMs);
  long got;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 10) {
      late = true;
      break;
    }
    const int waitMs = left < limits.receiveMs ? static_cast<int>(left) : limits.receiveMs;
    got = mvplat::ReceiveSome(data, reply, kFtpReceivePiece, waitMs);
    if (got == mvplat::kSocketTimedOut) got = 0;  // a silent peer ends the data as a closed one
    if (got <= 0) break;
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

FtpReply FtpSession::Transfer(int control, const char* listCommand, const char* path, const char* secondPath,
                              char type) {
  replyCode = 0;
  if (control == -1) {
    log.LogLine("no ctrl_skt, ignored");
    return kFtpNoReply;
  }
  CommandF(control, "TYPE %c", type);
  listenSocket = FtpSocket(OpenDataPort(control));
  if (!listenSocket.IsOpen()) return kFtpNoReply;
  if (Command(control, listCommand) != kFtpPreliminary) {
    listenSocket.Close();
    return kFtpNoReply;
  }
  // Only the server at the other end of the control connection may deliver the data.
  mvplat::Ipv4Endpoint server;
  mvplat::Ipv4Endpoint peer;
  const bool knowServer = mvplat::PeerEndpoint(control, &server);
  dataSocket.Close();
  const int accepted = mvplat::AcceptSocket(listenSocket.Get(), &peer, limits.acceptMs);
  if (accepted >= 0 && (!knowServer || peer.address != server.address)) {
    (void)mvplat::CloseSocket(accepted);
  } else if (accepted >= 0) {
    dataSocket = FtpSocket(accepted);
  }
  if (!dataSocket.IsOpen()) {
    log.Log("accept for receiving error\n");
    listenSocket.Close();
    // The server has announced the transfer and owes its final reply: read it so the next command
    // does not take it for its own.
    ReadReply(control);
    return kFtpNoReply;
  }
  if (!mvplat::SetReuseAddress(dataSocket.Get())) {
    log.Log("setsockopt error\n");
    dataSocket.Close();
    listenSocket.Close();
    return kFtpReadFailed;
  }
  listenSocket.Close();
  ReceiveToFile(dataSocket.Get(), path, secondPath);
  if (!mvplat::ShutdownSocket(dataSocket.Get())) log.Log("shutdown error\n");
  dataSocket.Close();
  return ReadReply(control);
}
