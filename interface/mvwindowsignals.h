#pragma once
// The operator's signals in the window console, as the headless console takes them: Ctrl+C and
// SIGTERM end it as closing its window does (onQuit; the application's shut-down guard decides
// whether the event loop quits now or after a maintenance run), SIGUSR1 starts a maintenance run
// as mvctl does (onMaintain). Both run on the UI thread. Needs a QCoreApplication; a later call in
// the same application only replaces what runs, one in a new application watches the signals there.
#include <functional>

void MvHandleConsoleSignals(std::function<void()> onQuit, std::function<void()> onMaintain);
