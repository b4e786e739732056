#pragma once
// FTP site indexing: the site list look-up and the crawl of one site into the machine's index files.
#include "platform/console_window.h"

constexpr int kFtpSiteFieldSize = 256;

// Looks the machine's address up in data/FtpSites.txt. user, password and host are buffers of at
// least kFtpSiteFieldSize bytes. True when the site is listed.
bool FindFtpSite(const char* ipAddress, char* user, char* password, char* host, int* port);
// Crawls the site into the index files of machineName; service is the FTP log target.
// False when the logon failed, true otherwise.
bool FtpIndexSite(ConsoleSink* service, const char* machineName, const char* user, const char* password,
                  const char* host, int port);
