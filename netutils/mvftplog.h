#pragma once
// Console-and-file log of the FTP client. The FTP site indexer sets the target console and the
// open log file of the site it crawls; only the index service's thread runs the FTP client.
#include <cstdio>

#include "platform/console_window.h"

void SetFtpLogTarget(ConsoleSink* target);
void SetFtpLogFile(FILE* file);
FILE* FtpLogFile();

// Print(text) on the FTP log target (if any).
void FtpConsolePrint(const char* text);
// Formats printf-style (cut at 2048 characters), prints it on the target and writes the same
// characters to the log file when one is open.
void FtpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As FtpLog (cut at 6144 characters), then a line break on both.
void FtpLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
