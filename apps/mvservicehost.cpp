#include "apps/mvservicehost.h"

#include <cstring>
#include <string>

#include "apps/mvfatalerror.h"
#include "apps/mvindexrecovery.h"
#include "apps/mvshareddata.h"

#include "apps/mvservices.h"
#include "platform/shared_mapping.h"
#include "platform/shutdown_wait.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {
std::atomic<MvServiceHost*> g_host{nullptr};

constexpr int kMaintenancePanel = 0;

struct ServiceSlot {
  int id;
  int panel;  // console panel number
};
}  // namespace

struct MvServiceHost::Services {
  MvPingService ping;
  MvIndexService index;
  MvIpMapService ipMap;
  MvMaintService maint;
  MvSearchMonitorService searchMonitor;
};

MvServiceHost& MvHost() { return *g_host.load(); }

MvServiceHost::MvServiceHost() : services_(std::make_unique<Services>()) {
  // The services that walk the machine files say at their next record that one was shrunk.
  for (MvService* service : {static_cast<MvService*>(&services_->ping), static_cast<MvService*>(&services_->index),
                             static_cast<MvService*>(&services_->ipMap)})
    service->SetRecordHook([this](MvService& walker) { NoticeShrunkMachineFiles(walker); });
  Reset();
  g_host.store(this);
}

MvServiceHost::~MvServiceHost() {
  Stop();
  ReleaseConsoleWaiters();
  StopAndJoinAll();  // a host that was never started may still have workers (tests)
  services_.reset();
  for (auto& file : categoryFiles_) file.Close();
  templateFile_.Close();
  searchMonitorFile_.Close();
  controlFile_.Close();
  searchMachineFile_.Close();
  machineMapFile_.Close();
  retiredMachineMap_.Close();
  MvServiceHost* self = this;
  g_host.compare_exchange_strong(self, nullptr);
}

void MvServiceHost::Start() {
  if (started_) return;
  started_ = true;
  ipMapRecordsDone_.store(0);
  ipMapCyclesDone_.store(false);
  dataDirectory_[0] = '\0';
  ReadConfig();
  CheckDataFolders();
  maintenanceRecord_.ConsoleStarted(MvMaintenanceRecord::Clock::now());
  // Before any file is touched: a second console in the same directory ends here.
  LockDataDirectory();
  CheckSharedNamesDirectory();
  // A maintenance run cut by a crash is finished, or its leftovers removed, before anything maps
  // the files; searching is never enabled over a set that is not one generation.
  const MvGenerationCheck generation = RecoverGeneration(dataDirectory_);
  NoteGeneration(generation);
  const bool searchable = LoadFiles(MVF_ALL) && generation.state != MvGenerationState::kIncomplete;
  RecoverInterruptedIndexRuns(*this);
  if (ControlBlock* control = GetControlBlock()) {
    mvplat::FillField(control->DataDirectory, sizeof control->DataDirectory, dataDirectory_);
    StoreSearchingEnabled(*control, searchable);
  }
  if (!generation.line.empty())
    if (const ConsoleWindowHandle window = PanelWindow(kMaintenancePanel)) (void)window->Print(generation.line.c_str());
  StartService(SID_SEARCH_MONITOR);
}

void MvServiceHost::NoteGeneration(const MvGenerationCheck& check) {
  std::lock_guard<std::mutex> lock(generationMutex_);
  generationStatus_ = check.status;
}

std::string MvServiceHost::GenerationStatus() const {
  std::lock_guard<std::mutex> lock(generationMutex_);
  return generationStatus_;
}

void MvServiceHost::LockDataDirectory() {
  char path[kPathSize];
  long holder = 0;
  // Without a data folder there is nothing to guard; the control block's creation reports it.
  if (!DataFilePath(path, dataDirectory_, kConsoleLockFile) ||
      dataDirectoryLock_.Acquire(path, &holder) != mvplat::ExclusiveFileLock::Result::kHeldByAnother)
    return;
  char message[128];
  mvplat::FormatInto(message, sizeof message,
                     "Another console is already running in this data directory (pid %ld).", holder);
  FatalError(message);
}

void MvServiceHost::CheckSharedNamesDirectory() {
  std::string problem, dir;
  if (!mvplat::SharedNamesDirectory(&problem, &dir).empty()) return;
  const std::string message = "The shared names directory cannot be used: " + dir + ": " + problem;
  FatalError(message.c_str());
}

