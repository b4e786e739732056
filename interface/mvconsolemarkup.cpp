/*
 * Maps a markup colour letter to its colour; case matters, since 'B' and 'b' differ.
 */
#include "interface/mvconsolemarkup.h"

MvColorRef MarkupColor(char letter) {
  switch (letter) {
    case 'B': return MvRgb(0, 0, 255);
    case 'R': return MvRgb(255, 0, 0);
    case 'b': return MvRgb(0, 128, 255);
    case 'g': return MvRgb(128, 128, 128);
    default: return kMarkupWhite;
  }
}
