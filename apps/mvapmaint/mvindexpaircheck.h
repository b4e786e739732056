#pragma once
// The check of a machine's index file pair before it is compiled: a finished pair has a name file
// whose byte 9 before its end (its only byte, for a file shorter than 9 bytes) is the end mark '>'
// and a directory file whose last byte is 0x00.
#include <cstdio>

enum class IndexPairState { kValid, kEmpty, kCorrupt };

// Both files open for reading (binary); their read positions are moved.
IndexPairState CheckIndexPair(FILE* nameFile, FILE* dirFile);
