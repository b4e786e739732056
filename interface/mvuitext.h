#pragma once
// The one rule by which the window shows the system's 8-bit texts (from the network, the data
// files and the services): they are UTF-8, and a byte that is not part of a valid sequence shows
// as the replacement character U+FFFD. A control character shows as its visible symbol (U+2400 to
// U+241F, DEL as U+2421), so that no name can move the cursor, colour or garble what is drawn; a
// console text keeps its line breaks, which end its lines.
#include <QString>
#include <string_view>

enum class MvLineBreaks { kKeep, kShow };

inline QString MvTextFromBytes(std::string_view bytes, MvLineBreaks lineBreaks = MvLineBreaks::kKeep) {
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    if (u == u'\n' && lineBreaks == MvLineBreaks::kKeep) continue;
    if (u < 0x20) c = QChar(static_cast<char16_t>(0x2400 + u));
    else if (u == 0x7F) c = QChar(u'\u2421');
  }
  return text;
}
