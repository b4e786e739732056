#pragma once
// The one checked builder of index-file paths (store/mvfilenames.h has their pattern).
//
// MachineName comes from the network (NetBIOS) or from an operator list, so it is checked before it
// names a file: it must be non-empty, terminated within its field, and must not be "." or ".." or
// contain '/'. Every user of the index files (kDirectoryFileExtension, kNameFileExtension,
// kFtpLogExtension) builds its paths here.
#include <cstddef>

#include "store/mvfilenames.h"
// The machine map's MachineName field: a machine name is NUL-terminated within these bytes.
constexpr size_t kMachineNameFieldSize = 17;

// Why a machine name cannot name a file, or null when it can. fieldSize bounds the read.
const char* UnsafeMachineNameReason(const char* machineName, size_t fieldSize);
// Builds the path into out (outSize bytes). False when the name is unsafe or the path does not fit.
bool BuildIndexFilePath(char* out, size_t outSize, const char* dataDirectory, const char* machineName,
                        size_t nameFieldSize, const char* extension);
