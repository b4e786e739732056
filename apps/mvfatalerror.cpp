/*
 * Shows a message through a replaceable function, then exits. The presenter and the status are
 * atomics, so one thread may swap them while another reads.
 */
#include "apps/mvfatalerror.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// Null stands for PresentOnStderr, chosen at the call.
std::atomic<FatalErrorPresenter> g_presenter{nullptr};
std::atomic<int> g_exitStatus{0};

void PresentOnStderr(const char* message) {
  std::fprintf(stderr, "MoravelSearch: Critical Error: %s\n", message);
  std::fflush(stderr);
}
}  // namespace

void FatalError(const char* message) {
  FatalErrorPresenter presenter = g_presenter.load();
  (presenter != nullptr ? presenter : PresentOnStderr)(message);
  // Read after the presenter returns, so a status set meanwhile still counts.
  std::exit(g_exitStatus.load());
}

FatalErrorPresenter SetFatalErrorPresenter(FatalErrorPresenter presenter) { return g_presenter.exchange(presenter); }

int SetFatalErrorExitStatus(int status) { return g_exitStatus.exchange(status); }
