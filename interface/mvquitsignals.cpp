/*
 * Carries SIGINT and SIGTERM from the signal handler to the event loop's thread. The handler
 * writes one byte into a pipe, and a socket notifier on its read end drains it and runs the quit
 * callback, or quits the application when none is set.
 */
#include "interface/mvquitsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <utility>

namespace {

int g_signalPipe[2] = {-1, -1};
std::function<void()> g_onQuit;  // UI thread only

void OnQuitSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here: the event loop picks the byte up.
  [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
}

}  // namespace

void MvQuitEventLoopOnSignals(std::function<void()> onQuit) {
  g_onQuit = std::move(onQuit);
  if (g_signalPipe[0] >= 0 || pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [] {
    char drained[16];
    // Bytes left in the pipe would make the notifier fire again; several signals drained together
    // lead to one quit.
    while (read(g_signalPipe[0], drained, sizeof drained) > 0) {
    }
    if (g_onQuit) g_onQuit();
    else QCoreApplication::quit();
  });
  struct sigaction action = {};
  action.sa_handler = &OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
