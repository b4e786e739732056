/*
 * Watches a descriptor from the Qt event loop; when it becomes readable, the pending requests are
 * taken and the stored callbacks run as ordinary UI-thread code, not inside a signal handler.
 */
#include "interface/mvwindowsignals.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <utility>

#include "apps/mvconsolesignals.h"

namespace {

std::function<void()> g_onQuit;      // UI thread only
std::function<void()> g_onMaintain;  // UI thread only
QPointer<QSocketNotifier> g_notifier;  // goes with the application that owns it

void HandleArrivedRequests() {
  const MvConsoleRequests requests = MvTakeConsoleRequests();
  // Maintenance comes first, so when both requests arrive together the run is asked for before the
  // quit.
  if (requests.maintain && g_onMaintain) g_onMaintain();
  if (!requests.stop) return;
  if (g_onQuit) g_onQuit();
  else QCoreApplication::quit();
}

}  // namespace

void MvHandleConsoleSignals(std::function<void()> onQuit, std::function<void()> onMaintain) {
  g_onQuit = std::move(onQuit);
  g_onMaintain = std::move(onMaintain);
  // Null again once the owning application has deleted its notifier, which lets a new one be set
  // up.
  if (g_notifier) return;
  const int fd = MvInstallConsoleSignals();
  if (fd < 0) return;
  g_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(g_notifier, &QSocketNotifier::activated, QCoreApplication::instance(), &HandleArrivedRequests);
}
