// FTP site list look-up (FindFtpSite is declared with the indexer).
#include "netutils/mvftpsites.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "netutils/mvftpindexer.h"
#include "netutils/mvindexpath.h"
#include "platform/file_handle.h"
#include "platform/text.h"

namespace {

constexpr int kLineLimit = 255;  // characters per line, its line break included

// Reads one line of at most kLineLimit characters into line (kLineLimit + 1 bytes), without its line
// break, so a text holds at most kLineLimit - 1 characters. The rest of a longer line is passed over
// so that the next read starts on the next line. A list written with CR LF line ends reads as one
// written with LF alone.
// False at the end of the file.
bool ReadListLine(FILE* list, char (&line)[kLineLimit + 1]) {
  if (std::fgets(line, sizeof line, list) == nullptr) return false;
  size_t len = std::strlen(line);
  if (len > 0 && line[len - 1] == '\n') {
    line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[len - 1] = '\0';
  } else if (len == kLineLimit) {
    line[len - 1] = '\0';  // as for a line of full length: its last character is taken for the break
    int c;
    while ((c = std::fgetc(list)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

bool FindFtpSiteIn(FILE* list, const char* ipAddress, char* user, char* password, char* host, int* port) {
  char line[kLineLimit + 1];
  if (!ReadListLine(list, line)) return false;
  const int count = std::atoi(line);
  for (int site = 0; site < count; ++site) {
    if (!ReadListLine(list, line)) return false;
    if (strcasecmp(line, ipAddress) == 0) {
      char fields[3][kLineLimit + 1];
      for (auto& field : fields) {
        if (!ReadListLine(list, field)) return false;
      }
      if (!ReadListLine(list, line)) return false;
      mvplat::CopyField(user, kFtpSiteFieldSize, fields[0], sizeof fields[0]);
      mvplat::CopyField(password, kFtpSiteFieldSize, fields[1], sizeof fields[1]);
      mvplat::CopyField(host, kFtpSiteFieldSize, fields[2], sizeof fields[2]);
      *port = std::atoi(line);
      return true;
    }
    for (int skip = 0; skip < 4; ++skip) {
      if (!ReadListLine(list, line)) return false;
    }
  }
  return false;
}

bool FindFtpSite(const char* dataDirectory, const char* ipAddress, char* user, char* password, char* host, int* port) {
  char path[kPathSize];
  if (!DataFilePath(path, dataDirectory, kFtpSitesFile)) return false;
  // Never waits on a named pipe under the name; only a regular file is read.
  const mvplat::UniqueFile list = mvplat::OpenRegularFile(path, "r");
  return list != nullptr && FindFtpSiteIn(list.get(), ipAddress, user, password, host, port);
}
