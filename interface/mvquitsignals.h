#pragma once
// Ctrl+C and SIGTERM end the console as closing its window does: onQuit runs on the UI thread
// (the application's shut-down guard decides whether the event loop quits now or after a
// maintenance run). Needs a QCoreApplication. Installed once per process; a later call only
// replaces what runs.
#include <functional>

void MvQuitEventLoopOnSignals(std::function<void()> onQuit);
