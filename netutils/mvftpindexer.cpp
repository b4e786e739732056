// Placeholder until the FTP site indexer is built: no site is listed.
#include "netutils/mvftpindexer.h"

bool FindFtpSite(const char*, char*, char*, char*, int*) { return false; }
bool FtpIndexSite(ConsoleSink*, const char*, const char*, const char*, const char*, int) { return false; }
