#pragma once
// What mvdump prints: one item a line, as readable text ("kind  key=value  key=value") or as JSON
// lines ({"kind":"...","key":value,...}) for scripts. Problems found in a file are items too
// ("problem", with its offset); in text form they go to stderr as "mvdump: FILE: offset N: what".
//
// JSON strings are UTF-8: a byte that is not part of a UTF-8 character is written as the
// character of the same number (U+0080..U+00FF), so a name from an FTP site in Latin-1 still reads.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mvdump {

struct Field {
  enum class Type { kInt, kFloat, kBool, kText };
  std::string key;
  Type type = Type::kInt;
  int64_t number = 0;
  double real = 0;
  std::string text;

  Field(std::string k, int64_t v) : key(std::move(k)), type(Type::kInt), number(v) {}
  Field(std::string k, uint32_t v) : key(std::move(k)), type(Type::kInt), number(v) {}
  Field(std::string k, int32_t v) : key(std::move(k)), type(Type::kInt), number(v) {}
  Field(std::string k, uint64_t v) : key(std::move(k)), type(Type::kInt), number(static_cast<int64_t>(v)) {}
  Field(std::string k, double v) : key(std::move(k)), type(Type::kFloat), real(v) {}
  Field(std::string k, bool v) : key(std::move(k)), type(Type::kBool), number(v ? 1 : 0) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), type(Type::kText), text(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), type(Type::kText), text(v) {}
};

class DumpOutput {
 public:
  // Lines go to out (stdout in the tool; a string in tests and fuzz targets when out is null).
  DumpOutput(bool json, FILE* out, FILE* err);

  void Item(std::string_view kind, const std::vector<Field>& fields);
  // A problem at a byte offset of file. Only the first kMostProblems of a file are shown.
  void Problem(const std::string& file, uint64_t offset, const std::string& what);
  size_t Problems() const { return problems_; }
  // Starts counting the problems of the next file.
  void NextFile() { problems_ = 0; }
  const std::string& Captured() const { return captured_; }

  static constexpr size_t kMostProblems = 100;

 private:
  void Emit(FILE* stream, const std::string& line);

  bool json_;
  FILE* out_;
  FILE* err_;
  size_t problems_ = 0;
  std::string captured_;
};

}  // namespace mvdump
