#pragma once
// The console colour markup: "&" + colour letter + one skipped character starts a run in that
// colour, "&&" is a literal ampersand. Every text starts white.
#include <cstddef>
#include <string_view>

#include "apps/mvmarkuptext.h"
#include "interface/mvuicolor.h"

constexpr MvColorRef kMarkupWhite = MvRgb(255, 255, 255);

// 'B' blue, 'R' red, 'b' light blue, 'g' grey; every other character (the terminator included) white.
MvColorRef MarkupColor(char letter);

// Calls appendRun(run, colour) for each non-empty run of text, in order. Only reads inside the
// text: a code cut off by the end of the text ends it. The runs are those of the core's walker.
template <typename AppendRun>
void ForEachMarkupRun(const char* text, AppendRun&& appendRun) {
  if (text == nullptr) return;
  MvForEachMarkupRun(text, [&appendRun](std::string_view run, char letter) { appendRun(run, MarkupColor(letter)); });
}
