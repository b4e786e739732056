// Reply lines, reply folding and commands on the FTP control connection.
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"
#include "platform/shutdown_wait.h"
#include "platform/text.h"

FtpSessionRecord& FtpSession() {
  static FtpSessionRecord session;
  return session;
}

namespace {

// The code of a line: the decimal value of its first three characters (leading blanks and a sign
// allowed, digits up to the third character), 0 when there are none.
int LeadingCode(const char* text) {
  int i = 0;
  while (i < 3 && text[i] == ' ') ++i;
  bool negative = false;
  if (i < 3 && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int value = 0;
  while (i < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  return negative ? -value : value;
}

bool IsContinuationLine(int code, const char* text) {
  return (code > 0 && code < 100) || code > 599 || text[3] == '-';
}

using Clock = std::chrono::steady_clock;
// The end of the reply being read; none (the epoch) outside FtpReadReply.
Clock::time_point g_replyDeadline{};

// The wait of one receive: the receive limit, and no later than the reply's end.
int WaitLimitMs() {
  const int limit = FtpSession().limits.receiveMs;
  if (g_replyDeadline == Clock::time_point{}) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_replyDeadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < limit ? static_cast<int>(left) : limit;
}

// Ends the reply as failed: the control connection is out of step from here on.
int FailReply(const char* why) {
  FtpSessionRecord& s = FtpSession();
  FtpLog("%s", why);
  s.failed = true;
  s.replyCode = 0;
  return 0;
}

const void* FindByte2(const char* p, long n, char a, char b) {
  for (long i = 0; i < n; ++i) {
    if (p[i] == a || p[i] == b) return p + i;
  }
  return nullptr;
}

}  // namespace

// Reads one line without consuming anything past its LF: a peek shows how much of the line is
// already there, that much is received at once, and any rest comes one byte at a time.
int FtpReadReplyLine(int socket) {
  FtpSessionRecord& s = FtpSession();
  s.lastLineLength = 0;
  if (socket == -1) return 0;
  char* const buffer = s.reply;
  std::memset(buffer, 0, sizeof s.reply);
  long n = mvplat::PeekSome(socket, buffer, kFtpPeekSize, WaitLimitMs());
  if (n == mvplat::kSocketTimedOut) n = 0;  // a silent peer reads as a closed one
  if (n < 0) {
    FtpLog("socket recv\n");
    return -1;
  }
  char* p = buffer;
  long total = 0;
  while (total < kFtpReplyLineLimit && n > 0) {
    if (const void* end = FindByte2(p, n, '\0', '\n')) n = static_cast<const char*>(end) - p + 1;
    if (n > 80) {
      if (const void* cr = std::memchr(p, '\r', static_cast<size_t>(n))) n = static_cast<const char*>(cr) - p + 2;
    }
    const long got = mvplat::ReceiveSome(socket, p, static_cast<size_t>(n), WaitLimitMs());
    if (got <= 0) break;
    p += got;
    total += got;
    *p = '\0';
    if (p[-1] == '\n') break;
  }
  *p = '\0';
  s.lastLineLength = total;
  const int code = LeadingCode(buffer);
  size_t len = std::strlen(buffer);
  while (len > 2 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r' || buffer[len - 1] == ' ')) buffer[--len] = '\0';
  return code;
}

// Folds a multi-line reply into one class: the reply goes on after a continuation line, and after a
// later line also while that line's code differs from the reply's code.
int FtpReadReply(int socket) {
  FtpSessionRecord& s = FtpSession();
  if (socket == -1) return 0;
  // A stopped wait, like a peer that is gone, leaves the connection of no more use.
  if (s.failed) return 0;
  struct DeadlineScope {
    explicit DeadlineScope(int ms) { g_replyDeadline = Clock::now() + std::chrono::milliseconds(ms); }
    ~DeadlineScope() { g_replyDeadline = Clock::time_point{}; }
  } deadline(s.limits.replyTotalMs);
  int k = FtpReadReplyLine(socket);
  if (k == -1) return -1;
  if (k >= 100 && k <= 599) s.replyCode = k;
  bool goesOn = IsContinuationLine(k, s.reply);
  int lines = 1;
  while (goesOn) {
    if (lines >= s.limits.replyLineLimit) return FailReply("reply longer than its line limit, given up\n");
    k = FtpReadReplyLine(socket);
    ++lines;
    if (k == -1 || s.lastLineLength == 0) break;
    if (s.replyCode == 0 && k >= 100 && k <= 599) s.replyCode = k;
    goesOn = IsContinuationLine(k, s.reply) || (s.replyCode > 0 && k != s.replyCode);
  }
  // Waits end up to a millisecond early (they count whole milliseconds): a reply still open that close
  // to its end has run out of time.
  if (Clock::now() + std::chrono::milliseconds(10) >= g_replyDeadline) return FailReply("reply not complete within its time limit, given up\n");
  if (mvplat::ShutdownInProgress() || mvplat::ThreadWaitStopRequested()) {
    s.failed = true;  // the wait was cut short: what the reply would have said is unknown
    s.replyCode = 0;
    return 0;
  }
  const int code = s.replyCode;
  if (code == 550) return 550;
  return code >= 100 && code <= 599 ? code / 100 : 0;
}

long FtpSendAll(int socket, const char* bytes, size_t count) {
  const int limitMs = FtpSession().limits.receiveMs;
  size_t sent = 0;
  while (sent < count) {
    const size_t piece = count - sent < static_cast<size_t>(kFtpSendPiece) ? count - sent : kFtpSendPiece;
    long r = mvplat::SendSome(socket, bytes + sent, piece, limitMs);
    if (r == mvplat::kSocketTimedOut) r = -1;
    if (r <= 0) return r;
    sent += static_cast<size_t>(r);
  }
  return static_cast<long>(sent);
}

long FtpSendLine(int socket, const char* command) {
  if (socket == -1) return -1;
  std::string& line = FtpSession().command;
  line.assign(command);
  line.append("\r\n");
  return FtpSendAll(socket, line.data(), line.size());
}

int FtpCommand(int socket, const char* command) {
  FtpSession().replyCode = 0;
  if (FtpSendLine(socket, command) == -1) return 0;
  return FtpReadReply(socket);
}

int FtpCommandF(int socket, const char* format, ...) {
  char command[kFtpFormattedCommandLimit + 1];
  va_list args;
  va_start(args, format);
  const bool fits = mvplat::FormatIntoV(command, sizeof command, format, args);
  va_end(args);
  if (!fits) {
    FtpSession().replyCode = 0;
    return 0;
  }
  return FtpCommand(socket, command);
}

int FtpChangeDir(int socket, const char* path) {
  if (path == nullptr || path[0] == '\0') return 5;
  if (FtpCommandF(socket, "CWD %s", path) == 5 && FtpSession().replyCode == 500) FtpCommandF(socket, "XCWD %s", path);
  return FtpSession().replyCode / 100;
}

int FtpPrintDir(int socket) {
  if (FtpCommand(socket, "PWD") == 5 && FtpSession().replyCode == 500) FtpCommand(socket, "XPWD");
  return FtpSession().replyCode / 100;
}
