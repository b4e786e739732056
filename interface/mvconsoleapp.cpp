#include "interface/mvconsoleapp.h"

#include <QApplication>
#include <QMessageBox>
#include <clocale>
#include <memory>

#include "apps/mvfatalerror.h"
#include "interface/mvquitsignals.h"
#include "interface/mvuiwndframe.h"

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
  MvQuitEventLoopOnSignals();
  auto frame = std::make_unique<MvUiWndFrame>();
  frame->show();
  const int status = app.exec();
  // The event loop has ended, so every console request already fails at once; the panels go and
  // the host stops (joining every worker) before the application object does.
  frame.reset();
  SetFatalErrorPresenter(nullptr);
  return status;
}
