// Placeholder until the FTP site walk is built: no site is indexed.
#include "netutils/mvftpindexer.h"

bool FtpIndexSite(ConsoleSink*, const char*, const char*, const char*, const char*, int) { return false; }
