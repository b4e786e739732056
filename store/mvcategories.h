#pragma once
// The search categories: each one's name, its two database files in data/search with the names
// under which they are shared, and the extensions that sort a file name into it. Every list and
// loop over the categories or their twelve files is derived from this table; a new category is a
// new row here (and its SearchCategory value in store/mvrecords.h).
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "store/mvrecords.h"

// One database file of a category: its name in data/search and its shared mapping name.
struct MvCategoryFile {
  const char* fileName;
  const char* sharedName;
};

struct MvCategory {
  SearchCategory id;
  const char* name;     // in search requests, on the web page, in the inspector
  MvCategoryFile names; // the name records of every machine
  MvCategoryFile dirs;  // the directory records of every machine
  // The extensions (lower case, with their dot) of the names the compile sorts here, in search
  // order; ".*##" is a pattern (apps/mvapmaint/mvextensiontable.h). A category without any
  // receives every name no other claims.
  std::span<const char* const> extensions;
};

inline constexpr const char* kMusicExtensions[] = {".mp3", ".wav", ".ra", ".m3u", ".vqf", ".wma"};
inline constexpr const char* kPictureExtensions[] = {".jpg", ".gif", ".bmp", ".png", ".tga"};
inline constexpr const char* kMovieExtensions[] = {".asf", ".mpg", ".mpeg", ".qt", ".avi", ".mov", ".rm"};
inline constexpr const char* kFilesExtensions[] = {".zip", ".ace", ".rar", ".cab", ".*##", ".bin",
                                                   ".cue", ".iso", ".exe", ".cdi", ".msi"};
inline constexpr const char* kDocExtensions[] = {".txt", ".rtf", ".doc", ".xls", ".ppt",
                                                 ".pdf", ".cpp", ".c",   ".h"};

// In SearchCategory order, which is also the order of the search machine record's arrays.
inline constexpr MvCategory kCategories[SC_COUNT] = {
    {SC_MUSIC, "music", {"musicname.dat", "Global\\mv35_musicname"}, {"musicdir.dat", "Global\\mv35_musicdir"},
     kMusicExtensions},
    {SC_PICTURE, "picture", {"picname.dat", "Global\\mv35_picturename"}, {"picdir.dat", "Global\\mv35_picturedir"},
     kPictureExtensions},
    {SC_MOVIE, "movie", {"moviename.dat", "Global\\mv35_moviename"}, {"moviedir.dat", "Global\\mv35_moviedir"},
     kMovieExtensions},
    {SC_FILES, "files", {"filesname.dat", "Global\\mv35_filesname"}, {"filesdir.dat", "Global\\mv35_filesdir"},
     kFilesExtensions},
    {SC_DOC, "doc", {"docname.dat", "Global\\mv35_docname"}, {"docdir.dat", "Global\\mv35_docdir"}, kDocExtensions},
    {SC_OTHER, "other", {"othername.dat", "Global\\mv35_othername"}, {"otherdir.dat", "Global\\mv35_otherdir"}, {}},
};

// The twelve files in load order: each category's name file, then its dir file.
constexpr int kCategoryFileCount = 2 * SC_COUNT;
struct MvCategoryFileList {
  std::array<MvCategoryFile, kCategoryFileCount> files;
  constexpr const MvCategoryFile& operator[](int n) const { return files[static_cast<size_t>(n)]; }
  constexpr auto begin() const { return files.begin(); }
  constexpr auto end() const { return files.end(); }
};
inline constexpr MvCategoryFileList kCategoryFiles = [] {
  MvCategoryFileList list{};
  for (int c = 0; c < SC_COUNT; ++c) {
    list.files[static_cast<size_t>(2 * c)] = kCategories[c].names;
    list.files[static_cast<size_t>(2 * c + 1)] = kCategories[c].dirs;
  }
  return list;
}();

// Every category's extensions together.
inline constexpr size_t kExtensionCount = [] {
  size_t count = 0;
  for (const MvCategory& category : kCategories) count += category.extensions.size();
  return count;
}();

constexpr bool CategoriesInOrder() {
  for (int c = 0; c < SC_COUNT; ++c)
    if (kCategories[c].id != c) return false;
  return true;
}
static_assert(CategoriesInOrder(), "kCategories is indexed by SearchCategory");

// The category named exactly name (lower case), or null.
constexpr const MvCategory* FindCategory(std::string_view name) {
  for (const MvCategory& category : kCategories)
    if (name == category.name) return &category;
  return nullptr;
}
// The name of a category number; null for a number that names none.
constexpr const char* CategoryNameOf(int category) {
  return category >= 0 && category < SC_COUNT ? kCategories[category].name : nullptr;
}
