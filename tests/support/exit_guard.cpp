// A test process that ends through exit() before its tests have finished (FatalError ends the
// process with status 0) must not look like a pass: outside a death-test child such an exit is
// turned into a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
bool g_testsFinished = false;

class FinishListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override { g_testsFinished = true; }
};

void FailEarlyExit() {
  if (g_testsFinished || ::testing::internal::InDeathTestChild()) return;
  std::fputs("\n*** the test process exited before its tests finished ***\n", stderr);
  std::fflush(stderr);
  _exit(1);
}

struct InstallGuard {
  InstallGuard() {
    std::atexit(FailEarlyExit);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FinishListener);
  }
} g_installGuard;
}  // namespace
