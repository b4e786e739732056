#pragma once
// Fields of one line of a LIST reply in the usual long format: type and permissions, link count,
// owner, group, size, month, day, time or year, name. Fields are separated by runs of blanks (0x20
// only); the name is the rest of the line, blanks inside it included. A line with fewer fields
// gives an empty name and a size of 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// True when the line's first character is 'd'.
bool ListingIsDirectory(const char* line);
// Where the name begins: after 8 fields, or at the end of the text.
const char* ListingName(const char* line);
// The fifth field as a decimal number, read as atoi reads one (leading blanks and a sign allowed,
// digits up to the first other character), wrapping modulo 2^32.
int32_t ListingSize(const char* line);

// A listing line longer than this is passed over whole: a cut name would name another file.
constexpr size_t kListingLineLimit = 4096;

// Reads a stored listing line by line and hands each line, cut at its first CR, to take, until take
// returns false. A line that holds a NUL before its end is passed over whole (cut there it would
// name another file), and so is a last line without its line break: it may have been cut short.
void ReadListingLines(FILE* listing, bool (*take)(const char* line, void* context), void* context);
