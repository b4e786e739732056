#pragma once
// A small FTP client, just large enough to index an FTP site: control connection and logon, reply
// lines and multi-line reply folding, directory change, and listings received over an active-mode
// (PORT) or passive-mode (EPSV, PASV) data connection into a local file. Every message goes to the session's log
// (netutils/mvftplog.h).
//
// Thread contract: one FtpSession is one conversation with one site, used by one thread at a time;
// sessions share nothing, so several walks run at once, each on its own thread with its own
// session. No call waits longer than its time limit; a peer that stops answering counts as a peer
// that closed the connection. Besides the per-receive limit, a whole reply has a total time and a
// line count, a logon a count of preliminary greetings, and a data transfer a total time: a peer
// that breaks one ends the reply or transfer as failed, says so in the log and raises the
// session's failed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "netutils/mvftplog.h"
#include "netutils/mvprotocols.h"
#include "platform/tcp_socket.h"

constexpr int kFtpReplyBufferSize = 4096;
constexpr int kFtpPeekSize = 82;              // first look at a reply line
constexpr int kFtpReplyLineLimit = 4000;      // a longer line is cut; its rest is the next line
constexpr int kFtpSendPiece = 1024;           // commands go out in pieces of at most this
constexpr int kFtpReceivePiece = 4000;        // listing data comes in pieces of at most this
constexpr int kFtpFormattedCommandLimit = 255;

// What an operation that talks to the server returns: the class of the reply (the first digit of
// its code), with two results of their own.
enum FtpReply : int {
  kFtpReadFailed = -1,     // the first read of the reply failed
  kFtpNoReply = 0,         // no valid code came (or nothing was sent)
  kFtpPreliminary = 1,     // 1xx: wait for the real reply
  kFtpCompleted = 2,       // 2xx
  kFtpIntermediate = 3,    // 3xx: the server wants more (the password after USER)
  kFtpTransient = 4,       // 4xx: worth trying again
  kFtpRefused = 5,         // 5xx
  kFtpFileUnavailable = 550,  // the code 550 itself, told apart from the other refusals
};
// Reply codes the client looks at.
constexpr int kFtpCodeNotUnderstood = 500;    // a server that wants XCWD / XPWD instead
constexpr int kFtpCodeFileUnavailable = 550;
constexpr int kFtpCodeCannotOpenData = 425;   // the server could not open the data connection
// The class of a reply code (kFtpNoReply for a code outside 100..599).
constexpr FtpReply FtpReplyClass(int code) {
  return code >= 100 && code <= 599 ? static_cast<FtpReply>(code / 100) : kFtpNoReply;
}

// Time limits of the client's waits; the defaults are the production values, tests shorten them.
struct FtpTimeLimits {
  int connectMs = 60000;
  int receiveMs = 60000;  // every receive of the control and the data connection, and every send
  int acceptMs = 60000;   // the server's data connection after a listing command
  int replyTotalMs = 60000;      // a whole reply, its first line and every continuation line
  int replyLineLimit = 1000;     // lines of one reply
  int preliminaryLimit = 16;     // preliminary (1xx) greetings before the real one
  int transferTotalMs = 600000;  // a whole data transfer
  // Auto mode, until a data connection has come in active mode: how long the listing's
  // announcement and the server's connection are waited for. Behind a firewall that connection
  // never comes, and the passive listing is there at once; a server that can connect does so
  // within a fraction of a second.
  int activeTrialMs = 10000;
};

// One socket of the client, closed as the client closes its sockets (shut down, abortive close)
// when its owner closes it or goes; a failed close is written to log (when given). -1 holds none.
class FtpSocket {
 public:
  FtpSocket() = default;
  explicit FtpSocket(int socket, const FtpLogTarget* log = nullptr) : socket_(socket), log_(log) {}
  ~FtpSocket() { Close(); }
  FtpSocket(FtpSocket&& other) noexcept : socket_(other.Release()), log_(other.log_) {}
  // Takes the other's socket; keeps its own log.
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
  const FtpLogTarget* log_ = nullptr;
};

// One conversation with one FTP site: its sockets, the reply being read, its limits and its log.
class FtpSession {
 public:
  FtpSession() = default;
  explicit FtpSession(const FtpTimeLimits& timeLimits) : limits(timeLimits) {}
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  // Code of one reply line (0 if not numeric), 0 when socket is -1, -1 when the first peek fails.
  int ReadReplyLine(int socket);
  // Folds a multi-line reply into its class.
  FtpReply ReadReply(int socket);
  long SendAll(int socket, const char* bytes, size_t count);
  long SendLine(int socket, const char* line);
  FtpReply Command(int socket, const char* line);
  // A command longer than kFtpFormattedCommandLimit is not sent (cutting it would name another
  // directory): kFtpNoReply, with no reply read.
  FtpReply CommandF(int socket, const char* format, ...) __attribute__((format(printf, 3, 4)));
  FtpReply ChangeDir(int socket, const char* path);
  FtpReply PrintDir(int socket);

