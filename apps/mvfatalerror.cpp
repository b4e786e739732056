#include "apps/mvfatalerror.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<FatalErrorPresenter> g_presenter{nullptr};

void PresentOnStderr(const char* message) {
  std::fprintf(stderr, "MoravelSearch: Critical Error: %s\n", message);
  std::fflush(stderr);
}
}  // namespace

void FatalError(const char* message) {
  FatalErrorPresenter presenter = g_presenter.load();
  (presenter != nullptr ? presenter : PresentOnStderr)(message);
  std::exit(0);
}

FatalErrorPresenter SetFatalErrorPresenter(FatalErrorPresenter presenter) { return g_presenter.exchange(presenter); }
