#pragma once
// The application object: runs the operator window over the process-wide service host.
//
// Run creates the window (which starts the host once every panel exists), shows it, runs the
// event loop until the window is closed (or Ctrl+C / SIGTERM; during a maintenance run only once
// the run has ended, see mvshutdownguard.h), then tears the window down (which releases the panels
// and stops the host). Start-up failures end the process through FatalError, shown in a modal
// message box when a display is available and on stderr otherwise.
class MvConsoleApp {
 public:
  MvConsoleApp() = default;
  MvConsoleApp(const MvConsoleApp&) = delete;
  MvConsoleApp& operator=(const MvConsoleApp&) = delete;

  int Run(int argc, char** argv);
};

// False on the platforms that show nothing (offscreen, minimal); needs a QGuiApplication.
bool MvDisplayAvailable();
