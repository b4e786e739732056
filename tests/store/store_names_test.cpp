// The names the front end, the operator and earlier data directories know stay as they are: the
// data directory's files, the shared names, and the categories with their twelve files in load order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mvcategories.h"
#include "store/mvfilenames.h"

namespace {

// Pins names and paths that other programs and existing data directories depend on, by comparing
// the store's constants with literal text written out again here. A renamed constant value
// therefore fails a test instead of quietly parting the console from its files or shared mappings.
// The tests go from single names to the paths built from them, then to the category tables, where
// position matters as well as text.
TEST(StoreNamesTest, DataFilesAndSharedNamesAreTheKnownOnes) {
  const std::vector<std::pair<const char*, const char*>> names = {
      {kMachineMapFile, "data/ValidMachineMap.dat"},       {kSearchMachineDbFile, "data/SearchMachineDB.dat"},
      {kControlFile, "data/Control.dat"},                  {kSearchMonitorFile, "data/SearchMonitor.dat"},
      {kSearchTemplateFile, "data/SearchTemplate.html"},   {kFtpSitesFile, "data/FtpSites.txt"},
      {kValidExceptionFile, "data/ValidException.txt"},    {kMachineExceptionFile, "data/MachineException.txt"},
      {kConsoleLockFile, "data/MoravelConsole.lock"},      {kControlSocketFile, "data/mvconsole.sock"},
      {kPanelLogDirectory, "data/logs"},                   {kCategoryDirectory, "data/search"},
      {kIndexDirectory, "temp/index"},                     {kConfigFile, "moravel.ini"},
      {kMachineMapShared, "Global\\MV35_ValidMachineMap"}, {kSearchMachineDbShared, "Global\\MV35_SearchMachineDB"},
      {kControlShared, "Global\\MV35_MoravelControl"},     {kSearchMonitorShared, "Global\\MV35_SearchMonitor"},
      {kSearchTemplateShared, "Global\\MV35_MoravelHTML"},
  };
  // Compares the text, not the pointers.
  for (const auto& [name, expected] : names) EXPECT_STREQ(name, expected);
  EXPECT_STREQ(FileNameOf(kSearchMachineDbFile), "SearchMachineDB.dat");
  // A name without a directory part comes back whole.
  EXPECT_STREQ(FileNameOf(kConfigFile), "moravel.ini");
}

TEST(StoreNamesTest, PathsAreBuiltBelowTheDataDirectory) {
  // One buffer serves several paths, so each build is asserted before its text is compared; after
  // a failure the comparison would say nothing about that path.
  char path[kPathSize];
  ASSERT_TRUE(DataFilePath(path, "/srv/mv", kMachineMapFile));
  EXPECT_STREQ(path, "/srv/mv/data/ValidMachineMap.dat");
  ASSERT_TRUE(CategoryFilePath(path, "/srv/mv", kCategories[SC_DOC].dirs.fileName));
  EXPECT_STREQ(path, "/srv/mv/data/search/docdir.dat");
  ASSERT_TRUE(IndexFilePathOf(path, sizeof path, "/srv/mv", "PC1", kNameFileExtension));
  EXPECT_STREQ(path, "/srv/mv/temp/index/PC1.tmn");
  // The std::string form returns the path instead of filling a buffer, and has to join the parts
  // the same way.
  EXPECT_EQ(DataFilePath(std::string("/srv/mv"), kFtpSitesFile), "/srv/mv/data/FtpSites.txt");
  // A path that does not fit is refused, never cut into another one.
  EXPECT_FALSE(DataFilePath(path, std::string(kPathSize, 'd').c_str(), kControlFile));
}

TEST(StoreNamesTest, CategoriesAndTheirTwelveFilesInLoadOrder) {
  // Each row holds category, file name and shared name. The picture files are shortened to "pic"
  // on disk but not in their shared names, so one cannot be derived from the other.
  const char* const expected[][3] = {
      {"music", "musicname.dat", "Global\\mv35_musicname"},  {"music", "musicdir.dat", "Global\\mv35_musicdir"},
      {"picture", "picname.dat", "Global\\mv35_picturename"}, {"picture", "picdir.dat", "Global\\mv35_picturedir"},
      {"movie", "moviename.dat", "Global\\mv35_moviename"},  {"movie", "moviedir.dat", "Global\\mv35_moviedir"},
      {"files", "filesname.dat", "Global\\mv35_filesname"},  {"files", "filesdir.dat", "Global\\mv35_filesdir"},
      {"doc", "docname.dat", "Global\\mv35_docname"},        {"doc", "docdir.dat", "Global\\mv35_docdir"},
      {"other", "othername.dat", "Global\\mv35_othername"},  {"other", "otherdir.dat", "Global\\mv35_otherdir"},
  };
  // Asserted first because the loop indexes the twelve rows above by this count; a larger one
  // would read past them.
  ASSERT_EQ(kCategoryFileCount, 12);
  for (int n = 0; n < kCategoryFileCount; ++n) {
    // Each category owns two neighbouring files, names first and directories second. For n = 5, n
    // / 2 = 2 selects "movie", and the odd position its moviedir.dat.
    EXPECT_STREQ(kCategories[n / 2].name, expected[n][0]) << n;
    EXPECT_STREQ(kCategoryFiles[n].fileName, expected[n][1]) << n;
    EXPECT_STREQ(kCategoryFiles[n].sharedName, expected[n][2]) << n;
  }
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(FindCategory("files"), nullptr);
  EXPECT_EQ(FindCategory("files")->id, SC_FILES);
  EXPECT_EQ(FindCategory("Files"), nullptr);  // exact; callers fold case where they allow it
  // "all" is no category of its own, so a caller that accepts the word has to handle it before the
  // look-up.
  EXPECT_EQ(FindCategory("all"), nullptr);
  // SC_COUNT is one past the last category and gives null instead of reading beyond the table.
  EXPECT_EQ(CategoryNameOf(SC_COUNT), nullptr);
  EXPECT_EQ(kExtensionCount, 38u);
  EXPECT_TRUE(kCategories[SC_OTHER].extensions.empty());  // it takes every unclaimed name
}

}  // namespace
