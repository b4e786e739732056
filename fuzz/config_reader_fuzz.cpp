// Feeds arbitrary bytes as moravel.ini to the settings reader.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/mvsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  MvSettings settings;
  std::string error;
  std::vector<std::string> warnings;
  const bool ok = settings.Read(file, "moravel.ini", &error, &warnings);
  // A refused file always says why; an accepted one has every required key within its range.
  if (!ok && error.empty()) __builtin_trap();
  if (ok)
    for (const MvSettingKey& key : MvSettingKeys())
      if (key.words == nullptr && (settings.Number(key.name) < key.min || settings.Number(key.name) > key.max) &&
          settings.Given(key.name))
        __builtin_trap();
  std::fclose(file);
  return 0;
}
