#pragma once
// The console colour markup as plain text: "&" + colour letter + one skipped character starts a
// run in that colour; every text starts white ('\0' here). "&&" where a code would begin is one
// literal '&' (texts from the network are put into lines with their ampersands doubled,
// mvplat::EscapeForMarkup), so a name never colours a line or loses characters.
// The window colours the runs; the log files keep only their text.
#include <cstddef>
#include <string>
#include <string_view>

// Calls appendRun(run, letter) for each non-empty run, in order; letter is the colour letter of the
// code that began the run ('\0' for the text before the first code and for a code cut off by the
// end of the text). Only reads inside the text.
template <typename AppendRun>
void MvForEachMarkupRun(std::string_view text, AppendRun&& appendRun) {
  char letter = '\0';
  size_t runStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      ++i;
      continue;
    }
    if (i > runStart) appendRun(text.substr(runStart, i - runStart), letter);
    if (i + 1 < text.size() && text[i + 1] == '&') {
      runStart = i + 1;  // the second '&' is the run's text, in the colour that holds
      i += 2;
      continue;
    }
    letter = i + 1 < text.size() ? text[i + 1] : '\0';
    i += 3;
    runStart = i;
  }
  if (runStart < text.size()) appendRun(text.substr(runStart), letter);
}

// The text of a markup line with every colour code removed.
std::string MvStripMarkup(std::string_view text);
