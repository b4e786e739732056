#pragma once
// The text of one console panel: its lines, each with its colour runs. It keeps at most a set
// number of complete lines and drops the oldest first, so its memory stays bounded and an append
// costs the same however much it holds. Not thread-safe: the panel uses it on the UI thread only.
#include <QString>
#include <QStringView>
#include <cstdint>
#include <deque>
#include <vector>

#include "interface/mvuicolor.h"

class MvConsoleLines {
 public:
  // One colour run of a line: the text up to `end` (a position in the line's text) since the end
  // of the run before it.
  struct Run {
    int32_t end;
    MvColorRef colour;
  };
  struct Line {
    QString text;  // without its line break
    std::vector<Run> runs;
  };

  explicit MvConsoleLines(int lineLimit);

  // Appends text in one colour at the end; each "\n" in it ends the current line.
  void Append(QStringView text, MvColorRef colour);
  void Clear();
  // At least 1; lower limits are taken as 1. Drops the oldest lines beyond the new limit.
  void SetLineLimit(int lines);
  int LineLimit() const { return lineLimit_; }

  // Lines held: the complete ones and, last, the one being written (empty after a line break).
  int LineCount() const { return static_cast<int>(lines_.size()); }
  const Line& LineAt(int index) const { return lines_[static_cast<size_t>(index)]; }
  // Characters held, each line break counting as one.
  int64_t CharacterCount() const { return characters_; }
  // Lines dropped for the limit since construction (a clear drops none).
  int64_t DroppedLines() const { return dropped_; }
  // Length of the longest line held since the last clear (it may have been dropped since).
  int32_t WidestLine() const { return widest_; }

 private:
  void AppendToLastLine(QStringView piece, MvColorRef colour);
  void StartNextLine();
  void DropOldestLines();

  std::deque<Line> lines_;
  int lineLimit_;
  int64_t characters_ = 0;
  int64_t dropped_ = 0;
  int32_t widest_ = 0;
};
