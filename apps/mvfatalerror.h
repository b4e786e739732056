#pragma once
// The end of the process for start-up problems that leave the console unusable: the message is
// shown by the installed presenter (the window installs a modal message box titled
// "MoravelSearch: Critical Error"; by default it goes to stderr), then the process exits with
// status 0 through the normal exit path, so static destructors run. The headless console, which
// has no one to show a box to, sets a non-zero status so that a service manager sees the failure.

using FatalErrorPresenter = void (*)(const char* message);

[[noreturn]] void FatalError(const char* message);
// nullptr restores the stderr presenter. Returns the previous one.
FatalErrorPresenter SetFatalErrorPresenter(FatalErrorPresenter presenter);
// The exit status of FatalError (0 unless set). Returns the previous one.
int SetFatalErrorExitStatus(int status);
