#pragma once
// Short probe time limits for the life of the object, so that no test waits 20 s for an echo.
#include "netutils/mvnupinger/mvnupinger.h"

namespace mvtest {

class ScopedProbeLimits {
 public:
  explicit ScopedProbeLimits(const MvProbeLimits& limits) : saved_(MvNuPinger::Limits()) {
    MvNuPinger::SetLimits(limits);
  }
  ~ScopedProbeLimits() { MvNuPinger::SetLimits(saved_); }
  ScopedProbeLimits(const ScopedProbeLimits&) = delete;
  ScopedProbeLimits& operator=(const ScopedProbeLimits&) = delete;

 private:
  MvProbeLimits saved_;
};

}  // namespace mvtest
