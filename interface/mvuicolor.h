#pragma once
// Colours of the window code as 32-bit colour references: 0x00BBGGRR, with -1 (all bits set) kept
// free as the "system default" value of the colour static control.
#include <QColor>
#include <cstdint>

using MvColorRef = uint32_t;

constexpr MvColorRef kMvDefaultColor = 0xFFFFFFFFu;

constexpr MvColorRef MvRgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<MvColorRef>(r) | (static_cast<MvColorRef>(g) << 8) | (static_cast<MvColorRef>(b) << 16);
}

inline QColor MvToQColor(MvColorRef c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

inline MvColorRef MvFromQColor(const QColor& c) {
  return MvRgb(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}
