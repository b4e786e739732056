// moravel.ini: three required time limits in seconds, and the optional per-machine limits of a
// walk, read from the working directory.
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "apps/mvfatalerror.h"
#include "apps/mvservicehost.h"
#include "platform/file_handle.h"
#include "netutils/mvwalklimits.h"

namespace {
const char* SkipBlanks(const char* text) {
  while (*text == ' ') ++text;
  return text;
}

// atol of a 32-bit long: leading white space, optional sign, decimal digits; no digits give 0, and
// a number beyond the range stays at its nearest end rather than wrapping (to 0, say).
int32_t SettingValue(const char* text) {
  const long long number = std::strtoll(text, nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number);
}
// A walk limit: a positive number, else the default (a limit of 0 would leave no walk at all).
uint32_t WalkLimitValue(int32_t number, uint32_t fallback) {
  return number > 0 ? static_cast<uint32_t>(number) : fallback;
}
}  // namespace

void MvServiceHost::ReadConfigLine(FILE* file, char* key, char* value) {
  char line[258];
  key[0] = '\0';
  value[0] = '\0';
  // Section headers mean nothing: read on to the next line (in a loop, so that no run of headers
  // can exhaust the stack). Lines longer than 255 characters arrive in 255-character pieces, each
  // read as a line. A last line without a line break is read like any other.
  do {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, 256, file) == nullptr) return;
    const size_t len = std::strlen(line);
    std::memcpy(line + len, "\n", 2);
  } while (line[0] == '[');
  // strtok semantics: the first token ends at '=' or a line break, but the key is read from the
  // start of the line (so a line of line breaks is a key that matches nothing).
  char* save = nullptr;
  (void)strtok_r(line, "=\n", &save);
  const char* valueText = strtok_r(nullptr, "\n", &save);

  const char* keyText = SkipBlanks(line);
  std::strncpy(key, keyText, 255);
  key[255] = '\0';
  if (valueText != nullptr) {
    std::strncpy(value, SkipBlanks(valueText), 255);
    value[255] = '\0';
  }
}

void MvServiceHost::ReadConfig() {
  const mvplat::UniqueFile config = mvplat::OpenFile("moravel.ini", "r");
  if (config == nullptr) FatalError("moravel.ini could not be found");
  FILE* file = config.get();

  dataDirectory_[0] = '\0';
  indexRefresh_ = 0;
  indexExpire_ = 0;
  nameExpire_ = 0;
  indexMaxRecords_ = kDefaultIndexMaxRecords;
  indexMaxSeconds_ = kDefaultIndexMaxSeconds;
  char key[256];
  char value[256];
  for (;;) {
    ReadConfigLine(file, key, value);
    if (key[0] == '\0') break;
    const int32_t number = SettingValue(value);
    if (strcasecmp(key, "IndexRefresh") == 0) indexRefresh_ = number;
    else if (strcasecmp(key, "IndexExpire") == 0) indexExpire_ = number;
    else if (strcasecmp(key, "NameExpire") == 0) nameExpire_ = number;
    else if (strcasecmp(key, "IndexMaxRecords") == 0) indexMaxRecords_ = WalkLimitValue(number, kDefaultIndexMaxRecords);
    else if (strcasecmp(key, "IndexMaxSeconds") == 0) indexMaxSeconds_ = WalkLimitValue(number, kDefaultIndexMaxSeconds);
  }

  if (indexRefresh_ == 0 || indexExpire_ == 0 || nameExpire_ == 0)
    FatalError("Invalid (or missing) time values in moravel.ini");

  if (getcwd(dataDirectory_, sizeof dataDirectory_) == nullptr) {
    dataDirectory_[0] = '\0';
    FatalError("The working directory (the data directory) could not be read, or its path is longer than 257 characters.");
  }
  CheckDataDirectory();
}
