#pragma once
// The operator's two exception lists, read as text: a count N on the first line, then N entries of
// fixed lines each. A line is read with at most 127 characters (a longer one comes back in pieces);
// CR LF reads as one line end and only the line end is removed. A count of 0 or less, or a first
// line that is not a number, gives no entries; a list that ends early ends at the end of the file
// (an entry cut short is dropped).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// data/ValidException.txt: key (IP address), name (at most 19 kept), scan flag.
struct ValidExceptionEntry {
  std::string key;
  std::string name;
  int32_t flag = 0;
};

// data/MachineException.txt: key (IP address), exception name (at most 127 kept).
struct MachineExceptionEntry {
  std::string key;
  std::string name;
};

// Reads the next line into line without its line end. False at the end of the file.
bool ReadOperatorLine(FILE* file, std::string& line);
// A decimal number as the C library's atoi reads it (0 when the text is not a number), clamped to int.
int32_t ParseOperatorNumber(const std::string& text);

std::vector<ValidExceptionEntry> ReadValidExceptions(FILE* file);
std::vector<MachineExceptionEntry> ReadMachineExceptions(FILE* file);

// Whether an entry's key names the machine with this IpAddress field (exact, case-sensitive; keys
// longer than 15 characters name no machine).
bool ExceptionKeyMatches(const std::string& key, const char* ipField, size_t ipFieldSize);
