/*
 * Joins the runs of a markup line, ignoring their colour letters.
 */
#include "apps/mvmarkuptext.h"

std::string MvStripMarkup(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  MvForEachMarkupRun(text, [&plain](std::string_view run, char) { plain.append(run); });
  return plain;
}
