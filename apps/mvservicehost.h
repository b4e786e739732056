#pragma once
// The one process-wide service host: configuration, data directory, the mapped shared files and
// their records, and the five services. Reached through MvHost().
//
// Thread contract: Start, Stop, Reset, LoadFiles/UnloadFiles and the service operations run on the
// window's thread, or on the maintenance worker during a maintenance run (which first stops the
// services that walk the search machine database). The settings and the data directory are written
// by ReadConfig before any worker exists and only read afterwards. Record bases and counts are
// atomics, read afresh at every access.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/mvapmaint/mvgeneration.h"
#include "apps/mvconsolelog.h"
#include "apps/mvcrawlsnow.h"
#include "apps/mvmaintrecord.h"
#include "apps/mvmappedfile.h"
#include "apps/mvpanelhost.h"
#include "apps/mvservice.h"
#include "apps/mvsettings.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvprotocols.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "netutils/mvwalklimits.h"
#include "platform/file_lock.h"
#include "store/mvcategories.h"
#include "store/mvfilenames.h"
#include "store/mvrecords.h"

// Load mask bits.
constexpr unsigned MVF_MACHINE_MAP = 0x02;
constexpr unsigned MVF_SEARCH_MACHINE_DB = 0x04;
constexpr unsigned MVF_CATEGORY_DBS = 0x08;
constexpr unsigned MVF_CONTROL = 0x10;
constexpr unsigned MVF_SEARCH_MONITOR = 0x20;
constexpr unsigned MVF_TEMPLATE = 0x40;
constexpr unsigned MVF_ALL = 0xFFFF;

constexpr int kCategorySlots = 24;
constexpr size_t kDataDirSize = 258;

// Time limits the services use. The defaults are the production values; tests shorten them.
struct MvTimings {
  int pauseStepMs = 500;          // one step of a cycle loop's pause
  int monitorPollMs = 250;        // search monitor: pause between passes
  int stopWaitMs = 200;           // host Stop: wait between the two stop requests
  int maintPollMs = 1000;         // maintenance run: polling of stopping services
  int maintCompileWaitMs = 5000;  // maintenance run: wait before the category compile
  int maintSwitchStepMs = 0;      // maintenance run: pause between two renames of its switch (tests)
};

class MvServiceHost {
 public:
  MvServiceHost();
  virtual ~MvServiceHost();
  MvServiceHost(const MvServiceHost&) = delete;
  MvServiceHost& operator=(const MvServiceHost&) = delete;

  void Start();
  void Stop();
  void Reset();
  bool IsStarted() const { return started_; }

  // Reads moravel.ini of the working directory, which becomes the data directory; a file the
  // table of keys refuses ends the process with the reason (FatalError).
  void ReadConfig();
  // Every key of moravel.ini (apps/mvsettings.h), as read by ReadConfig.
  const MvSettings& Settings() const { return settings_; }

  int32_t IndexRefresh() const { return static_cast<int32_t>(settings_.Number("IndexRefresh")); }
  int32_t IndexExpire() const { return static_cast<int32_t>(settings_.Number("IndexExpire")); }
  int32_t NameExpire() const { return static_cast<int32_t>(settings_.Number("NameExpire")); }
  // Per-machine limits of a walk (optional keys with defaults).
  uint32_t IndexMaxRecords() const { return static_cast<uint32_t>(settings_.Number("IndexMaxRecords")); }
  uint32_t IndexMaxSeconds() const { return static_cast<uint32_t>(settings_.Number("IndexMaxSeconds")); }
  uint64_t FtpMaxListingBytes() const { return static_cast<uint64_t>(settings_.Number("FtpMaxListingBytes")); }
  // Seconds between scheduled maintenance runs; 0: runs only on request.
  int64_t MaintenanceEvery() const { return settings_.Number("MaintenanceEvery"); }
  // SMB dialects and FTP mode of the crawls (optional keys SmbMinProtocol, SmbMaxProtocol, FtpMode).
  const MvProtocolSettings& Protocols() const { return protocols_; }
  // Machines the index service crawls at once (1: one at a time, on the service's thread).
  int IndexParallel() const { return static_cast<int>(settings_.Number("IndexParallel")); }
  // The machines whose index runs are under way now.
  MvCrawlsNow& CrawlsNow() { return crawlsNow_; }
  // Records the ping and IP map services probe together (1 gives one at a time).
  int ProbesInFlight() const { return static_cast<int>(settings_.Number("ProbesInFlight")); }
  const char* DataDirectory() const { return dataDirectory_; }

  bool LoadFiles(unsigned mask);
  void UnloadFiles(unsigned mask);
  void FlushMachineFiles();
  // Which of the machine map and the search machine database (MVF_MACHINE_MAP,
  // MVF_SEARCH_MACHINE_DB) another program has shrunk under its mapping: their lost records read
  // as none until the file is mapped again. 0 when neither.
  unsigned ShrunkMachineFiles() const;
  // A service's record hook: prints, once per worker and file, that the file was shrunk.
  void NoticeShrunkMachineFiles(MvService& service) const;
  // The maintenance run's question (its own thread may remap the map).
  bool MachineMapShrunk() const { return machineMapFile_.Shrunk(); }
  // Maps a shrunk machine map again (the maintenance run). The old view stays mapped until Stop,
  // so a record address taken from it stays readable. True when the new map is in place; false
  // when the map was not shrunk or cannot be mapped (the old view is then kept).
  bool RemapShrunkMachineMap();

