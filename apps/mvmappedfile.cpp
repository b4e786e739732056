/*
 * Opens the file by passing both names on to mapping_.
 */
#include "apps/mvmappedfile.h"

bool MvMappedFile::Open(const char* fileName, const char* mappingName) { return mapping_.Open(fileName, mappingName); }
