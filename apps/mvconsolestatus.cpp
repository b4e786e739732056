/*
 * Reports the state of a running console, as "key: value" lines or as one JSON object. Both forms
 * call Gather, which copies everything they show from the host into a Status, and then format that
 * copy alone. The services keep running while it is filled, so the values do not all belong to one
 * instant. Text that goes into JSON strings passes through Json, which repairs the encoding before
 * it escapes.
 */
#include "apps/mvconsolestatus.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/mvmachinefields.h"
#include "apps/mvmachinestate.h"
#include "apps/mvmaintrecord.h"
#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

struct Status {
  std::string dataDirectory;
  std::string searching;
  std::vector<std::pair<const char*, const char*>> services;  // label, state
  std::string maintenance;                                    // "running" or "idle"
  MvMaintenanceRun last;
  int64_t every = 0;
  int64_t nextIn = -1;
  uint32_t inMap = 0;
  uint32_t inSearchDatabase = 0;
  std::string searchDatabases;  // whether the databases in place are one whole generation
  MvMachineStateCounts counts{};
  uint32_t passedOver = 0;
  std::vector<std::string> passedOverLines;
  std::vector<std::string> indexingNow;  // the machines whose index runs are under way
};

// A service the host does not have counts as stopped. "stopping" means the stop was asked for but
// the service still runs.
const char* ServiceState(MvService* service) {
  if (service == nullptr || !service->IsRunning()) return "stopped";
  return service->IsStopRequested() ? "stopping" : "running";
}

Status Gather(MvServiceHost& host) {
  Status s;
  s.dataDirectory = host.DataDirectory();
  // Without a control block the searching flag is not asked for, and the report says "unknown".
  s.searching = host.GetControlBlock() == nullptr ? "unknown" : MvSearchingEnabled(host) ? "enabled" : "disabled";
  // The order matters: the text form prints entry 3 apart from the first three, and the JSON form
  // pairs the entries with its own keys by position.
  s.services = {{"ping service", ServiceState(host.Service(SID_PING))},
                {"index service", ServiceState(host.Service(SID_INDEX))},
                {"ip map service", ServiceState(host.Service(SID_IPMAP))},
                {"search monitor", ServiceState(host.Service(SID_SEARCH_MONITOR))}};
  s.last = host.MaintenanceRecord().Last();
  s.maintenance = MvMaintenanceRunning(host) ? "running" : "idle";
  s.every = host.MaintenanceEvery();
  s.nextIn = host.MaintenanceRecord().SecondsToScheduledRun(s.every, MvMaintenanceRecord::Clock::now());
  s.inMap = host.GetMachineMapCount();
  s.inSearchDatabase = host.GetSearchMachineCount();
  s.searchDatabases = host.GenerationStatus();
  // Taken once, so every machine's state is judged against the same time.
  const int32_t now = mvplat::NowSeconds();
  for (uint32_t n = 0; n < s.inMap; ++n) {
    MachineMapRecord* mapped = host.GetMachineMapRecord(n);
    // A null record counts as passed over only if the host says so; otherwise it appears in no
    // count. The state counts and passedOver can therefore add up to less than inMap.
    if (mapped == nullptr) {
      if (host.MachineMapRecordPassedOver(n)) ++s.passedOver;
      continue;
    }
    // Only the fields the state needs, each read as the services' writes allow while they run.
    MachineMapRecord record{};
    std::memcpy(record.IpAddress, mapped->IpAddress, sizeof record.IpAddress);  // written by no service
    char name[sizeof record.MachineName];
    host.CopyMachineName(*mapped, name);
    std::memcpy(record.MachineName, name, sizeof name);
    record.Online = LoadMachineOnline(*mapped);
    record.LastIndexed = LoadLastIndexed(*mapped);
    record.ScanFlag = LoadScanFlag(*mapped);
    // The state is used as the index into the counts, so each readable record adds to just one of
    // them.
    ++s.counts[static_cast<size_t>(MvMachineStateIn(record, host.IndexRefresh(), now, host.DataDirectory()))];
  }
  s.passedOverLines = host.PassedOverMapRecordLines();
  s.indexingNow = host.CrawlsNow().Names();
  return s;
}

// Local time with its offset from UTC, "2026-12-25T21:30:00+0000"; empty for 0.
std::string TimeText(int64_t seconds) {
  // 0 stands for no time. A time that cannot be broken down or formatted is given as plain seconds
  // instead of being lost.
  if (seconds == 0) return "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  char text[64];
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
    return std::to_string(seconds);
  return text;
}

// The order of the tests matters: number 0 means that there was no run, and succeeded is looked at
// only once the run has ended.
const char* RunResult(const MvMaintenanceRun& run) {
  if (run.number == 0) return "none";
  if (run.inProgress) return "in progress";
  return run.succeeded ? "succeeded" : "failed";
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and be taken for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Replaces the bytes that are not UTF-8 (a path or a line may hold any byte) with U+FFFD.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and
    // 0xF0 gives 4. A continuation byte such as 0x80 cannot start one and gives 0.
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end of the text before the loop below reads the following
    // bytes. 0xC0 and 0xC1 could only begin overlong forms, and a lead above 0xF4 lies past the
    // last Unicode code point.
    bool ok = length != 0 && i + length <= text.size() && !(lead == 0xC0 || lead == 0xC1 || lead > 0xF4);
    for (size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips only the bad byte, so valid text right after it survives: 0xC3 followed by "(" gives
      // U+FFFD and then "(".
      ++i;
    }
  }
  return out;
}

std::string Json(const std::string& text) { return JsonText(ValidUtf8(text)); }

}  // namespace

