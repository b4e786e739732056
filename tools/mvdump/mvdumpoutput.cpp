#include "tools/mvdump/mvdumpoutput.h"

#include <cmath>

namespace mvdump {
namespace {

// Length of the UTF-8 character at text[i], 0 when the bytes there are not one.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t lead = b(0);
  size_t length;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (lead == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
  return length;
}

void AppendUnicodeEscape(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

// Control characters would break a text line apart: shown as \xNN there.
std::string PrintableText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      // Not UTF-8: the character of the byte's number, which a Latin-1 name reads as.
      const unsigned cp = b;
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7F) AppendUnicodeEscape(out, b);
        else out += static_cast<char>(b);
    }
    ++i;
  }
  return out;
}

DumpOutput::DumpOutput(bool json, FILE* out, FILE* err) : json_(json), out_(out), err_(err) {}

void DumpOutput::Emit(FILE* stream, const std::string& line) {
  if (stream == nullptr) {
    captured_ += line;
    return;
  }
  std::fputs(line.c_str(), stream);
}

void DumpOutput::Item(std::string_view kind, const std::vector<Field>& fields) {
  std::string line;
  if (json_) {
    line = "{\"kind\":\"" + JsonEscape(kind) + "\"";
    for (const Field& f : fields) {
      line += ",\"" + JsonEscape(f.key) + "\":";
      switch (f.type) {
        case Field::Type::kInt: line += std::to_string(f.number); break;
        case Field::Type::kBool: line += f.number != 0 ? "true" : "false"; break;
        case Field::Type::kFloat: {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(f.real) ? f.real : 0.0);
          line += buf;
          break;
        }
        case Field::Type::kText: line += "\"" + JsonEscape(f.text) + "\""; break;
      }
    }
    line += "}\n";
  } else {
    line = std::string(kind);
    for (const Field& f : fields) {
      line += "  " + f.key + "=";
      switch (f.type) {
        case Field::Type::kInt: line += std::to_string(f.number); break;
        case Field::Type::kBool: line += f.number != 0 ? "yes" : "no"; break;
        case Field::Type::kFloat: {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.0f", f.real);
          line += buf;
          break;
        }
        case Field::Type::kText: line += PrintableText(f.text); break;
      }
    }
    line += "\n";
  }
  Emit(out_, line);
}

void DumpOutput::Problem(const std::string& file, uint64_t offset, const std::string& what) {
  ++problems_;
  if (problems_ > kMostProblems) return;
  if (problems_ == kMostProblems) {
    if (json_) Item("problem", {{"file", file}, {"offset", offset}, {"what", "more problems are not shown"}});
    else Emit(err_, "mvdump: " + PrintableText(file) + ": more problems are not shown\n");
    return;
  }
  if (json_) Item("problem", {{"file", file}, {"offset", offset}, {"what", what}});
  else Emit(err_, "mvdump: " + PrintableText(file) + ": offset " + std::to_string(offset) + ": " + what + "\n");
}

}  // namespace mvdump