  int OpenDataPort(int control);
  // Passive mode: EPSV (PASV once the server refused EPSV), then a connection to the port it names
  // on the control connection's peer; a PASV reply naming another address is refused (no data
  // connection is ever made to a third host). The connected data socket, or -1.
  int OpenPassiveData(int control);
  bool ReceiveToFile(int data, const char* path, const char* secondPath);
  FtpReply Transfer(int control, const char* listCommand, const char* path, const char* secondPath,
                    char type);

  // Shuts the socket down and closes it: -1, or the socket when the close failed (both logged). A
  // socket that one of the session's owners holds is let go by it first.
  int CloseSocket(int socket);
  // Closes a data connection with a reset (abortive close without a shutdown first), so that the
  // server keeps no TIME-WAIT socket for it: a server that opens a data connection per directory
  // would otherwise hold one for every directory of the last minute and run short of ports. -1, or
  // the socket when the close failed (logged). An owner holding it lets go first.
  int ResetSocket(int socket);
  // A connected socket, or -1. The caller owns it (FtpSocket).
  int Connect(const char* host, const char* service, const char* protocol);
  // Connects to configuredPort and logs on; controlSocket owns the connection, which is returned
  // (-1 when the logon failed).
  int Login(const char* user, const char* password, const char* host);

  FtpLogTarget log;
  // The control connection of the logged-on site, the PORT listener and the data connection of a
  // transfer. Each is closed on every path by its owner.
  FtpSocket controlSocket{-1, &log};
  FtpSocket listenSocket{-1, &log};
  FtpSocket dataSocket{-1, &log};
  char reply[kFtpReplyBufferSize] = {};  // last reply line, trailing CR, LF and blanks removed
  int replyCode = 0;                     // code of the reply being read or last read; 0 = none
  long lastLineLength = 0;               // bytes received by the last reply-line read
  std::string command;                   // the command line being sent, CR LF appended
  uint32_t configuredPort = 21;
  mvplat::Ipv4Endpoint serverAddress;
  mvplat::Ipv4Endpoint dataAddress;
  FtpTimeLimits limits;
  // Raised when the peer broke one of the bounds above (or the wait was stopped): the control
  // connection is out of step, and the site counts as not indexed.
  bool failed = false;
  // How listings come (moravel.ini's FtpMode), and whether they come in passive mode now: from the
  // start with FtpMode=passive, after the first missed data connection with FtpMode=auto.
  MvFtpMode mode = MvFtpMode::Active;
  bool passive = false;
  bool epsvRefused = false;  // the server refused EPSV once: PASV from then on
  // Set by a transfer in auto mode whose active data connection did not come within its time: the
  // server's final reply was not waited for, so the control connection is out of step.
  bool dataConnectionMissed = false;
  // A data connection came in active mode: auto mode waits the full limits from then on.
  bool activeWorked = false;
  // Raised by a transfer that the server had announced but did not deliver whole: no data
  // connection (or one from another address than the server's), a receive error, or a final reply
  // other than success. The listing is then not the directory's. Cleared by each transfer.
  bool transferBroken = false;
  // Bounds of the walk the session serves: the bytes one listing may bring (0: no bound), and the
  // end of the walking time that every wait ends at, whatever its own limit (the epoch: none).
  uint64_t maxListingBytes = 0;
  std::chrono::steady_clock::time_point walkDeadline{};
  // Raised with failed by a listing that passed maxListingBytes, and by a wait that reached
  // walkDeadline: the walk ends there, cut short.
  bool listingTooLong = false;
  bool walkTimeUp = false;

  // The time a wait of ms may take: ms, or less so that it ends at walkDeadline. Once that has come,
  // 0 (and walkTimeUp and failed are raised; within 10 ms of it counts as come).
  int WalkWaitMs(int ms);

 private:
  int WaitLimitMs();
  // Whether walkDeadline has come (raising walkTimeUp and failed): asked after a wait that ran out.
  bool WalkTimeUpNow();
  FtpReply FailReply(const char* why);
  bool ChooseServicePort(const char* service, const char* protocol, uint16_t* port) const;

  // The end of the reply being read; none (the epoch) outside ReadReply.
  std::chrono::steady_clock::time_point replyDeadline_{};
};

// "PORT h1,h2,h3,h4,p1,p2" for a local address (network order) and port.
void FormatPortCommand(char* out, size_t outSize, uint32_t address, uint16_t port);
// The port of a "229 Entering Extended Passive Mode (|||port|)" reply text; false when it has none.
bool ParseEpsvReply(const char* reply, uint16_t* port);
// Address (network order) and port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply text.
bool ParsePasvReply(const char* reply, uint32_t* address, uint16_t* port);
