/*
 * Runs the console as one poll loop on the calling thread. The signal descriptor and the control
 * socket wake it early, and the poll timeout wakes it for the one-second tick. Signals are set up
 * before the host starts; the shut-down closes the control socket, stops the host and detaches the
 * log, in that order.
 */
#include "apps/mvheadless.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "apps/mvconsolelog.h"
#include "apps/mvconsolesignals.h"
#include "apps/mvcontrolserver.h"
#include "apps/mvfatalerror.h"
#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"

int MvRunHeadless(const MvConsoleOptions& options) {
  // Set before host.Start(), whose fatal errors would otherwise exit with status 0.
  SetFatalErrorExitStatus(kMvExitStartup);
  MvReopenConsoleLogsOnSighup();
  const int signalFd = MvInstallConsoleSignals();
  if (signalFd < 0) {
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
               log->Directory().c_str(), kControlSocketFile);

  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    // Recomputed on each pass, so signals and socket requests do not push the tick back; a
    // deadline already past polls without waiting.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {control.Fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait > 0 ? static_cast<int>(wait) : 0);
    if (ready < 0 && errno != EINTR) {
      std::perror("mvconsole: poll");
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      const MvConsoleRequests requests = MvTakeConsoleRequests();
      // Stop wins when both requests arrive together: no maintenance is started.
      if (requests.stop) break;
      if (requests.maintain) MvStartMaintenance(host);
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) control.ServeReady(host);
    if (Clock::now() >= nextTick) {
      MvScanControlTick(host);
      nextTick += std::chrono::seconds(1);
      // Missed ticks are dropped, not caught up: due at 10 s but run at 15 s, the next would be 11
      // s and becomes 16 s.
      if (nextTick < Clock::now()) nextTick = Clock::now() + std::chrono::seconds(1);
    }
  }
  std::fprintf(stderr, "mvconsole: stopping\n");
  control.Close();
  host.Stop();
  host.SetConsoleLog(nullptr);
  return kMvExitOk;
}
