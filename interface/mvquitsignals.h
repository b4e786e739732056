#pragma once
// Ctrl+C and SIGTERM end the console as closing its window does: the event loop quits, so the
// panels are released and the host stops before the process exits. Needs a QCoreApplication.
void MvQuitEventLoopOnSignals();
