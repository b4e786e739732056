#pragma once
// moravel.ini: one table of every key the console reads, each with its range (or its fixed set of
// words), and the reader that checks a file against it.
//
// The file: one "Key = value" a line; keys match without regard to case; blanks and tabs around
// the key, the '=' and the value are ignored; "[section]" lines, blank lines and comments (a line
// or the rest of a line from a ';' or '#' that follows a blank) mean nothing. A key that is
// present must carry a value its row allows (a plain decimal number within the range, or one of
// the words), else the file is refused with a message naming the file, the line, the key and the
// value. Keys the table does not know give a warning each and are passed over.
//
// Adding a key is one row of kMvSettingKeys (apps/mvsettings.cpp), read with Number or Text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "netutils/mvprotocols.h"

struct MvSettingKey {
  const char* name;
  int64_t min;         // a number key's range (min <= value <= max)
  int64_t max;
  int64_t fallback;    // the value of an absent number key
  bool required;       // the file is refused without it
  const char* words;   // a text key: its values separated by '|' (the first is the fallback); null: a number key
  const char* meaning; // what the value is, for the message of a refused value ("seconds", ...)
};

class MvSettings {
 public:
  MvSettings();

  // Reads the open file; fileName names it in the messages. False with the message in error when a
  // present key has a value its row does not allow, a required key is missing or the file cannot
  // be read; warnings get one line for each key the table does not know.
  bool Read(FILE* file, const std::string& fileName, std::string* error, std::vector<std::string>* warnings);
  // The value of a number key: the one read, else its fallback. An unknown name is a programming
  // fault and ends the process.
  int64_t Number(std::string_view key) const;
  // The value of a text key as its row spells it: the one read, else its first word.
  std::string Text(std::string_view key) const;
  // True when the file set the key; Line gives the line (0 when not set).
  bool Given(std::string_view key) const { return Line(key) != 0; }
  int Line(std::string_view key) const;

 private:
  struct Value {
    int line = 0;
    int64_t number = 0;
    std::string text;
  };
  std::vector<Value> values_;  // one per row of the table
};

// The table's rows.
const std::vector<MvSettingKey>& MvSettingKeys();

// The protocol keys as the crawlers take them; an absent dialect key leaves the library's choice.
MvProtocolSettings ProtocolSettingsOf(const MvSettings& settings);
