/*
 * Turns SIGINT, SIGTERM and SIGUSR1 into callbacks on the event loop's thread. The signal handler
 * writes the signal number as one byte into a pipe; a socket notifier on the read end then drains
 * the pipe and runs the maintenance callback, the quit callback, or both.
 */
#include "interface/mvconsolesignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <utility>

namespace {

int g_signalPipe[2] = {-1, -1};
std::function<void()> g_onQuit;      // UI thread only
std::function<void()> g_onMaintain;  // UI thread only

void OnConsoleSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Only async-signal-safe work here: the event loop picks the byte up.
  [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
}

void HandleArrivedSignals() {
  bool quit = false;
  bool maintain = false;
  unsigned char bytes[16];
  ssize_t got;
  // The read end is non-blocking, so the loop ends when the pipe is empty. Signals drained
  // together run each callback at most once.
  while ((got = read(g_signalPipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (bytes[i] == SIGUSR1) maintain = true;
      else quit = true;
    }
  }
  if (maintain && g_onMaintain) g_onMaintain();
  if (!quit) return;
  if (g_onQuit) g_onQuit();
  else QCoreApplication::quit();
}

}  // namespace

void MvHandleConsoleSignals(std::function<void()> onQuit, std::function<void()> onMaintain) {
  g_onQuit = std::move(onQuit);
  g_onMaintain = std::move(onMaintain);
  // A later call has replaced the callbacks by now and stops here, so the pipe, notifier and
  // handlers are set up once.
  if (g_signalPipe[0] >= 0 || pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), &HandleArrivedSignals);
  struct sigaction action = {};
  action.sa_handler = &OnConsoleSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signal, &action, nullptr);
}
