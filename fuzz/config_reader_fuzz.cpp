// moravel.ini of arbitrary bytes through the settings reader, its table of keys and the protocol
// choices the crawlers take from it. A refused file always says why, in one line that names the
// file; an accepted one has every required key, every number within its row's range and every text
// one of its row's words. What was accepted reads the same when written out again as plain
// "Key = value" lines, and again with the keys in another case, tabs around the '=' and comments
// after the values. Each key that was read is refused one past either end of its range, or with a
// word its row does not have.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "apps/mvsettings.h"

namespace {

constexpr char kFileName[] = "moravel.ini";

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Reading {
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  MvSettings settings;
};

Reading Read(const void* bytes, size_t size) {
  Reading reading;
  // fmemopen refuses an empty buffer; an empty file is read from an empty stream instead.
  static char nothing = '\0';
  FILE* file = size > 0 ? fmemopen(const_cast<void*>(bytes), size, "r") : fmemopen(&nothing, 1, "r");
  if (file == nullptr) std::abort();
  if (size == 0) (void)std::fgetc(file);
  reading.ok = reading.settings.Read(file, kFileName, &reading.error, &reading.warnings);
  std::fclose(file);
  return reading;
}

Reading Read(const std::string& text) { return Read(text.data(), text.size()); }

// A message is one line of printable text.
void CheckOneLine(const std::string& message) {
  for (const char c : message) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

bool IsWordOf(const char* words, const std::string& value) {
  for (const char* p = words; *p != '\0';) {
    const char* bar = std::strchr(p, '|');
    const size_t length = bar != nullptr ? static_cast<size_t>(bar - p) : std::strlen(p);
    if (value.size() == length && value.compare(0, length, p, length) == 0) return true;
    p += length + (bar != nullptr ? 1 : 0);
  }
  return false;
}

std::string ValueOf(const MvSettings& settings, const MvSettingKey& key) {
  return key.words != nullptr ? settings.Text(key.name) : std::to_string(settings.Number(key.name));
}

bool SameValues(const MvSettings& a, const MvSettings& b) {
  for (const MvSettingKey& key : MvSettingKeys())
    if (a.Given(key.name) != b.Given(key.name) || ValueOf(a, key) != ValueOf(b, key)) return false;
  return true;
}

// The accepted settings as lines; with style, as an operator might also write them.
std::string WrittenOut(const MvSettings& settings, bool style, const MvSettingKey* replaced = nullptr,
                       const std::string& replacement = "") {
  std::string text = style ? "\xEF\xBB\xBF[Moravel]\r\n; written again\r\n" : "";
  for (const MvSettingKey& key : MvSettingKeys()) {
    if (!settings.Given(key.name)) continue;
    std::string name = key.name;
    std::string value = &key == replaced ? replacement : ValueOf(settings, key);
    if (style) {  // every letter of the key, and of a word, in the other case
      for (char& c : name) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      if (key.words != nullptr)
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    text += style ? "\t" + name + "\t=  " + value + "\t# the value\r\n" : name + " = " + value + "\n";
  }
  return text;
}

void CheckAccepted(const Reading& reading, size_t lines) {
  const MvSettings& settings = reading.settings;
  for (const MvSettingKey& key : MvSettingKeys()) {
    const int line = settings.Line(key.name);
    Check(line >= 0 && static_cast<size_t>(line) <= lines);
    Check(!key.required || settings.Given(key.name));
    if (key.words != nullptr) {
      Check(IsWordOf(key.words, settings.Text(key.name)));
    } else if (settings.Given(key.name)) {
      Check(settings.Number(key.name) >= key.min && settings.Number(key.name) <= key.max);
    } else {
      Check(settings.Number(key.name) == key.fallback);
    }
  }
  const MvProtocolSettings protocols = ProtocolSettingsOf(settings);
  Check(settings.Given("SmbMinProtocol") ? settings.Text("SmbMinProtocol") == protocols.smbMinProtocol
                                         : protocols.smbMinProtocol[0] == '\0');
  Check(settings.Given("SmbMaxProtocol") ? settings.Text("SmbMaxProtocol") == protocols.smbMaxProtocol
                                         : protocols.smbMaxProtocol[0] == '\0');
  const char* const modes[] = {"active", "passive", "auto"};
  Check(settings.Text("FtpMode") == modes[static_cast<int>(protocols.ftpMode)]);

  for (const bool style : {false, true}) {
    const Reading again = Read(WrittenOut(settings, style));
    Check(again.ok && again.warnings.empty() && SameValues(again.settings, settings));
  }
}

// The key of row `pick` (when the file set it) with values just outside what its row allows.
void CheckStrictness(const MvSettings& settings, size_t pick) {
  const std::vector<MvSettingKey>& keys = MvSettingKeys();
  const MvSettingKey& key = keys[pick % keys.size()];
  if (!settings.Given(key.name)) return;
  std::vector<std::string> refused;
  if (key.words != nullptr) {
    refused = {"", std::string(key.words), ValueOf(settings, key) + "x", "\"" + ValueOf(settings, key) + "\""};
  } else {
    refused = {"", "-", "+1", "0x10", ValueOf(settings, key) + ".0", ValueOf(settings, key) + " 1",
               "99999999999999999999"};
    if (key.min > std::numeric_limits<int64_t>::min()) refused.push_back(std::to_string(key.min - 1));
    if (key.max < std::numeric_limits<int64_t>::max()) refused.push_back(std::to_string(key.max + 1));
  }
  for (const std::string& value : refused) {
    const Reading wrong = Read(WrittenOut(settings, false, &key, value));
    Check(!wrong.ok && wrong.error.find(key.name) != std::string::npos);
    CheckOneLine(wrong.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Reading reading = Read(data, size);
  for (const std::string& warning : reading.warnings) {
    Check(warning.rfind(std::string(kFileName) + ", line ", 0) == 0);
    CheckOneLine(warning);
  }
  if (!reading.ok) {
    Check(!reading.error.empty() && reading.error.find(kFileName) != std::string::npos);
    CheckOneLine(reading.error);
    return 0;
  }
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  CheckAccepted(reading, lines + 1);
  CheckStrictness(reading.settings, size);
  return 0;
}
