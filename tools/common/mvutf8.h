#pragma once
// Texts from the databases are bytes as the crawlers received them: names from shares are UTF-8,
// names from FTP sites may be anything. These helpers read them as UTF-8 where they are, and take
// every other byte as the Latin-1 character of the same number, so whatever a name holds the
// result is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvtool {

// Length (1 to 4) of the valid UTF-8 sequence at text[i], 0 when there is none there (overlong
// forms, surrogates and code points past U+10FFFF are not valid). *codePoint gets its value.
size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t* codePoint = nullptr);
// The text as valid UTF-8 (bytes outside a valid sequence read as Latin-1).
std::string ToUtf8(std::string_view bytes);
// The text with every control character as \xNN, for one field of a line of terminal output (a
// tab or line break inside a name, possible on an FTP site, would split the line).
std::string EscapeControls(std::string_view text);
// Whether EscapeControls would change the text (a byte below 0x20, or 0x7F); eight bytes at a time,
// for a writer that copies most texts as they are.
bool HasControls(std::string_view text);
// The inside of a JSON string literal (no quotes) for bytes, made valid UTF-8 first.
std::string JsonEscape(std::string_view bytes);

}  // namespace mvtool
