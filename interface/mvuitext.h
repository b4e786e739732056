#pragma once
// The one rule by which the window shows the system's 8-bit texts (from the network, the data
// files and the services): they are UTF-8, and a byte that is not part of a valid sequence shows
// as the replacement character U+FFFD.
#include <QString>
#include <string_view>

inline QString MvTextFromBytes(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
