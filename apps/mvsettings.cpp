/*
 * Checks the text of an open settings file against a fixed key table and keeps the results in a
 * vector parallel to it, so entry i belongs to table row i. Read handles one line at a time: it
 * drops the comment and blanks, splits at '=', finds the row and checks the value. The entry's
 * line number doubles as the mark that the key was set; Number and Text use the row's fallback
 * while it is 0. ProtocolSettingsOf then turns the text keys into the form the crawlers take.
 */
#include "apps/mvsettings.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "netutils/mvnupinger/mvnupinger.h"
#include "netutils/mvwalklimits.h"

namespace {

// The host narrows several of these keys to int32_t, so this upper bound keeps the casts from
// changing a value.
constexpr int64_t kInt32Max = 2147483647;
constexpr size_t kLongestLine = 4096;

// Made at first use (the host's static constructor already needs it) and never destroyed: a
// worker still running while the process exits (the window system gone) may read a setting
// after the exit-time destructors have begun.
const std::vector<MvSettingKey>& KeyTable() {
  // clang-format off
  static const std::vector<MvSettingKey>* const keys = new const std::vector<MvSettingKey>{
  // name               min  max         fallback                  required words    meaning
  {"IndexRefresh",      1,   kInt32Max,  0,                        true,    nullptr, "seconds"},
  {"IndexExpire",       1,   kInt32Max,  0,                        true,    nullptr, "seconds"},
  {"NameExpire",        1,   kInt32Max,  0,                        true,    nullptr, "seconds"},
  {"IndexMaxRecords",   1,   4294967295, kDefaultIndexMaxRecords,  false,   nullptr, "file names"},
  {"IndexMaxSeconds",   1,   kInt32Max,  kDefaultIndexMaxSeconds,  false,   nullptr, "seconds"},
  {"MaintenanceEvery",  0,   kInt32Max,  0,                        false,   nullptr, "seconds (0: only on request)"},
  {"SmbMinProtocol",    0,   0,          0,                        false,   "NT1|SMB2|SMB3", "SMB dialect"},
  {"SmbMaxProtocol",    0,   0,          0,                        false,   "NT1|SMB2|SMB3", "SMB dialect"},
  {"FtpMaxListingBytes", 4096, 4294967295, kDefaultFtpMaxListingBytes, false, nullptr, "bytes per FTP listing"},
  {"FtpMode",           0,   0,          0,                        false,   "active|passive|auto", "FTP data connection mode"},
  {"IndexParallel",     1,   64,         8,                        false,   nullptr, "machines crawled at once"},
  {"ProbesInFlight",    1,   kMostProbesInFlight, kDefaultProbesInFlight, false, nullptr, "records probed together"},
  };
  // clang-format on
  return *keys;
}

// The lengths are compared first because strncasecmp stops after key.size() characters: without
// that, "Index" would match "IndexRefresh". An empty key matches no row.
int RowOf(std::string_view key) {
  for (size_t i = 0; i < KeyTable().size(); ++i)
    if (key.size() == std::strlen(KeyTable()[i].name) && strncasecmp(key.data(), KeyTable()[i].name, key.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

// '\r' counts as blank because Read splits at '\n' only; a CRLF file would otherwise leave a '\r'
// on the end of each value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The line without its comment: from a ';' or '#' at its start or after a blank.
std::string_view WithoutComment(std::string_view line) {
  // The blank before the mark matters: "a;b" stays whole, while "a ;b" is cut to "a ", which the
  // caller then trims.
  for (size_t i = 0; i < line.size(); ++i)
    if ((line[i] == ';' || line[i] == '#') && (i == 0 || IsBlank(line[i - 1]))) return line.substr(0, i);
  return line;
}

// A plain decimal number: an optional '-', then digits only.
bool ParseDecimal(std::string_view text, int64_t* out) {
  if (text.empty() || (text.size() == 1 && text[0] == '-')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The end check refuses trailing text: "30s" stores 30 in out but still returns false. A number
  // too large for int64_t fails through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

// The word of a text row that matches value (its spelling in the row), or empty.
std::string MatchWord(const char* words, std::string_view value) {
  // Walks the words between the bars: for "active|passive|auto" and "AUTO" the third word matches
  // and "auto" is returned. An empty value matches nothing, so Read refuses it.
  std::string_view rest = words;
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    const std::string_view word = rest.substr(0, bar);
    if (word.size() == value.size() && strncasecmp(word.data(), value.data(), word.size()) == 0) return std::string(word);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return "";
}

std::string FirstWord(const char* words) {
  const char* bar = std::strchr(words, '|');
  return bar == nullptr ? std::string(words) : std::string(words, static_cast<size_t>(bar - words));
}

// Shown values are cut short and their control characters escaped, so the message stays one line.
std::string Shown(std::string_view value) {
  std::string out;
  for (const char c : value.substr(0, 64)) {
    // The cast keeps UTF-8 bytes from 0x80 up out of this branch where char is signed and they
    // would be negative. A tab comes out as \x09.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  if (value.size() > 64) out += "...";
  return out;
}

std::string Where(const std::string& fileName, int line) { return fileName + ", line " + std::to_string(line) + ": "; }

std::string RefusedValue(const MvSettingKey& key, const std::string& fileName, int line, std::string_view value) {
  std::string why;
  if (key.words != nullptr) {
    std::string list = key.words;
    for (char& c : list)
      if (c == '|') c = ',';
    why = "not one of " + list;
  } else {
    why = "not a plain decimal number of " + std::string(key.meaning) + " from " + std::to_string(key.min) + " to " +
          std::to_string(key.max);
  }
  return Where(fileName, line) + key.name + " = '" + Shown(value) + "': " + why;
}

}  // namespace

const std::vector<MvSettingKey>& MvSettingKeys() { return KeyTable(); }

// The entries exist before any Read, so the accessors can index them at once and give fallbacks; a
// required number key then reads as 0.
MvSettings::MvSettings() : values_(KeyTable().size()) {}

bool MvSettings::Read(FILE* file, const std::string& fileName, std::string* error, std::vector<std::string>* warnings) {
  // Clears an earlier Read's results, so that old line numbers neither satisfy the required-key
  // check nor raise a false "set again" warning.
  values_.assign(KeyTable().size(), Value{});
  std::string line;
  int lineNumber = 0;
  bool atEnd = false;
  while (!atEnd) {
    // One whole line (the last may lack its line break), at most kLongestLine characters.
    line.clear();
    // An int, so that EOF stays distinct from a 0xFF byte.
    int c = 0;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      // Tested before appending: 4096 characters pass and the next one refuses the file. The
      // message adds 1 because lineNumber is raised only once the line is complete.
      if (line.size() == kLongestLine) {
        *error = Where(fileName, lineNumber + 1) + "the line is longer than " + std::to_string(kLongestLine) + " characters";
        return false;
      }
      line += static_cast<char>(c);
    }
    if (c == EOF) {
      // fgetc returns EOF for a failed read too; without this test a file cut off by an error
      // would pass as a shorter one.
      if (std::ferror(file)) {
        *error = fileName + " could not be read: " + std::strerror(errno != 0 ? errno : EIO);
        return false;
      }
      atEnd = true;
      if (line.empty()) break;
    }
    ++lineNumber;
    std::string_view text = line;
    // Left in place, the mark would become part of the first key, which would then be unknown, or
    // would hide a leading '['.
    if (lineNumber == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark
    text = Trim(WithoutComment(text));
    if (text.empty() || text.front() == '[') continue;

    // Without an '=', the whole line is the key and the value is empty: a known key is then
    // refused, an unknown one only warned about. Later '=' signs stay in the value.
    const size_t equals = text.find('=');
    const std::string_view key = Trim(text.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : Trim(text.substr(equals + 1));
    const int row = RowOf(key);
    if (row < 0) {
      if (warnings != nullptr)
        warnings->push_back(Where(fileName, lineNumber) + "unknown key '" + Shown(key) + "' is passed over");
      continue;
    }
    const MvSettingKey& spec = KeyTable()[static_cast<size_t>(row)];
    Value& slot = values_[static_cast<size_t>(row)];
    if (spec.words != nullptr) {
      slot.text = MatchWord(spec.words, value);
      if (slot.text.empty()) {
        *error = RefusedValue(spec, fileName, lineNumber, value);
        return false;
      }
    } else if (!ParseDecimal(value, &slot.number) || slot.number < spec.min || slot.number > spec.max) {
      *error = RefusedValue(spec, fileName, lineNumber, value);
      return false;
    }
    // The last setting wins, but each earlier one had to be valid as well. This runs before
    // slot.line is overwritten, so the warning can name both lines.
    if (slot.line != 0 && warnings != nullptr)
      warnings->push_back(Where(fileName, lineNumber) + spec.name + " is set again; the value of line " +
                          std::to_string(slot.line) + " is replaced");
    slot.line = lineNumber;
  }
  // Keys may come in any order, so a missing one is known only after the last line.
  for (size_t i = 0; i < KeyTable().size(); ++i) {
    if (KeyTable()[i].required && values_[i].line == 0) {
      *error = std::string("Invalid (or missing) time values in moravel.ini: ") + fileName + " has no " + KeyTable()[i].name +
               " line";
      return false;
    }
  }
  return true;
}

int64_t MvSettings::Number(std::string_view key) const {
  const int row = RowOf(key);
  // Asking for a text key here ends the process just as an unknown name does; Text does the
  // reverse for number keys.
  if (row < 0 || KeyTable()[static_cast<size_t>(row)].words != nullptr) std::abort();
  const Value& value = values_[static_cast<size_t>(row)];
  // Tests the line, not the number, since 0 can be a value the file set, as in "MaintenanceEvery =
  // 0".
  return value.line != 0 ? value.number : KeyTable()[static_cast<size_t>(row)].fallback;
}

std::string MvSettings::Text(std::string_view key) const {
  const int row = RowOf(key);
  if (row < 0 || KeyTable()[static_cast<size_t>(row)].words == nullptr) std::abort();
  const Value& value = values_[static_cast<size_t>(row)];
  return value.line != 0 ? value.text : FirstWord(KeyTable()[static_cast<size_t>(row)].words);
}

int MvSettings::Line(std::string_view key) const {
  // Unlike Number and Text, an unknown name is tolerated here, so Given simply answers false for a
  // misspelt key.
  const int row = RowOf(key);
  return row < 0 ? 0 : values_[static_cast<size_t>(row)].line;
}

MvProtocolSettings ProtocolSettingsOf(const MvSettings& settings) {
  MvProtocolSettings protocols;
  // Given is asked first because Text would return "NT1" for an absent key and so impose a
  // dialect. FtpMode needs no such test: its first word, "active", is the wanted default.
  if (settings.Given("SmbMinProtocol")) (void)ParseSmbProtocol(settings.Text("SmbMinProtocol").c_str(), protocols.smbMinProtocol);
  if (settings.Given("SmbMaxProtocol")) (void)ParseSmbProtocol(settings.Text("SmbMaxProtocol").c_str(), protocols.smbMaxProtocol);
  (void)ParseFtpMode(settings.Text("FtpMode").c_str(), &protocols.ftpMode);
  return protocols;
}
