// Reply lines, reply folding and commands on the FTP control connection.
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"
#include "platform/shutdown_wait.h"
#include "platform/text.h"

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

const void* FindByte2(const char* p, long n, char a, char b) {
  for (long i = 0; i < n; ++i) {
    if (p[i] == a || p[i] == b) return p + i;
  }
  return nullptr;
}

}  // namespace

// The wait of one receive: the receive limit, and no later than the reply's end.
int FtpSession::WalkWaitMs(int ms) {
  if (walkDeadline == Clock::time_point{}) return ms;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(walkDeadline - Clock::now()).count();
  if (left <= 10) {  // waits end up to a millisecond early: this close, the time is up
    walkTimeUp = true;
    failed = true;
    return 0;
  }
  return left < ms ? static_cast<int>(left) : ms;
}

bool FtpSession::WalkTimeUpNow() {
  (void)WalkWaitMs(0);
  return walkTimeUp;
}

int FtpSession::WaitLimitMs() {
  const int limit = WalkWaitMs(limits.receiveMs);
  if (replyDeadline_ == Clock::time_point{}) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(replyDeadline_ - Clock::now()).count();
  if (left <= 0) return 0;
  return left < limit ? static_cast<int>(left) : limit;
}

// Ends the reply as failed: the control connection is out of step from here on.
FtpReply FtpSession::FailReply(const char* why) {
  log.Log("%s", why);
  failed = true;
  replyCode = 0;
  return kFtpNoReply;
}

// Reads one line without consuming anything past its LF: a peek shows how much of the line is
// already there, that much is received at once, and any rest comes one byte at a time.
int FtpSession::ReadReplyLine(int socket) {
  lastLineLength = 0;
  if (socket == -1) return 0;
  char* const buffer = reply;
  std::memset(buffer, 0, sizeof reply);
  long n = mvplat::PeekSome(socket, buffer, kFtpPeekSize, WaitLimitMs());
  if (n == mvplat::kSocketTimedOut) n = 0;  // a silent peer reads as a closed one
  if (n < 0) {
    log.Log("socket recv\n");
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
  lastLineLength = total;
  const int code = LeadingCode(buffer);
  size_t len = std::strlen(buffer);
  while (len > 2 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r' || buffer[len - 1] == ' ')) buffer[--len] = '\0';
  return code;
}

// Folds a multi-line reply into one class: the reply goes on after a continuation line, and after a
// later line also while that line's code differs from the reply's code.
FtpReply FtpSession::ReadReply(int socket) {
  if (socket == -1) return kFtpNoReply;
  // A stopped wait, like a peer that is gone, leaves the connection of no more use.
  if (failed) return kFtpNoReply;
  struct DeadlineScope {
    DeadlineScope(Clock::time_point& deadline, int ms) : deadline_(deadline) {
      deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    ~DeadlineScope() { deadline_ = Clock::time_point{}; }
    Clock::time_point& deadline_;
  } deadline(replyDeadline_, limits.replyTotalMs);
  int k = ReadReplyLine(socket);
  if (k == -1 && WalkTimeUpNow()) {
    replyCode = 0;
    return kFtpNoReply;
  }
  if (k == -1) return kFtpReadFailed;
  if (k >= 100 && k <= 599) replyCode = k;
  bool goesOn = IsContinuationLine(k, reply);
  int lines = 1;
  while (goesOn) {
    if (lines >= limits.replyLineLimit) return FailReply("reply longer than its line limit, given up\n");
    k = ReadReplyLine(socket);
    ++lines;
    if (k == -1 || lastLineLength == 0) break;
    if (replyCode == 0 && k >= 100 && k <= 599) replyCode = k;
    goesOn = IsContinuationLine(k, reply) || (replyCode > 0 && k != replyCode);
  }
  // The walk's time ran out during the reply: the walk says so, not the reply.
  if (WalkTimeUpNow()) {
    replyCode = 0;
    return kFtpNoReply;
  }
  // Waits end up to a millisecond early (they count whole milliseconds): a reply still open that close
  // to its end has run out of time.
  if (Clock::now() + std::chrono::milliseconds(10) >= replyDeadline_)
    return FailReply("reply not complete within its time limit, given up\n");
  if (mvplat::ShutdownInProgress() || mvplat::ThreadWaitStopRequested()) {
    failed = true;  // the wait was cut short: what the reply would have said is unknown
    replyCode = 0;
    return kFtpNoReply;
  }
  if (replyCode == kFtpCodeFileUnavailable) return kFtpFileUnavailable;
  return FtpReplyClass(replyCode);
}

long FtpSession::SendAll(int socket, const char* bytes, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    const size_t piece = count - sent < static_cast<size_t>(kFtpSendPiece) ? count - sent : kFtpSendPiece;
    const int limitMs = WalkWaitMs(limits.receiveMs);
    if (walkTimeUp) return -1;
    long r = mvplat::SendSome(socket, bytes + sent, piece, limitMs);
    if (r == mvplat::kSocketTimedOut) r = -1;
    if (r <= 0) return r;
    sent += static_cast<size_t>(r);
  }
  return static_cast<long>(sent);
}

long FtpSession::SendLine(int socket, const char* line) {
  if (socket == -1) return -1;
  command.assign(line);
  command.append("\r\n");
  return SendAll(socket, command.data(), command.size());
}

FtpReply FtpSession::Command(int socket, const char* line) {
  replyCode = 0;
  if (SendLine(socket, line) == -1) return kFtpNoReply;
  return ReadReply(socket);
}

FtpReply FtpSession::CommandF(int socket, const char* format, ...) {
  char line[kFtpFormattedCommandLimit + 1];
  va_list args;
  va_start(args, format);
  const bool fits = mvplat::FormatIntoV(line, sizeof line, format, args);
  va_end(args);
  if (!fits) {
    replyCode = 0;
    return kFtpNoReply;
  }
  return Command(socket, line);
}

// The class of the reply code as it stands (a 550 as its class, 5).
FtpReply FtpSession::ChangeDir(int socket, const char* path) {
  if (path == nullptr || path[0] == '\0') return kFtpRefused;
  if (CommandF(socket, "CWD %s", path) == kFtpRefused && replyCode == kFtpCodeNotUnderstood)
    CommandF(socket, "XCWD %s", path);
  return static_cast<FtpReply>(replyCode / 100);
}

FtpReply FtpSession::PrintDir(int socket) {
  if (Command(socket, "PWD") == kFtpRefused && replyCode == kFtpCodeNotUnderstood) Command(socket, "XPWD");
  return static_cast<FtpReply>(replyCode / 100);
}
