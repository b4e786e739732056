#pragma once
// A small FTP client, just large enough to index an FTP site: control connection and logon, reply
// lines and multi-line reply folding, directory change, and listings received over an active-mode
// (PORT) data connection into a local file. Every message goes to the FTP log (netutils/mvftplog.h).
//
// Results of the operations that talk to the server are reply classes: the first digit of the reply
// code (1 preliminary, 2 done, 3 intermediate, 4 transient failure, 5 refused), 0 when no valid code
// came, -1 when the first read failed, and 550 itself for the code 550.
//
// Thread contract: all state is the one process-wide FtpSession(); only the index service's thread
// runs the client, one site at a time. No call waits longer than its time limit; a peer that stops
// answering counts as a peer that closed the connection. Besides the per-receive limit, a whole reply
// has a total time and a line count, a logon a count of preliminary greetings, and a data transfer a
// total time: a peer that breaks one ends the reply or transfer as failed, says so in the log and
// raises FtpSession().failed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tcp_socket.h"

constexpr int kFtpReplyBufferSize = 4096;
constexpr int kFtpPeekSize = 82;              // first look at a reply line
constexpr int kFtpReplyLineLimit = 4000;      // a longer line is cut; its rest is the next line
constexpr int kFtpSendPiece = 1024;           // commands go out in pieces of at most this
constexpr int kFtpReceivePiece = 4000;        // listing data comes in pieces of at most this
constexpr int kFtpFormattedCommandLimit = 255;

// Time limits of the client's waits; the defaults are the production values, tests shorten them.
struct FtpTimeLimits {
  int connectMs = 60000;
  int receiveMs = 60000;  // every receive of the control and the data connection, and every send
  int acceptMs = 60000;   // the server's data connection after a listing command
  int replyTotalMs = 60000;      // a whole reply, its first line and every continuation line
  int replyLineLimit = 1000;     // lines of one reply
  int preliminaryLimit = 16;     // preliminary (1xx) greetings before the real one
  int transferTotalMs = 600000;  // a whole data transfer
};

// One socket of the client, closed as the client closes its sockets (shut down, abortive close)
// when its owner closes it or goes. -1 holds none.
class FtpSocket {
 public:
  FtpSocket() = default;
  explicit FtpSocket(int socket) : socket_(socket) {}
  ~FtpSocket() { Close(); }
  FtpSocket(FtpSocket&& other) noexcept : socket_(other.Release()) {}
  FtpSocket& operator=(FtpSocket&& other) noexcept;
  FtpSocket(const FtpSocket&) = delete;
  FtpSocket& operator=(const FtpSocket&) = delete;

  int Get() const { return socket_; }
  bool IsOpen() const { return socket_ != -1; }
  // Gives the socket up without closing it.
  int Release();
  // Closes the socket held (if any): FtpCloseSocket.
  void Close();

 private:
  int socket_ = -1;
};

struct FtpSessionRecord {
  // The control connection of the logged-on site, the PORT listener and the data connection of a
  // transfer. Each is closed on every path by its owner.
  FtpSocket controlSocket;
  FtpSocket listenSocket;
  FtpSocket dataSocket;
  char reply[kFtpReplyBufferSize] = {};  // last reply line, trailing CR, LF and blanks removed
  int replyCode = 0;                     // code of the reply being read or last read; 0 = none
  long lastLineLength = 0;               // bytes received by the last reply-line read
  std::string command;                   // the command line being sent, CR LF appended
  uint32_t configuredPort = 21;
  mvplat::Ipv4Endpoint serverAddress;
  mvplat::Ipv4Endpoint dataAddress;
  FtpTimeLimits limits;
  // Raised when the peer broke one of the bounds above (or the wait was stopped): the control
  // connection is out of step, and the site counts as not indexed. Cleared for each site.
  bool failed = false;
};

FtpSessionRecord& FtpSession();

// Code of one reply line (0 if not numeric), 0 when socket is -1, -1 when the first peek fails.
int FtpReadReplyLine(int socket);
int FtpReadReply(int socket);
long FtpSendAll(int socket, const char* bytes, size_t count);
long FtpSendLine(int socket, const char* command);
int FtpCommand(int socket, const char* command);
// A command longer than kFtpFormattedCommandLimit is not sent (cutting it would name another
// directory): 0, with no reply read.
int FtpCommandF(int socket, const char* format, ...) __attribute__((format(printf, 2, 3)));
int FtpChangeDir(int socket, const char* path);
int FtpPrintDir(int socket);

// "PORT h1,h2,h3,h4,p1,p2" for a local address (network order) and port.
void FormatPortCommand(char* out, size_t outSize, uint32_t address, uint16_t port);
int FtpOpenDataPort(int controlSocket);
bool FtpReceiveToFile(int dataSocket, const char* path, const char* secondPath);
int FtpTransfer(int controlSocket, const char* command, const char* path, const char* secondPath, char type);

// Shuts the socket down and closes it: -1, or the socket when the close failed (both logged). A
// socket that one of the session's owners holds is let go by it first.
int FtpCloseSocket(int socket);
// A connected socket, or -1. The caller owns it (FtpSocket).
int FtpConnect(const char* host, const char* service, const char* protocol);
// Connects and logs on; the session's controlSocket owns the connection, which is returned (-1 when
// the logon failed).
int FtpLogin(const char* user, const char* password, const char* host, int port);
