// moravel.ini in the working directory (the data directory): read through the table of keys
// (apps/mvsettings.h); a file it refuses ends the start with the reason.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/mvfatalerror.h"
#include "apps/mvservicehost.h"
#include "platform/file_handle.h"

void MvServiceHost::ReadConfig() {
  dataDirectory_[0] = '\0';
  if (getcwd(dataDirectory_, sizeof dataDirectory_) == nullptr) {
    const std::string message = std::string("The working directory (the data directory) could not be read, or its path is "
                                            "longer than 257 characters. (") + std::strerror(errno) + ")";
    dataDirectory_[0] = '\0';
    FatalError(message.c_str());
  }
  const std::string path = DataFilePath(dataDirectory_, kConfigFile);
  // A named pipe or a device under the name gives this message instead of a start that never ends.
  int openError = 0;
  const mvplat::UniqueFile config = mvplat::OpenRegularFile(kConfigFile, "r", &openError);
  if (config == nullptr) {
    const std::string message = std::string("moravel.ini could not be ") + (openError == ENOENT ? "found" : "read") +
                                " (" + path + ": " + mvplat::OpenProblem(openError) + ")";
    dataDirectory_[0] = '\0';
    FatalError(message.c_str());
  }
  std::string error;
  std::vector<std::string> warnings;
  MvSettings settings;
  const bool read = settings.Read(config.get(), path, &error, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "MoravelSearch: warning: %s\n", warning.c_str());
  if (!read) {
    dataDirectory_[0] = '\0';
    FatalError(error.c_str());
  }
  settings_ = std::move(settings);
  protocols_ = ProtocolSettingsOf(settings_);
  CheckDataDirectory();
}
