/*
 * Builds an index-file path only after the machine name has passed a check, and leaves out as an
 * empty string when either step fails.
 */
#include "netutils/mvindexpath.h"

#include <cstring>


const char* UnsafeMachineNameReason(const char* machineName, size_t fieldSize) {
  const size_t len = strnlen(machineName, fieldSize);
  // strnlen returns fieldSize itself when it meets no NUL, so this test has to come before the
  // strcmp calls, which read on to a terminator.
  if (len == fieldSize) return "the name has no terminator";
  if (len == 0) return "the name is empty";
  if (std::strcmp(machineName, ".") == 0 || std::strcmp(machineName, "..") == 0) return "the name is a directory reference";
  if (std::memchr(machineName, '/', len) != nullptr) return "the name contains '/'";
  return nullptr;
}

bool BuildIndexFilePath(char* out, size_t outSize, const char* dataDirectory, const char* machineName,
                        size_t nameFieldSize, const char* extension) {
  if (outSize == 0) return false;
  out[0] = '\0';
  if (UnsafeMachineNameReason(machineName, nameFieldSize) != nullptr) return false;
  if (!IndexFilePathOf(out, outSize, dataDirectory, machineName, extension)) {
    out[0] = '\0';
    return false;
  }
  return true;
}
