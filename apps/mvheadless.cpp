#include "apps/mvheadless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "apps/mvconsolelog.h"
#include "apps/mvcontrolserver.h"
#include "apps/mvfatalerror.h"
#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  if (signal == SIGHUP) MvRequestConsoleLogReopen();
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Only async-signal-safe work here: the main loop reads the byte.
  [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

bool InstallSignals() {
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaction(signal, &action, nullptr);
  return true;
}

// Handles the signals that arrived; false once the console is to stop.
bool HandleSignals(MvServiceHost& host) {
  bool keepRunning = true;
  unsigned char bytes[16];
  ssize_t got;
  while ((got = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (bytes[i] == SIGINT || bytes[i] == SIGTERM) keepRunning = false;
      else if (bytes[i] == SIGUSR1) MvStartMaintenance(host);
    }
  }
  return keepRunning;
}

}  // namespace

int MvRunHeadless(const MvConsoleOptions& options) {
  SetFatalErrorExitStatus(kMvExitStartup);
  if (!InstallSignals()) {
    std::perror("mvconsole: signal pipe");
    return kMvExitStartup;
  }
  MvServiceHost& host = MvHost();
  std::shared_ptr<MvConsoleLog> log = MvMakeConsoleLog(options.logLimits);
  host.SetConsoleLog(log);
  host.Start();  // a fatal start-up problem ends the process here, with its message on stderr

  MvControlServer control;
  std::string error;
  if (!control.Open(&error)) {
    std::fprintf(stderr, "mvconsole: the control socket cannot be opened: %s\n", error.c_str());
    host.Stop();
    return kMvExitStartup;
  }
  std::fprintf(stderr, "mvconsole: running headless in %s (logs in %s, control socket %s)\n", host.DataDirectory(),
               log->Directory().c_str(), kControlSocketPath);

  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + std::chrono::seconds(1);
  bool running = true;
  while (running) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {control.Fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait > 0 ? static_cast<int>(wait) : 0);
    if (ready < 0 && errno != EINTR) {
      std::perror("mvconsole: poll");
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) running = HandleSignals(host);
    if (!running) break;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) control.ServeReady(host);
    if (Clock::now() >= nextTick) {
      MvScanControlTick(host);
      nextTick += std::chrono::seconds(1);
      if (nextTick < Clock::now()) nextTick = Clock::now() + std::chrono::seconds(1);
    }
  }
  std::fprintf(stderr, "mvconsole: stopping\n");
  control.Close();
  host.Stop();
  host.SetConsoleLog(nullptr);
  return kMvExitOk;
}
