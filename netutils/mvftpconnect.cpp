// Control connection: connecting, logging on and closing sockets.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"
#include "platform/ipv4_text.h"
#include "platform/text.h"

namespace {

// Shuts the socket down and closes it: -1, or the socket when the close failed (both logged when
// there is a log).
int CloseAsTheClient(int socket, const FtpLogTarget* log) {
  int result = socket;
  if (socket != -1) {
    // No blocking call can be in progress here: every wait is a poll of the calling thread.
    mvplat::ShutdownSocket(socket);
    mvplat::SetAbortiveClose(socket);
    if (!mvplat::CloseSocket(socket)) {
      if (log != nullptr) log->Log("closesocket error\n");
    } else {
      result = -1;
    }
  }
  if (result != -1 && log != nullptr) log->Log("%u Failed to close socket.", static_cast<unsigned>(result));
  return result;
}

}  // namespace

// The port to connect to, or false when the service is unknown (the line is then written).
bool FtpSession::ChooseServicePort(const char* service, const char* protocol, uint16_t* port) const {
  const uint32_t configured = configuredPort;
  uint16_t known = 0;
  if (mvplat::LookupServicePort(service, protocol, &known)) {
    if (configured == 21) {
      *port = known;
    } else {
      log.LogLine("Overridding Ftp port number with %u", configured);
      *port = static_cast<uint16_t>(configured);
    }
    return true;
  }
  *port = static_cast<uint16_t>(std::atoi(service));
  if (*port != 0) return true;
  if (configured != 21) {
    log.LogLine("Overridding Ftp port number with %u", configured);
    *port = static_cast<uint16_t>(configured);
  } else if (strcasecmp(service, "FTP") == 0) {
    *port = 21;
  } else {
    log.LogLine("can't get \"%s\" service entry", service);
    return false;
  }
  return true;
}

FtpSocket& FtpSocket::operator=(FtpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = other.Release();
    if (log_ == nullptr) log_ = other.log_;
  }
  return *this;
}

int FtpSocket::Release() {
  const int socket = socket_;
  socket_ = -1;
  return socket;
}

void FtpSocket::Close() {
  if (socket_ != -1) (void)CloseAsTheClient(Release(), log_);
}

int FtpSession::CloseSocket(int socket) {
  for (FtpSocket* owner : {&controlSocket, &listenSocket, &dataSocket}) {
    if (socket != -1 && owner->Get() == socket) owner->Release();
  }
  return CloseAsTheClient(socket, &log);
}

int FtpSession::ResetSocket(int socket) {
  for (FtpSocket* owner : {&controlSocket, &listenSocket, &dataSocket}) {
    if (socket != -1 && owner->Get() == socket) owner->Release();
  }
  if (socket == -1) return -1;
  // No shutdown first: a FIN would let the peer's side of the connection end in TIME-WAIT.
  mvplat::SetAbortiveClose(socket);
  if (mvplat::CloseSocket(socket)) return -1;
  log.Log("closesocket error\n");
  log.Log("%u Failed to close socket.", static_cast<unsigned>(socket));
  return socket;
}

int FtpSession::Connect(const char* host, const char* service, const char* protocol) {
  log.Log("  ");
  uint16_t port = 0;
  if (!ChooseServicePort(service, protocol, &port)) return -1;

  uint32_t address = 0;
  if (!mvplat::ResolveHostIpv4(host, &address) && !mvplat::ParseIpv4InetAton(host, &address)) {
    log.LogLine("can't get \"%s\" host entry", host);
    return -1;
  }
  int protocolNumber = 0;
  if (!mvplat::LookupProtocolNumber(protocol, &protocolNumber)) {
    if (strcasecmp(protocol, "TCP") != 0) {
      log.LogLine("can't get \"%s\" protocol entry", protocol);
      return -1;
    }
  }
  // Only stream connections are ever made ("ftp" over "tcp").
  FtpSocket owner(mvplat::CreateTcpSocket(), &log);
  const int socket = owner.Get();
  if (socket < 0) {
    owner.Release();
    log.LogLine("create socket error\n");
    return -1;
  }
  if (!mvplat::SetReuseAddress(socket)) {
    log.Log("setsockopt error\n");
    return -1;
  }
  serverAddress.address = address;
  serverAddress.port = port;
  char dotted[16];
  (void)mvplat::FormatIpv4DottedQuad(address, dotted, sizeof dotted);
  log.LogLine("connecting to %s ...", dotted);
  const int connectMs = WalkWaitMs(limits.connectMs);
  if (walkTimeUp || !mvplat::ConnectSocket(socket, serverAddress, connectMs)) {
    log.LogLine("Can't connect to %s %s service port %u.", host, service, static_cast<unsigned>(port));
    return -1;
  }
  log.LogLine("Connected to %s port %u", dotted, static_cast<unsigned>(port));
  return owner.Release();
}

int FtpSession::Login(const char* user, const char* password, const char* host) {
  FtpSocket connected(Connect(host, "ftp", "tcp"), &log);
  const int socket = connected.Get();
  if (socket == -1) {
    log.Log("Connection to %s failed\n", host);
    return -1;
  }
  mvplat::Ipv4Endpoint local;
  if (!mvplat::LocalEndpoint(socket, &local)) {
    log.Log("Get Socket Name failed\n");
    return -1;
  }
  controlSocket = std::move(connected);
  // Each greeting reply is judged by its own code: a code left over from an earlier reply would make
  // a greeting that never came pass for one, and a closed peer after "120" would be read for ever.
  FtpReply result;
  int preliminary = 0;
  do {
    replyCode = 0;
    result = ReadReply(socket);
    if (result == kFtpPreliminary && ++preliminary > limits.preliminaryLimit) {
      // A peer that only ever asks to wait is not a server to index.
      log.Log("too many preliminary replies, given up\n");
      failed = true;
      result = kFtpNoReply;
    }
  } while (result == kFtpPreliminary);

  if (result == kFtpCompleted) {
    if (!mvplat::SetOutOfBandInline(socket)) log.Log("setsockopt failed\n");
    result = CommandF(socket, "USER %s", user);
    if (result == kFtpIntermediate) result = CommandF(socket, "PASS %s", password);
    if (result == kFtpCompleted) return socket;
    // The password stays out of every console line and log.
    log.Log("Logon as user %s to %s failed\n", user, host);
    controlSocket.Close();
    log.LogLine("logon failure, so quitting");
    return -1;
  }
  log.Log("unk open msg \"%s\" %u", mvplat::EscapeForMarkup(reply).c_str(), 0u);
  controlSocket.Close();
  return -1;
}
