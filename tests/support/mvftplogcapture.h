#pragma once
// Captures what the FTP client prints: while an object lives it is the FTP log target, and the FTP
// session starts afresh with the given time limits (short ones by default, so silent peers cost
// little).
#include <mutex>
#include <string>

#include "netutils/mvftpclient.h"
#include "netutils/mvftplog.h"

namespace mvtest {

class FtpLogCapture : public ConsoleSink {
 public:
  explicit FtpLogCapture(int limitMs = 3000) {
    FtpSession() = FtpSessionRecord{};
    FtpSession().limits = FtpTimeLimits{limitMs, limitMs, limitMs};
    SetFtpLogTarget(this);
  }
  ~FtpLogCapture() override {
    SetFtpLogTarget(nullptr);
    FtpSession() = FtpSessionRecord{};
  }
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

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace mvtest
