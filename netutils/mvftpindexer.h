#pragma once
// FTP site indexing: the site list look-up and the crawl of one site into the machine's index files.
#include "platform/console_window.h"

constexpr int kFtpSiteFieldSize = 256;

// Looks the machine's address up in <dataDirectory>/data/FtpSites.txt. user, password and host are
// buffers of at least kFtpSiteFieldSize bytes. True when the site is listed.
bool FindFtpSite(const char* dataDirectory, const char* ipAddress, char* user, char* password, char* host, int* port);
// Crawls the site into the index files of machineName; service is the FTP log target.
// False when the logon failed (or the machine's files cannot be created), true otherwise.
// Writes <dataDirectory>/temp/index/<machineName>.log and, after a logon, the .tmd/.tmn pair.
bool FtpIndexSite(ConsoleSink* service, const char* dataDirectory, const char* machineName, const char* user,
                  const char* password, const char* host, int port);

// The walk of the logged-on site: pops each queued directory, writes its directory entry, changes
// into it and lists it; a transient failure reconnects (with the same account) and retries the
// directory at the end of the queue, a few times at most.
void FtpWalk(const char* user, const char* password, const char* host, int port);
// Runs the listing command into the temporary listing file and takes its lines: subdirectories
// (names not beginning with '.') are queued, files recorded in the name file. The transfer's result.
int FtpListDirectory(int controlSocket, const char* command);