  // Null for a record past the end, lost to a shrunk file, or passed over (below).
  MachineMapRecord* GetMachineMapRecord(uint32_t n) const;
  // The machine map's records are checked as the map is mapped (the check of mvmap): one that
  // fails is passed over by every service and never written into. One line for each.
  bool MachineMapRecordPassedOver(uint32_t n) const;
  std::vector<std::string> PassedOverMapRecordLines() const;
  uint32_t GetMachineMapCount() const { return machineMapCount_.load(); }
  SearchMachineRecord* GetSearchMachineRecord(uint32_t n) const;
  uint32_t GetSearchMachineCount() const { return searchMachineCount_.load(); }
  SearchMonitorSlot* GetSearchMonitorSlot(uint32_t n) const;
  ControlBlock* GetControlBlock() const { return controlBlock_.load(); }
  // View of category database n (0..11), null when not mapped.
  void* GetCategoryView(int n) const;

  void StartService(int id);
  void StopService(int id);
  bool IsServiceRunning(int id);
  // The service object of an id, or null for an id that names no service.
  MvService* Service(int id);

  void SetPanelHost(MvConsolePanelHost* panels);
  // Every service started from here on also writes its console lines to this log (none: no log).
  void SetConsoleLog(std::shared_ptr<MvConsoleLog> log);

  // MachineName is rewritten by the IP map service and the machine list while others read it:
  // copy it in and out under the host's lock (the 17-byte field, always NUL-terminated here).
  void CopyMachineName(const MachineMapRecord& record, char (&out)[17]) const;
  void StoreMachineName(MachineMapRecord& record, const char* name) const;

  MvTimings& Timings() { return timings_; }
  // The maintenance runs of this console: the last one's result, the schedule.
  MvMaintenanceRecord& MaintenanceRecord() { return maintenanceRecord_; }

  // The IP map service's progress through its cycle, so that the index service's first cycle after a
  // start takes each machine once it has been named: MachineNamed is true once the IP map service
  // has finished a whole cycle since the start, has passed the record in its current cycle, or is
  // not running. Written by the IP map worker, read by the index worker.
  void NoteIpMapCycleBegins() { ipMapRecordsDone_.store(0, std::memory_order_release); }
  void NoteIpMapRecordDone(uint32_t index) { ipMapRecordsDone_.store(index + 1, std::memory_order_release); }
  void NoteIpMapCycleDone() { ipMapCyclesDone_.store(true, std::memory_order_release); }
  bool MachineNamed(uint32_t index);

  // Whether the search databases in place are one whole generation (mvgeneration.h), as the
  // start-up found them or the last maintenance run left them; a short text for a status query.
  void NoteGeneration(const MvGenerationCheck& check);
  std::string GenerationStatus() const;

 private:
  void CheckDataDirectory();
  void CheckDataFolders() const;
  // Sets the machine map's count and base from its mapped file, after checking its records.
  void PublishMachineMap();
  void LockDataDirectory();
  void CheckSharedNamesDirectory();
  void ReleaseConsoleWaiters();
  void StopAndJoinAll();
  // The window for a console panel's lines (with its log tee) as the services get it.
  ConsoleWindowHandle PanelWindow(int panel);

  bool started_ = false;
  MvSettings settings_;
  MvProtocolSettings protocols_;
  mutable std::mutex generationMutex_;
  std::string generationStatus_ = "unrecorded";
  char dataDirectory_[kDataDirSize] = {};

  std::atomic<uint8_t*> machineMapBase_{nullptr};
  std::atomic<uint8_t*> searchMachineBase_{nullptr};
  std::atomic<uint32_t> machineMapCount_{0};
  std::atomic<uint32_t> searchMachineCount_{0};
  // The machine map's records that failed their check when it was mapped.
  mutable std::mutex mapCheckMutex_;
  std::vector<bool> mapRecordPassedOver_;
  std::vector<std::string> mapRecordLines_;
  std::atomic<bool> anyMapRecordPassedOver_{false};

  MvMappedFile machineMapFile_;
  MvMappedFile searchMachineFile_;
  MvMappedFile controlFile_;
  MvMappedFile searchMonitorFile_;
  MvMappedFile templateFile_;
  MvMappedFile categoryFiles_[kCategorySlots];
  MvMappedFile retiredMachineMap_;  // a shrunk map's old view, kept until Stop

  std::atomic<void*> categoryViews_[kCategorySlots] = {};
  std::atomic<void*> templateView_{nullptr};
  std::atomic<uint8_t*> searchMonitorBase_{nullptr};
  std::atomic<ControlBlock*> controlBlock_{nullptr};

  MvTimings timings_;
  MvMaintenanceRecord maintenanceRecord_;
  MvCrawlsNow crawlsNow_;
  std::atomic<uint32_t> ipMapRecordsDone_{0};
  std::atomic<bool> ipMapCyclesDone_{false};
  mvplat::ExclusiveFileLock dataDirectoryLock_;  // one console per data directory
  mutable std::mutex nameMutex_;
  std::mutex panelMutex_;
  MvConsolePanelHost* panels_ = nullptr;
  std::shared_ptr<MvConsoleLog> consoleLog_;

  // The five services, in the order ping, index, IP map, maintenance, search monitor.
  struct Services;
  std::unique_ptr<Services> services_;
};

// The process-wide host: the most recently constructed one that is still alive.
MvServiceHost& MvHost();
