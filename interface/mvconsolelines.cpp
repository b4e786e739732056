#include "interface/mvconsolelines.h"

#include <algorithm>
#include <utility>

MvConsoleLines::MvConsoleLines(int lineLimit) : lineLimit_(std::max(lineLimit, 1)) { lines_.emplace_back(); }

void MvConsoleLines::Append(QStringView text, MvColorRef colour) {
  while (!text.isEmpty()) {
    const qsizetype lineBreak = text.indexOf(u'\n');
    if (lineBreak < 0) {
      AppendToLastLine(text, colour);
      return;
    }
    AppendToLastLine(text.first(lineBreak), colour);
    ++characters_;
    StartNextLine();
    text = text.sliced(lineBreak + 1);
  }
}

void MvConsoleLines::AppendToLastLine(QStringView piece, MvColorRef colour) {
  if (piece.isEmpty()) return;
  Line& line = lines_.back();
  line.text.append(piece);
  const auto end = static_cast<int32_t>(std::min<qsizetype>(line.text.size(), INT32_MAX));
  // A run in the colour of the one before it only makes that run longer.
  if (!line.runs.empty() && line.runs.back().colour == colour) line.runs.back().end = end;
  else line.runs.push_back(Run{end, colour});
  characters_ += piece.size();
  widest_ = std::max(widest_, end);
}

void MvConsoleLines::StartNextLine() {
  // lines_ holds the complete lines and the one being written after them.
  if (static_cast<int64_t>(lines_.size()) - 1 < lineLimit_) {
    // A complete line keeps only the memory it needs.
    lines_.back().text.squeeze();
    lines_.back().runs.shrink_to_fit();
    lines_.emplace_back();
    return;
  }
  // At the limit the oldest line goes, and its storage becomes the new line's: a full panel
  // mostly writes into storage it already has.
  Line recycled = std::move(lines_.front());
  lines_.pop_front();
  characters_ -= recycled.text.size() + 1;
  ++dropped_;
  // Storage of an unusually long line is not kept, so that memory falls again after long lines.
  constexpr qsizetype kKeptTextCapacity = 512;
  constexpr size_t kKeptRunCapacity = 16;
  if (recycled.text.capacity() > kKeptTextCapacity) recycled.text = QString();
  else recycled.text.resize(0);
  if (recycled.runs.capacity() > kKeptRunCapacity) recycled.runs = {};
  else recycled.runs.clear();
  lines_.push_back(std::move(recycled));
}

void MvConsoleLines::DropOldestLines() {
  // lines_ holds the complete lines and the one being written after them.
  while (static_cast<int64_t>(lines_.size()) - 1 > lineLimit_) {
    characters_ -= lines_.front().text.size() + 1;
    lines_.pop_front();
    ++dropped_;
  }
}

void MvConsoleLines::Clear() {
  lines_.clear();
  lines_.emplace_back();
  characters_ = 0;
  widest_ = 0;
}

void MvConsoleLines::SetLineLimit(int lines) {
  lineLimit_ = std::max(lines, 1);
  DropOldestLines();
}