std::string MvConsoleStatusText(MvServiceHost& host) {
  const Status s = Gather(host);
  std::string out;
  auto line = [&out](const std::string& key, const std::string& value) { out += key + ": " + value + "\n"; };
  line("data directory", s.dataDirectory);
  line("searching", s.searching);
  // The first three services only; the maintenance state is printed between them and the search
  // monitor.
  for (size_t i = 0; i < 3; ++i) line(s.services[i].first, s.services[i].second);
  line("maintenance", s.maintenance);
  line(s.services[3].first, s.services[3].second);
  std::string indexing;
  // Machine names came from NetBIOS replies: control characters as \xNN on the terminal.
  for (const std::string& name : s.indexingNow)
    indexing += (indexing.empty() ? "" : ", ") + mvplat::EscapeControls(name);
  line("indexing now", indexing.empty() ? "none" : indexing);
  line("machines in map", std::to_string(s.inMap));
  line("machines in search database", std::to_string(s.inSearchDatabase));
  line("search databases", s.searchDatabases);
  for (size_t k = 0; k < s.counts.size(); ++k)
    line(std::string("machines ") + MvMachineStateName(static_cast<MvMachineState>(k)), std::to_string(s.counts[k]));
  line("machines passed over", std::to_string(s.passedOver));
  for (const std::string& passed : s.passedOverLines) line("passed over", passed);
  line("maintenance runs", std::to_string(s.last.number));
  line("last maintenance", RunResult(s.last));
  // A run in progress shows only its start. A finished one also shows its end, and then either
  // what it compiled or why it failed.
  if (s.last.number != 0) {
    line("last maintenance started", TimeText(s.last.startTime) + " (by " + s.last.startedBy + ")");
    if (!s.last.inProgress) line("last maintenance ended", TimeText(s.last.endTime));
    if (!s.last.inProgress && s.last.succeeded)
      line("last maintenance compiled", std::to_string(s.last.machines) + " machines, " + std::to_string(s.last.files) + " files");
    if (!s.last.inProgress && !s.last.succeeded) line("last maintenance failure", s.last.failure);
  }
  // An interval of 0 or less means that there is no schedule, and the seconds to the next run are
  // then left out.
  line("scheduled maintenance", s.every <= 0 ? std::string("only on request")
                                             : "every " + std::to_string(s.every) + " seconds, next in " +
                                                   std::to_string(s.nextIn) + " seconds");
  return out;
}

std::string MvConsoleStatusJson(MvServiceHost& host) {
  const Status s = Gather(host);
  std::string out = "{\"data_directory\":" + Json(s.dataDirectory) + ",\"searching\":" + Json(s.searching);
  out += ",\"search_databases\":" + Json(s.searchDatabases);
  out += ",\"services\":{";
  // Must stay in the order in which Gather fills the services. The maintenance state is added
  // after them by hand, as it is not one of the service entries.
  const char* keys[] = {"ping", "index", "ip_map", "search_monitor"};
  for (size_t i = 0; i < s.services.size(); ++i)
    out += std::string(i == 0 ? "" : ",") + "\"" + keys[i] + "\":" + Json(s.services[i].second);
  out += ",\"maintenance\":" + Json(s.maintenance) + "}";
  out += ",\"maintenance\":{\"state\":" + Json(s.maintenance) + ",\"runs\":" + std::to_string(s.last.number);
  // A negative interval is shown as 0, and a negative wait as null, so a reader need not know the
  // internal -1.
  out += ",\"every_seconds\":" + std::to_string(s.every < 0 ? 0 : s.every);
  out += ",\"next_in_seconds\":" + (s.nextIn < 0 ? std::string("null") : std::to_string(s.nextIn));
  out += ",\"last\":";
  // Before the first run "last" is null. After that the object has the same keys in every state,
  // with null for an end or a failure that does not apply.
  if (s.last.number == 0) {
    out += "null";
  } else {
    out += "{\"result\":" + Json(RunResult(s.last)) + ",\"started_by\":" + Json(s.last.startedBy);
    out += ",\"start\":" + Json(TimeText(s.last.startTime)) + ",\"start_epoch\":" + std::to_string(s.last.startTime);
    out += ",\"end\":" + (s.last.inProgress ? std::string("null") : Json(TimeText(s.last.endTime)));
    out += ",\"end_epoch\":" + (s.last.inProgress ? std::string("null") : std::to_string(s.last.endTime));
    out += ",\"machines\":" + std::to_string(s.last.machines) + ",\"files\":" + std::to_string(s.last.files);
    out += ",\"failure\":" + (s.last.inProgress || s.last.succeeded ? std::string("null") : Json(s.last.failure)) + "}";
  }
  out += "},\"indexing_now\":[";
  for (size_t i = 0; i < s.indexingNow.size(); ++i) out += (i == 0 ? "" : ",") + Json(s.indexingNow[i]);
  out += "],\"machines\":{\"in_map\":" + std::to_string(s.inMap) +
         ",\"in_search_database\":" + std::to_string(s.inSearchDatabase);
  // These keys are written without escaping, so MvMachineStateKey must return names that need
  // none.
  for (size_t k = 0; k < s.counts.size(); ++k)
    out += ",\"" + std::string(MvMachineStateKey(static_cast<MvMachineState>(k))) + "\":" + std::to_string(s.counts[k]);
  out += ",\"passed_over\":" + std::to_string(s.passedOver) + "},\"passed_over_records\":[";
  for (size_t i = 0; i < s.passedOverLines.size(); ++i) out += (i == 0 ? "" : ",") + Json(s.passedOverLines[i]);
  out += "]}\n";
  return out;
}
