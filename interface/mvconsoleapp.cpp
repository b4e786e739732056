#include "interface/mvconsoleapp.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <clocale>
#include <cstdio>
#include <memory>

#include "apps/mvcontrolserver.h"
#include "apps/mvfatalerror.h"
#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"
#include "interface/mvshutdownguard.h"
#include "interface/mvuiwndframe.h"
#include "interface/mvwindowsignals.h"

namespace {

void ShowFatalErrorBox(const char* message) {
  QMessageBox::critical(nullptr, QStringLiteral("MoravelSearch: Critical Error"), QString::fromLocal8Bit(message),
                        QMessageBox::Ok);
}

}  // namespace

bool MvDisplayAvailable() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

int MvConsoleApp::Run(int argc, char** argv) {
  QApplication app(argc, argv);
  // Qt takes the user's locale from the environment, but the console's texts are those of the C
  // locale: times with AM/PM and English day and month names, numbers with a decimal point.
  std::setlocale(LC_TIME, "C");
  std::setlocale(LC_NUMERIC, "C");
  if (MvDisplayAvailable()) SetFatalErrorPresenter(&ShowFatalErrorBox);
  auto frame = std::make_unique<MvUiWndFrame>();
  auto* guard = new MvShutdownGuard(frame.get());  // owned by the frame
  MvHandleConsoleSignals([guard] { guard->RequestQuit(); }, [] { MvStartMaintenance(MvHost()); });
  frame->show();
  // mvctl reaches the window's console as it reaches the headless one; its requests are served on
  // this thread, like the buttons.
  MvControlServer control;
  std::unique_ptr<QSocketNotifier> controlNotifier;
  if (std::string error; !control.Open(&error)) {
    std::fprintf(stderr, "mvconsole: the control socket cannot be opened, mvctl will not reach this console: %s\n",
                 error.c_str());
  } else {
    controlNotifier = std::make_unique<QSocketNotifier>(control.Fd(), QSocketNotifier::Read);
    QObject::connect(controlNotifier.get(), &QSocketNotifier::activated, [&control] { control.ServeReady(MvHost()); });
  }
  const int status = app.exec();
  controlNotifier.reset();
  control.Close();
  MvHandleConsoleSignals(nullptr, nullptr);
  // The event loop has ended, so every console request already fails at once; the panels go and
  // the host stops (joining every worker) before the application object does.
  frame.reset();
  SetFatalErrorPresenter(nullptr);
  return status;
}
