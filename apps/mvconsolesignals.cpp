/*
 * Carries SIGINT, SIGTERM and SIGUSR1 out of the handler as single bytes in a pipe, which the
 * console's loop drains into a set of requests.
 */
#include "apps/mvconsolesignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnConsoleSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Only async-signal-safe work here: the console's loop reads the byte.
  [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

int MvInstallConsoleSignals() {
  if (g_signalPipe[0] >= 0) return g_signalPipe[0];
  // Non-blocking at both ends: a full pipe cannot stall the handler, and the draining read ends
  // once the pipe is empty. The pipe must exist before a handler can write to it.
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action = {};
  action.sa_handler = &OnConsoleSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signal, &action, nullptr);
  return g_signalPipe[0];
}

MvConsoleRequests MvTakeConsoleRequests() {
  MvConsoleRequests requests;
  if (g_signalPipe[0] < 0) return requests;
  unsigned char bytes[16];
  ssize_t got;
  while ((got = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      // Repeated signals merge into one request.
      if (bytes[i] == SIGUSR1) requests.maintain = true;
      else requests.stop = true;
    }
  }
  return requests;
}
