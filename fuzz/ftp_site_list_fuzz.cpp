// Feeds arbitrary bytes as data/FtpSites.txt to the site list look-up.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "netutils/mvftpindexer.h"
#include "netutils/mvftpsites.h"

// Searches the input for two fixed keys, reopening it for each so both look-ups start at the first
// byte, and checks the text fields of a match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* key : {"10.0.0.5", "a"}) {
    FILE* list = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (list == nullptr) return 0;
    char user[kFtpSiteFieldSize];
    char password[kFtpSiteFieldSize];
    char host[kFtpSiteFieldSize];
    int port = 0;
    if (FindFtpSiteIn(list, key, user, password, host, &port)) {
      for (const char* field : {user, password, host}) {
        // Stricter than termination: the longest field that passes has kFtpSiteFieldSize - 2
        // characters.
        if (strnlen(field, kFtpSiteFieldSize) >= kFtpSiteFieldSize - 1) __builtin_trap();
      }
    }
    std::fclose(list);
  }
  return 0;
}
