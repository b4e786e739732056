#pragma once
// The one place that names the files of the data directory, the names under which the shared
// ones are published (platform/shared_mapping.h), and the patterns of the paths built from them.
// Every path below the data directory is built here, from these names.
#include <cstddef>
#include <string>
#include <string_view>

// Every path below the data directory is built into a buffer of this size.
constexpr size_t kPathSize = 256;

// The settings, in the console's working directory.
inline constexpr const char* kConfigFile = "moravel.ini";

// Files and folders of the data directory, relative to it.
inline constexpr const char* kDataFolder = "data";  // the shared files, the operator's lists
inline constexpr const char* kMachineMapFile = "data/ValidMachineMap.dat";
inline constexpr const char* kSearchMachineDbFile = "data/SearchMachineDB.dat";
inline constexpr const char* kControlFile = "data/Control.dat";
inline constexpr const char* kSearchMonitorFile = "data/SearchMonitor.dat";
inline constexpr const char* kSearchTemplateFile = "data/SearchTemplate.html";
inline constexpr const char* kFtpSitesFile = "data/FtpSites.txt";
inline constexpr const char* kSmbLoginsFile = "data/SmbLogins.txt";
inline constexpr const char* kValidExceptionFile = "data/ValidException.txt";
inline constexpr const char* kMachineExceptionFile = "data/MachineException.txt";
inline constexpr const char* kConsoleLockFile = "data/MoravelConsole.lock";
// The journal of the switch of the search databases (apps/mvapmaint/mvgeneration.h).
inline constexpr const char* kMaintenanceStateFile = "data/Maintenance.state";
inline constexpr const char* kControlSocketFile = "data/mvconsole.sock";
inline constexpr const char* kPanelLogDirectory = "data/logs";
inline constexpr const char* kCategoryDirectory = "data/search";  // the files of store/mvcategories.h
inline constexpr const char* kIndexDirectory = "temp/index";      // <MachineName><extension> below

// The index files of one machine in kIndexDirectory (netutils/mvindexpath.h builds their paths).
inline constexpr const char* kDirectoryFileExtension = ".tmd";
inline constexpr const char* kNameFileExtension = ".tmn";
inline constexpr const char* kFtpLogExtension = ".log";

// The shared names of the mapped files (the category files' are in store/mvcategories.h).
inline constexpr const char* kMachineMapShared = "Global\\MV35_ValidMachineMap";
inline constexpr const char* kSearchMachineDbShared = "Global\\MV35_SearchMachineDB";
inline constexpr const char* kControlShared = "Global\\MV35_MoravelControl";
inline constexpr const char* kSearchMonitorShared = "Global\\MV35_SearchMonitor";
inline constexpr const char* kSearchTemplateShared = "Global\\MV35_MoravelHTML";

// The file's own name: the part of one of the names above behind its last '/'.
constexpr const char* FileNameOf(const char* file) {
  const char* name = file;
  for (const char* p = file; *p != '\0'; ++p)
    if (*p == '/') name = p + 1;
  return name;
}

// "<dataDirectory>/<file>" into out. False when it does not fit.
bool DataFilePath(char (&out)[kPathSize], const char* dataDirectory, const char* file);
std::string DataFilePath(std::string_view dataDirectory, const char* file);
// "<dataDirectory>/data/search/<fileName>", for a category file's fileName.
bool CategoryFilePath(char (&out)[kPathSize], const char* dataDirectory, const char* fileName);
std::string CategoryFilePath(std::string_view dataDirectory, const char* fileName);
// "<dataDirectory>/temp/index/<machineName><extension>" into out (outSize bytes), the name as it
// is: only netutils/mvindexpath.h calls it, after checking that the name can name a file.
bool IndexFilePathOf(char* out, size_t outSize, const char* dataDirectory, const char* machineName,
                     const char* extension);
