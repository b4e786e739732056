#pragma once
// The console colour markup: "&" + colour letter + one skipped character starts a run in that
// colour. Every text starts white; there is no escape for a literal ampersand.
#include <cstddef>
#include <string_view>

#include "interface/mvuicolor.h"

constexpr MvColorRef kMarkupWhite = MvRgb(255, 255, 255);

// 'B' blue, 'R' red, 'b' light blue, 'g' grey; every other character (the terminator included) white.
MvColorRef MarkupColor(char letter);

// Calls appendRun(run, colour) for each non-empty run of text, in order. Only reads inside the
// text: a code cut off by the end of the text ends it.
template <typename AppendRun>
void ForEachMarkupRun(const char* text, AppendRun&& appendRun) {
  if (text == nullptr) return;
  const std::string_view s(text);
  MvColorRef colour = kMarkupWhite;
  size_t runStart = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      ++i;
      continue;
    }
    if (i > runStart) appendRun(s.substr(runStart, i - runStart), colour);
    colour = MarkupColor(i + 1 < s.size() ? s[i + 1] : '\0');
    i += 3;
    runStart = i;
  }
  if (runStart < s.size()) appendRun(s.substr(runStart), colour);
}
