#pragma once
// Bounded text helpers for fixed-size fields and buffers.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace mvplat {

// Length of a text held in a field of fieldSize bytes: up to the NUL, or fieldSize without one.
size_t FieldLength(const char* field, size_t fieldSize);
// Copies src (read at most srcSize bytes) into dst of dstSize bytes, always NUL-terminated.
// Returns false when the text had to be cut.
bool CopyField(char* dst, size_t dstSize, const char* src, size_t srcSize);
// strncpy semantics into a field: at most fieldSize characters, the rest zero; no terminator when full.
void FillField(char* field, size_t fieldSize, const char* text);
// printf into buf; false (and buf holding the cut text) when the result did not fit.
bool FormatInto(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool FormatIntoV(char* buf, size_t size, const char* format, va_list args);
// The text with every control character as \xNN: for a text from the network (a file or directory
// name, a server's reason) inside a line of a panel, a log file or terminal output, where a line
// break or an escape sequence of its own would forge or garble lines.
std::string EscapeControls(std::string_view text);
// The same, for a text from the network inside a console line, which is colour markup: every '&'
// is doubled as well ("&&" is the markup's literal ampersand), so a name such as "R&D" neither
// colours the line nor loses characters.
std::string EscapeForMarkup(std::string_view text);

}  // namespace mvplat