void MvServiceHost::Stop() {
  if (started_) {
    started_ = false;
    if (ControlBlock* control = GetControlBlock()) StoreSearchingEnabled(*control, false);
    // A worker waiting on a console hand-over to a window thread that no longer runs (the window
    // system went away and the process is exiting) is let go first, or the joins below would wait
    // for it for ever.
    ReleaseConsoleWaiters();
    StopService(SID_SEARCH_MONITOR);
    mvplat::SleepMs(timings_.stopWaitMs);
    StopService(SID_SEARCH_MONITOR);
    // Every worker ends before a view goes, so no thread ever touches an unmapped view.
    StopAndJoinAll();
    // A maintenance run that ended while this stop waited has enabled searching again.
    if (ControlBlock* control = GetControlBlock()) StoreSearchingEnabled(*control, false);
    UnloadFiles(MVF_ALL);
    dataDirectoryLock_.Release();
  }
  Reset();
}

void MvServiceHost::ReleaseConsoleWaiters() {
  if (!services_) return;
  for (MvService* service : {static_cast<MvService*>(&services_->ping), static_cast<MvService*>(&services_->index),
                             static_cast<MvService*>(&services_->ipMap), static_cast<MvService*>(&services_->maint),
                             static_cast<MvService*>(&services_->searchMonitor)})
    service->ReleaseConsoleWaiters();
}

void MvServiceHost::StopAndJoinAll() {
  if (!services_) return;
  MvService* all[] = {&services_->ping, &services_->index, &services_->ipMap, &services_->maint,
                      &services_->searchMonitor};
  for (MvService* service : all) service->RequestStop();
  // Network waits of the workers give up at once while this runs, so no probe or FTP receive with
  // a long time limit holds up the shut-down.
  mvplat::SetShutdownInProgress(true);
  for (MvService* service : all) service->Join();
  mvplat::SetShutdownInProgress(false);
}

void MvServiceHost::Reset() {
  started_ = false;
  machineMapBase_.store(nullptr);
  searchMachineBase_.store(nullptr);
  machineMapCount_.store(0);
  searchMachineCount_.store(0);
  for (auto& view : categoryViews_) view.store(nullptr);
}

MvService* MvServiceHost::Service(int id) {
  switch (id) {
    case SID_PING: return &services_->ping;
    case SID_INDEX: return &services_->index;
    case SID_IPMAP: return &services_->ipMap;
    case SID_MAINT: return &services_->maint;
    case SID_SEARCH_MONITOR: return &services_->searchMonitor;
    default: return nullptr;
  }
}

void MvServiceHost::StartService(int id) {
  static constexpr ServiceSlot kPanels[] = {
      {SID_PING, 1}, {SID_INDEX, 3}, {SID_IPMAP, 4}, {SID_MAINT, kMaintenancePanel}, {SID_SEARCH_MONITOR, 5}};
  MvService* service = Service(id);
  if (service == nullptr) return;
  service->Enable();
  // The console window is assigned before the worker starts, so its first lines are not lost.
  ConsoleWindowHandle window;
  for (const ServiceSlot& slot : kPanels)
    if (slot.id == id) window = PanelWindow(slot.panel);
  if (id == SID_MAINT) window = MvTapMaintenanceLines(maintenanceRecord_, std::move(window));
  service->SetConsoleWindow(std::move(window));
  service->StartThread();
}

ConsoleWindowHandle MvServiceHost::PanelWindow(int panel) {
  std::lock_guard<std::mutex> lock(panelMutex_);
  ConsoleWindowHandle window;
  if (panels_ != nullptr && panel < kConsolePanelCount) window = panels_->ConsolePanel(panel);
  return MvTeeConsoleLog(consoleLog_, panel, std::move(window));
}

void MvServiceHost::StopService(int id) {
  if (id == SID_PING || id == SID_INDEX || id == SID_IPMAP || id == SID_SEARCH_MONITOR) Service(id)->RequestStop();
}

bool MvServiceHost::MachineNamed(uint32_t index) {
  if (ipMapCyclesDone_.load(std::memory_order_acquire)) return true;
  if (ipMapRecordsDone_.load(std::memory_order_acquire) > index) return true;
  return !IsServiceRunning(SID_IPMAP);
}

bool MvServiceHost::IsServiceRunning(int id) {
  if (id == SID_PING || id == SID_INDEX || id == SID_IPMAP) return Service(id)->IsRunning();
  return false;
}

void MvServiceHost::SetPanelHost(MvConsolePanelHost* panels) {
  std::lock_guard<std::mutex> lock(panelMutex_);
  panels_ = panels;
}

void MvServiceHost::SetConsoleLog(std::shared_ptr<MvConsoleLog> log) {
  std::lock_guard<std::mutex> lock(panelMutex_);
  consoleLog_ = std::move(log);
}

void MvServiceHost::CopyMachineName(const MachineMapRecord& record, char (&out)[17]) const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  mvplat::CopyField(out, sizeof out, record.MachineName, sizeof record.MachineName);
}

void MvServiceHost::StoreMachineName(MachineMapRecord& record, const char* name) const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  char field[sizeof record.MachineName] = {};
  mvplat::CopyField(field, sizeof field, name, sizeof field);
  std::memcpy(record.MachineName, field, sizeof field);
}
