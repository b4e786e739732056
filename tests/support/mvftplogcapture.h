#pragma once
// Captures what the FTP client prints: while an object lives it is the console of its own FTP
// session (session) and of every site's walk, and the sessions start with the given time limits
// (short ones by default, so silent peers cost little).
#include <mutex>
#include <string>

#include "netutils/mvftpclient.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvftplog.h"

namespace mvtest {

class FtpLogCapture : public ConsoleSink {
 public:
  explicit FtpLogCapture(int limitMs = 3000) : session(FtpTimeLimits{limitMs, limitMs, limitMs}) {
    FtpSiteTimeLimits() = session.limits;
    session.log.SetConsole(this);
  }
  ~FtpLogCapture() override { FtpSiteTimeLimits() = FtpTimeLimits{}; }
  void Print(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
  }
  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

  // A session of its own for tests of the client's single operations.
  FtpSession session;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace mvtest
