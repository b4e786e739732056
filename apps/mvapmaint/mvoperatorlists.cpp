/*
 * Turns the operator's text lists into entries. ReadOperatorLine supplies the lines; the first
 * gives the count, and after it a line's position alone decides which field it fills.
 * ExceptionKeyMatches later ties an entry to a machine by its address text.
 */
#include "apps/mvapmaint/mvoperatorlists.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kLineLimit = 127;     // characters per read, line end included
constexpr size_t kKeyLimit = 15;       // an IP address text
constexpr size_t kValidNameLimit = 19;  // the entry's 20-byte name field
constexpr size_t kMachineNameLimit = 127;
}  // namespace

bool ReadOperatorLine(FILE* file, std::string& line) {
  line.clear();
  bool readAny = false;
  while (line.size() < kLineLimit) {
    int c = std::fgetc(file);
    if (c == EOF) break;
    readAny = true;
    if (c == '\r') {
      const int next = std::fgetc(file);
      if (next == '\n') return true;  // CR LF: one line end
      // A CR without LF stays in the text as a character, and the byte after it is put back for
      // the next pass.
      if (next != EOF) std::ungetc(next, file);
    }
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  // A last line without a line end still counts; false means that this call read nothing.
  return readAny;
}

int32_t ParseOperatorNumber(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Where long has 64 bits, 3000000000 becomes 2147483647 here instead of wrapping to a negative
  // number in the cast.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

namespace {
int32_t ReadCount(FILE* file) {
  std::string line;
  if (!ReadOperatorLine(file, line)) return 0;
  return ParseOperatorNumber(line);
}

std::string Cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}
}  // namespace

std::vector<ValidExceptionEntry> ReadValidExceptions(FILE* file) {
  std::vector<ValidExceptionEntry> entries;
  const int32_t count = ReadCount(file);
  std::string key, name, flag;
  // The count is only an upper limit: nothing is reserved for it, so a huge one costs no memory
  // and the loop ends with the file.
  for (int32_t k = 0; k < count; ++k) {
    if (!ReadOperatorLine(file, key) || !ReadOperatorLine(file, name) || !ReadOperatorLine(file, flag)) break;
    // The key is kept uncut, unlike the name: cut to 15 characters, an overlong key could match a
    // machine it does not name.
    entries.push_back({key, Cut(name, kValidNameLimit), ParseOperatorNumber(flag)});
  }
  return entries;
}

std::vector<MachineExceptionEntry> ReadMachineExceptions(FILE* file) {
  std::vector<MachineExceptionEntry> entries;
  const int32_t count = ReadCount(file);
  std::string key, name;
  for (int32_t k = 0; k < count; ++k) {
    if (!ReadOperatorLine(file, key) || !ReadOperatorLine(file, name)) break;
    entries.push_back({key, Cut(name, kMachineNameLimit)});
  }
  return entries;
}

bool ExceptionKeyMatches(const std::string& key, const char* ipField, size_t ipFieldSize) {
  if (key.size() > kKeyLimit) return false;
  // Bounded by the field's size, so a field filled to its last byte without a terminating zero is
  // not read past its end.
  const size_t len = strnlen(ipField, ipFieldSize);
  return len == key.size() && std::memcmp(ipField, key.data(), len) == 0;
}
