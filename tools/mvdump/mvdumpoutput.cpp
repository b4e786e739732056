/*
 * Builds each output line as a string, in JSON or readable form, and sends it through Emit to a
 * stream or, when that is null, to the captured string. Problem counts first and then decides
 * whether to print: in JSON as an item on the output stream, in text form on the error stream.
 */
#include "tools/mvdump/mvdumpoutput.h"

#include <cmath>

#include "tools/common/mvutf8.h"

namespace mvdump {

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
    line = "{\"kind\":\"" + mvtool::JsonEscape(kind) + "\"";
    for (const Field& f : fields) {
      line += ",\"" + mvtool::JsonEscape(f.key) + "\":";
      switch (f.type) {
        case Field::Type::kInt: line += std::to_string(f.number); break;
        case Field::Type::kBool: line += f.number != 0 ? "true" : "false"; break;
        case Field::Type::kFloat: {
          char buf[64];
          // JSON has no infinity or NaN, which damaged records can contain, so these become 0. 17
          // digits are enough to read the same double back.
          std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(f.real) ? f.real : 0.0);
          line += buf;
          break;
        }
        case Field::Type::kText: line += "\"" + mvtool::JsonEscape(f.text) + "\""; break;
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
        case Field::Type::kText: line += mvtool::EscapeControls(f.text); break;
      }
    }
    line += "\n";
  }
  Emit(out_, line);
}

void DumpOutput::Problem(const std::string& file, uint64_t offset, const std::string& what) {
  // Counted before the limit is tested, so Problems() gives the full number. With 250 problems, 99
  // are printed, the 100th is replaced by the note, the rest stay silent, and the count is 250.
  ++problems_;
  if (problems_ > kMostProblems) return;
  if (problems_ == kMostProblems) {
    if (json_) Item("problem", {{"file", file}, {"offset", offset}, {"what", "more problems are not shown"}});
    else Emit(err_, "mvdump: " + mvtool::EscapeControls(file) + ": more problems are not shown\n");
    return;
  }
  if (json_) Item("problem", {{"file", file}, {"offset", offset}, {"what", what}});
  else Emit(err_, "mvdump: " + mvtool::EscapeControls(file) + ": offset " + std::to_string(offset) + ": " + what + "\n");
}

}  // namespace mvdump
