// Control connection: connecting, logging on and closing sockets.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"
#include "platform/ipv4_text.h"

namespace {

// The port to connect to, or false when the service is unknown (the line is then written).
bool ChooseServicePort(const char* service, const char* protocol, uint16_t* port) {
  const uint32_t configured = FtpSession().configuredPort;
  uint16_t known = 0;
  if (mvplat::LookupServicePort(service, protocol, &known)) {
    if (configured == 21) {
      *port = known;
    } else {
      FtpLogLine("Overridding Ftp port number with %u", configured);
      *port = static_cast<uint16_t>(configured);
    }
    return true;
  }
  *port = static_cast<uint16_t>(std::atoi(service));
  if (*port != 0) return true;
  if (configured != 21) {
    FtpLogLine("Overridding Ftp port number with %u", configured);
    *port = static_cast<uint16_t>(configured);
  } else if (strcasecmp(service, "FTP") == 0) {
    *port = 21;
  } else {
    FtpLogLine("can't get \"%s\" service entry", service);
    return false;
  }
  return true;
}

// Shuts the socket down and closes it: -1, or the socket when the close failed (both logged).
int CloseAsTheClient(int socket) {
  int result = socket;
  if (socket != -1) {
    // No blocking call can be in progress here: every wait is a poll of the calling thread.
    mvplat::ShutdownSocket(socket);
    mvplat::SetAbortiveClose(socket);
    if (!mvplat::CloseSocket(socket)) FtpLog("closesocket error\n");
    else result = -1;
  }
  if (result != -1) FtpLog("%u Failed to close socket.", static_cast<unsigned>(result));
  return result;
}

}  // namespace

FtpSocket& FtpSocket::operator=(FtpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = other.Release();
  }
  return *this;
}

int FtpSocket::Release() {
  const int socket = socket_;
  socket_ = -1;
  return socket;
}

void FtpSocket::Close() {
  if (socket_ != -1) (void)CloseAsTheClient(Release());
}

int FtpCloseSocket(int socket) {
  FtpSessionRecord& s = FtpSession();
  for (FtpSocket* owner : {&s.controlSocket, &s.listenSocket, &s.dataSocket}) {
    if (socket != -1 && owner->Get() == socket) owner->Release();
  }
  return CloseAsTheClient(socket);
}

int FtpConnect(const char* host, const char* service, const char* protocol) {
  FtpSessionRecord& s = FtpSession();
  FtpLog("  ");
  uint16_t port = 0;
  if (!ChooseServicePort(service, protocol, &port)) return -1;

  uint32_t address = 0;
  if (!mvplat::ResolveHostIpv4(host, &address) && !mvplat::ParseIpv4InetAton(host, &address)) {
    FtpLogLine("can't get \"%s\" host entry", host);
    return -1;
  }
  int protocolNumber = 0;
  if (!mvplat::LookupProtocolNumber(protocol, &protocolNumber)) {
    if (strcasecmp(protocol, "TCP") != 0) {
      FtpLogLine("can't get \"%s\" protocol entry", protocol);
      return -1;
    }
  }
  // Only stream connections are ever made ("ftp" over "tcp").
  FtpSocket owner(mvplat::CreateTcpSocket());
  const int socket = owner.Get();
  if (socket < 0) {
    owner.Release();
    FtpLogLine("create socket error\n");
    return -1;
  }
  if (!mvplat::SetReuseAddress(socket)) {
    FtpLog("setsockopt error\n");
    return -1;
  }
  s.serverAddress.address = address;
  s.serverAddress.port = port;
  char dotted[16];
  (void)mvplat::FormatIpv4DottedQuad(address, dotted, sizeof dotted);
  FtpLogLine("connecting to %s ...", dotted);
  if (!mvplat::ConnectSocket(socket, s.serverAddress, s.limits.connectMs)) {
    FtpLogLine("Can't connect to %s %s service port %u.", host, service, static_cast<unsigned>(port));
    return -1;
  }
  FtpLogLine("Connected to %s port %u", dotted, static_cast<unsigned>(port));
  return owner.Release();
}

// The port reaches FtpConnect as the session's configured port, which the indexer sets first.
int FtpLogin(const char* user, const char* password, const char* host, int /*port*/) {
  FtpSessionRecord& s = FtpSession();
  FtpSocket connected(FtpConnect(host, "ftp", "tcp"));
  const int socket = connected.Get();
  if (socket == -1) {
    FtpLog("Connection to %s failed\n", host);
    return -1;
  }
  mvplat::Ipv4Endpoint local;
  if (!mvplat::LocalEndpoint(socket, &local)) {
    FtpLog("Get Socket Name failed\n");
    return -1;
  }
  s.controlSocket = std::move(connected);
  // Each greeting reply is judged by its own code: a code left over from an earlier reply would make
  // a greeting that never came pass for one, and a closed peer after "120" would be read for ever.
  int result;
  int preliminary = 0;
  do {
    s.replyCode = 0;
    result = FtpReadReply(socket);
    if (result == 1 && ++preliminary > s.limits.preliminaryLimit) {
      // A peer that only ever asks to wait is not a server to index.
      FtpLog("too many preliminary replies, given up\n");
      s.failed = true;
      result = 0;
    }
  } while (result == 1);

  if (result == 2) {
    if (!mvplat::SetOutOfBandInline(socket)) FtpLog("setsockopt failed\n");
    result = FtpCommandF(socket, "USER %s", user);
    if (result == 3) result = FtpCommandF(socket, "PASS %s", password);
    if (result == 2) return socket;
    // The password stays out of every console line and log.
    FtpLog("Logon as user %s to %s failed\n", user, host);
    s.controlSocket.Close();
    FtpLogLine("logon failure, so quitting");
    return -1;
  }
  FtpLog("unk open msg \"%s\" %u", s.reply, 0u);
  s.controlSocket.Close();
  return -1;
}
