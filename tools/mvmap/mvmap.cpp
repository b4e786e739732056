// mvmap: makes and edits the machine map, data/ValidMachineMap.dat.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/mvmachinestate.h"
#include "apps/mvrecordcheck.h"
#include "apps/mvsettings.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "netutils/mvsmblogins.h"
#include "platform/clock.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "store/mvfilenames.h"
#include "store/mvrecords.h"
#include "tools/common/mvaddressrange.h"
#include "tools/common/mvmachinemap.h"
#include "tools/common/mvtoolcli.h"
#include "tools/mvmap/mvmapscan.h"

namespace {

constexpr const char* kTool = "mvmap";

constexpr const char* kHelp =
    "Usage: mvmap [-d DIR] COMMAND ...\n"
    "\n"
    "Makes and edits the machine map DIR/data/ValidMachineMap.dat (DIR: -d, else the working\n"
    "directory). ADDRESS is one address (10.0.0.7), a range (10.0.0.1-10.0.0.40 or 10.0.0.1-40) or a\n"
    "subnet (10.0.0.0/24: without its network and broadcast addresses).\n"
    "\n"
    "  add ADDRESS... [--ftp|--no-index]  adds machines (indexed through their shares unless told)\n"
    "  remove ADDRESS...                  removes machines\n"
    "  set-flag ADDRESS... --normal|--ftp|--no-index\n"
    "                                     sets how machines are indexed\n"
    "  list                               prints every field of every record and the machine's state for\n"
    "                                     the index service (indexed, due, offline, without a name, not\n"
    "                                     indexed by flag, FTP site not listed, passed over)\n"
    "  import FILE [--ftp|--no-index]     adds the addresses of FILE: one ADDRESS a line, '#' starts\n"
    "                                     a comment\n"
    "  scan SUBNET [--ftp|--no-index] [--timeout MS] [--attempts N]\n"
    "                                     adds the machines of SUBNET that answer an echo, with their\n"
    "                                     names; all probes are in flight together\n"
    "  check-logins                       checks the SMB login list DIR/data/SmbLogins.txt (its lines\n"
    "                                     and its mode) and names each entry's account, never a\n"
    "                                     password\n"
    "\n"
    "An address already in the map is refused (scan leaves it as it is). The map is written as a new\n"
    "file renamed over the old one; a running console keeps the old map until its next start.\n";

// What the commands of one run share. main fills in the two paths before it calls a command; the
// map stays empty until LoadMap reads it, and changes to it reach the disk through SaveMap.
struct Context {
  std::string dataDirectory;
  std::string mapPath;
  mvmap::MachineMap map;
};

// The first option found wins, so callers turn down contradicting options with CountFlagOptions
// beforehand. fallback is used when none was given.
int32_t FlagFromOptions(const mvtool::ToolArgs& args, MvScanFlag fallback) {
  if (args.Has("--ftp")) return StoredScanFlag(MvScanFlag::kFtpSite);
  if (args.Has("--no-index")) return StoredScanFlag(MvScanFlag::kDoNotIndex);
  if (args.Has("--normal")) return StoredScanFlag(MvScanFlag::kShares);
  return StoredScanFlag(fallback);
}

int CountFlagOptions(const mvtool::ToolArgs& args) {
  return (args.Has("--ftp") ? 1 : 0) + (args.Has("--no-index") ? 1 : 0) + (args.Has("--normal") ? 1 : 0);
}

// Loads the map; refuses changes to a map that must be mended first.
int LoadMap(Context& ctx, bool forChange) {
  std::string why;
  if (!ctx.map.Load(ctx.mapPath, &why)) return mvtool::FileError(kTool, ctx.mapPath, why);
  // Listing works on a damaged map as well, so that its problems can be seen.
  if (!forChange) return mvtool::kExitOk;
  for (const mvmap::MapProblem& p : ctx.map.Problems())
    if (p.blocking || p.what.find("is listed already") != std::string::npos) {
      mvtool::FileError(kTool, ctx.mapPath, "offset " + std::to_string(p.offset) + ": " + p.what);
      // FileError prints the line and returns the status, so the first call names the problem and
      // the second one sets the exit status.
      return mvtool::FileError(kTool, ctx.mapPath, "not changed: mend or remove the file first");
    }
  return mvtool::kExitOk;
}

// Saves first and reports done after the save has worked. An empty map and a running console are
// warnings: the file has been written by then, and the status stays good.
int SaveMap(Context& ctx, const std::string& done) {
  std::string why;
  if (!ctx.map.Save(ctx.mapPath, &why)) return mvtool::FileError(kTool, ctx.mapPath, why);
  std::printf("%s; the map has %zu machine%s\n", done.c_str(), ctx.map.Records().size(),
              ctx.map.Records().size() == 1 ? "" : "s");
  if (ctx.map.Records().empty())
    std::fprintf(stderr, "%s: %s: the map is empty; the console does not start without a machine\n", kTool,
                 ctx.mapPath.c_str());
  long pid = 0;
  if (mvtool::ConsoleHoldsLock(ctx.dataDirectory, &pid)) {
    // The pid is named when ConsoleHoldsLock supplied one; 0 means that it is not known.
    const std::string who = pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
    std::fprintf(stderr,
                 "%s: a console%s is running in %s: the change takes effect at the console's next start\n",
                 kTool, who.c_str(), ctx.dataDirectory.c_str());
  }
  return mvtool::kExitOk;
}

// Expands every spec; on a bad one says why and returns false.
bool Expand(const std::vector<std::string>& specs, std::vector<uint32_t>* addresses, const std::string& where = "") {
  for (const std::string& spec : specs) {
    std::string why;
    // Addresses are appended to the list. After a bad spec those of the specs before it are still
    // in there, so callers must drop the list when this returns false.
    if (!mvmap::ExpandAddressSpec(spec, addresses, &why)) {
      mvtool::UsageError(kTool, where + why);
      return false;
    }
  }
  return true;
}

// Adds to the map in memory and returns -1 when all went in, else badStatus. On a refusal some
// addresses may have been added already; nothing reaches the disk because the callers return
// before SaveMap.
int AddAddresses(Context& ctx, const std::vector<uint32_t>& addresses, int32_t flag, int badStatus) {
  std::vector<uint32_t> seen;
  for (const uint32_t a : addresses) {
    const int existing = ctx.map.Find(a);
    if (existing >= 0) {
      std::fprintf(stderr, "%s: %s is in the map already (record %d); nothing written\n", kTool,
                   mvmap::AddressText(a).c_str(), existing);
      return badStatus;
    }
    ctx.map.Add(a, flag);
  }
  return -1;
}

// Checks the options and expands every address before the map is read, so a typing error is
// reported without touching the file. --normal is refused although it would give the same flag as
// no option.
int CommandAdd(Context& ctx, const mvtool::ToolArgs& args, const std::vector<std::string>& specs) {
  if (specs.empty()) return mvtool::UsageError(kTool, "add needs at least one ADDRESS");
  if (CountFlagOptions(args) > 1 || args.Has("--normal"))
    return mvtool::UsageError(kTool, "add takes at most one of --ftp and --no-index");
  std::vector<uint32_t> addresses;
  if (!Expand(specs, &addresses)) return mvtool::kExitBadUse;
  if (const int status = LoadMap(ctx, true); status != 0) return status;
  const size_t before = ctx.map.Records().size();
  // Tests for >= 0 because -1 stands for success here, unlike the status of LoadMap above.
  if (const int status = AddAddresses(ctx, addresses, FlagFromOptions(args, MvScanFlag::kShares), mvtool::kExitBadUse); status >= 0)
    return status;
  return SaveMap(ctx, "added " + std::to_string(ctx.map.Records().size() - before));
}

int CommandRemoveOrSetFlag(Context& ctx, const mvtool::ToolArgs& args, const std::vector<std::string>& specs,
                           bool remove) {
  const char* name = remove ? "remove" : "set-flag";
  if (specs.empty()) return mvtool::UsageError(kTool, std::string(name) + " needs at least one ADDRESS");
  const int flags = CountFlagOptions(args);
  // remove must have no flag option, set-flag exactly one; so FlagFromOptions below finds an
  // option whenever its result is used.
  if (remove ? flags != 0 : flags != 1)
    return mvtool::UsageError(kTool, remove ? "remove takes no scan flag"
                                            : "set-flag needs exactly one of --normal, --ftp and --no-index");
  std::vector<uint32_t> addresses;
  if (!Expand(specs, &addresses)) return mvtool::kExitBadUse;
  // remove loads the map even if an address is listed twice, since removing that address is a way
  // to mend it. set-flag asks for a map without such problems.
  if (const int status = LoadMap(ctx, !remove); status != 0) return status;
  // A blocked map cannot be changed by remove either. The second call is made for its messages and
  // its status.
  if (remove && ctx.map.Blocked()) return LoadMap(ctx, true);
  std::vector<int> positions;
  for (const uint32_t a : addresses) {
    bool found = false;
    // Looks through all records instead of calling Find, which gives a single position.
    for (size_t n = 0; n < ctx.map.Records().size(); ++n) {
      if (mvmap::AddressText(a) != ctx.map.Records()[n].IpAddress) continue;
      positions.push_back(static_cast<int>(n));  // every record of the address (a map may list it twice)
      found = true;
    }
    if (!found) {
      std::fprintf(stderr, "%s: %s is not in the map; nothing written\n", kTool, mvmap::AddressText(a).c_str());
      return mvtool::kExitBadUse;
    }
  }
  std::sort(positions.begin(), positions.end());
  // Overlapping specs name a record more than once; a position left in twice would make Remove
  // take away a second, unrelated record.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const int32_t flag = FlagFromOptions(args, MvScanFlag::kShares);
  // Runs from the highest position down, so a removal does not shift the ones still to come. With
  // positions 2 and 5, removing 2 first would move record 5 to 4.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    if (remove) ctx.map.Remove(static_cast<size_t>(*it));
    else ctx.map.At(static_cast<size_t>(*it)).ScanFlag = flag;
  }
  // The number is that of records, which is higher than that of addresses when the map listed one
  // twice.
  return SaveMap(ctx, std::string(remove ? "removed " : "set the scan flag of ") + std::to_string(positions.size()) +
                          (remove ? "" : std::string(" to ") + mvmap::ScanFlagName(flag)));
}

std::string LocalTime(int32_t seconds) {
  // 0 is the stored value for a time that has not been set; shown as a date it would look like a
  // day in 1970.
  if (seconds == 0) return "never";
  const time_t t = seconds;
  tm local{};
  char text[32];
  // A time that cannot be turned into a date is shown as its plain number, so the table still gets
  // a value.
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return std::to_string(seconds);
  return text;
}

// moravel.ini's IndexRefresh of the data directory, for the machines' states; 0 (no machine counts
// as indexed) with a warning when the file cannot be read or is refused.
int32_t IndexRefreshOf(const Context& ctx) {
  const std::string path = ctx.dataDirectory + "/moravel.ini";
  int openError = 0;
  const mvplat::UniqueFile file = mvplat::OpenRegularFile(path.c_str(), "r", &openError);
  std::string error;
  MvSettings settings;
  // When Read succeeds, the function returns from here. In both other cases error holds the reason
  // and the warning below prints it.
  if (file == nullptr) error = path + ": " + mvplat::OpenProblem(openError);
  else if (settings.Read(file.get(), path, &error, nullptr)) return static_cast<int32_t>(settings.Number("IndexRefresh"));
  std::fprintf(stderr, "%s: %s; the states are shown as if no machine were indexed recently\n", kTool, error.c_str());
  return 0;
}

int CommandList(Context& ctx) {
  if (const int status = LoadMap(ctx, false); status != 0) return status;
  const int32_t indexRefresh = IndexRefreshOf(ctx);
  // Taken once, so all rows are judged against the same moment.
  const int32_t now = mvplat::NowSeconds();
  std::printf("%-5s %-15s %-24s %-16s %-6s %-19s %-19s %-9s %-8s %s\n", "#", "IpAddress", "HostName", "MachineName",
              "Online", "LastSeen", "LastIndexed", "ScanFlag", "MapIndex", "State");
  const auto& records = ctx.map.Records();
  for (size_t n = 0; n < records.size(); ++n) {
    const MachineMapRecord& r = records[n];
    const auto text = [](const char* field, size_t size) {
      return std::string(field, mvplat::FieldLength(field, size));
    };
    // A stored number that does not come back unchanged from ScanFlagOf is no known flag. It is
    // shown as it stands with the way it is treated, in the form "77(normal)".
    const std::string flag = r.ScanFlag == StoredScanFlag(ScanFlagOf(r.ScanFlag))
                                 ? mvmap::ScanFlagName(r.ScanFlag)
                                 : std::to_string(r.ScanFlag) + "(normal)";
    // Where the index service stands with the machine (the console passes over a record that fails its check).
    const char* state = MachineMapRecordProblem(r) != nullptr
                            ? "passed over"
                            : MvMachineStateName(MvMachineStateIn(r, indexRefresh, now, ctx.dataDirectory.c_str()));
    std::printf("%-5zu %-15s %-24s %-16s %-6s %-19s %-19s %-9s %-8d %s\n", n, text(r.IpAddress, sizeof r.IpAddress).c_str(),
                text(r.HostName, sizeof r.HostName).c_str(), text(r.MachineName, sizeof r.MachineName).c_str(),
                r.Online != 0 ? "yes" : "no", LocalTime(r.LastSeen).c_str(), LocalTime(r.LastIndexed).c_str(),
                flag.c_str(), r.MapIndex, state);
  }
  for (const mvmap::MapProblem& p : ctx.map.Problems())
    mvtool::FileError(kTool, ctx.mapPath, "offset " + std::to_string(p.offset) + ": " + p.what);
  // Any problem, even one that blocks no change, gives the exit status for a bad file after the
  // whole table has been printed.
  return ctx.map.Problems().empty() ? mvtool::kExitOk : mvtool::kExitBadFile;
}

// Reads the whole list before it loads the map. A bad line or an address already in the map ends
// the import with nothing written, so a corrected list can be imported again from the start.
int CommandImport(Context& ctx, const mvtool::ToolArgs& args, const std::vector<std::string>& files) {
  if (files.size() != 1) return mvtool::UsageError(kTool, "import needs exactly one FILE");
  if (CountFlagOptions(args) > 1 || args.Has("--normal"))
    return mvtool::UsageError(kTool, "import takes at most one of --ftp and --no-index");
  std::string text, why;
  if (!mvtool::ReadWholeFile(files[0], &text, &why)) return mvtool::FileError(kTool, files[0], why);
  std::vector<uint32_t> addresses;
  size_t lineNumber = 0;
  for (size_t pos = 0; pos < text.size();) {
    // A last line without a newline makes find return npos, which min turns into the end of the
    // text; pos then lies past the end and the loop stops.
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error is the one an
    // editor shows.
    ++lineNumber;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t\r");
    const std::string spec = line.substr(first, last - first + 1);
    if (!mvmap::ExpandAddressSpec(spec, &addresses, &why))
      return mvtool::FileError(kTool, files[0], "line " + std::to_string(lineNumber) + ": " + why);
  }
  if (const int status = LoadMap(ctx, true); status != 0) return status;
  const size_t before = ctx.map.Records().size();
  if (const int status = AddAddresses(ctx, addresses, FlagFromOptions(args, MvScanFlag::kShares), mvtool::kExitBadUse); status >= 0)
    return status;
  return SaveMap(ctx, "imported " + std::to_string(ctx.map.Records().size() - before) + " from " + files[0]);
}

// Goes from the options to the subnet, the probe limits, the map and the probes, in that order, so
// everything that can be refused is refused before a packet goes out.
int CommandScan(Context& ctx, const mvtool::ToolArgs& args, const std::vector<std::string>& specs) {
  if (specs.size() != 1) return mvtool::UsageError(kTool, "scan needs exactly one SUBNET");
  if (CountFlagOptions(args) > 1 || args.Has("--normal"))
    return mvtool::UsageError(kTool, "scan takes at most one of --ftp and --no-index");
  std::vector<uint32_t> addresses;
  std::string why;
  if (!mvmap::ExpandSubnet(specs[0], &addresses, &why)) return mvtool::UsageError(kTool, why);
  // Starts from the limits in force, so an option that was not given leaves its values alone. Each
  // option sets the echo and the NetBIOS value alike.
  MvProbeLimits limits = MvNuPinger::Limits();
  if (const auto timeout = args.Value("--timeout")) {
    const auto ms = mvtool::ParseNumber(*timeout, 1, 60000);
    if (!ms) return mvtool::UsageError(kTool, "--timeout needs milliseconds from 1 to 60000, not " + *timeout);
    limits.echoTimeoutMs = limits.netbiosTimeoutMs = static_cast<int>(*ms);
  }
  if (const auto attempts = args.Value("--attempts")) {
    const auto n = mvtool::ParseNumber(*attempts, 1, 10);
    if (!n) return mvtool::UsageError(kTool, "--attempts needs a number from 1 to 10, not " + *attempts);
    limits.echoAttempts = limits.netbiosAttempts = static_cast<int>(*n);
  }
  // The pinger holds the limits itself and the scan call does not pass them on, so they must be
  // set before it.
  MvNuPinger::SetLimits(limits);
  if (const int status = LoadMap(ctx, true); status != 0) return status;
  // The progress line rewrites itself with a carriage return, which would only clutter a log file,
  // so it is left out when stderr is no terminal.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  std::vector<mvmap::ScanFind> finds;
  if (!mvmap::ScanAddresses(addresses, [&](size_t probed, size_t answered) {
        if (terminal)
          std::fprintf(stderr, "\rscanning %s: %zu of %zu probed, %zu answered ", specs[0].c_str(), probed,
                       addresses.size(), answered);
      }, &finds))
    return mvtool::FileError(kTool, "ICMP",
                             "no echo can be sent (needs root, cap_net_raw or net.ipv4.ping_group_range)",
                             mvtool::kExitBadUse);
  if (terminal) std::fputc('\n', stderr);

  const int32_t flag = FlagFromOptions(args, MvScanFlag::kShares);
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  size_t added = 0;
  for (const mvmap::ScanFind& find : finds) {
    const std::string text = mvmap::AddressText(find.address);
    // A known machine is skipped and the scan goes on, where add would refuse. This lets a subnet
    // be scanned again to find what is new, and the names and flags already stored stay as they
    // are.
    if (ctx.map.Find(find.address) >= 0) {
      std::printf("%s answers; in the map already\n", text.c_str());
      continue;
    }
    ctx.map.Add(find.address, flag);
    // Relies on Add putting the new record at the end. The reference is fetched again for each
    // machine, since a further Add may move the records.
    MachineMapRecord& r = ctx.map.At(ctx.map.Records().size() - 1);
    // The length counts the terminator of the string as well, hence the + 1.
    mvplat::CopyField(r.HostName, sizeof r.HostName, find.hostName.c_str(), find.hostName.size() + 1);
    mvplat::CopyField(r.MachineName, sizeof r.MachineName, find.machineName.c_str(), find.machineName.size() + 1);
    r.LastSeen = now;
    std::printf("%s answers: %s %s\n", text.c_str(), find.hostName.empty() ? "-" : find.hostName.c_str(),
                find.machineName.empty() ? "-" : find.machineName.c_str());
    ++added;
  }
  // Returns without saving, so a scan that finds nothing new does not rewrite the file.
  if (added == 0) {
    std::printf("no new machine answered in %s; the map is unchanged\n", specs[0].c_str());
    return mvtool::kExitOk;
  }
  return SaveMap(ctx, "added " + std::to_string(added));
}

// The login list as the console would read it: the same checks, the same problem texts.
int CommandCheckLogins(const Context& ctx) {
  const std::string path = DataFilePath(ctx.dataDirectory, kSmbLoginsFile);
  const MvSmbLoginCheck check = CheckSmbLogins(path.c_str());
  if (!check.ok) return mvtool::FileError(kTool, path, check.problem);
  for (const std::string& entry : check.entries) std::printf("%s\n", entry.c_str());
  std::printf("%s: %zu entr%s, the console can use it\n", kSmbLoginsFile, check.entries.size(),
              check.entries.size() == 1 ? "y" : "ies");
  return mvtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const mvtool::ToolArgs args(argc, argv, {"-d", "--timeout", "--attempts"}, {"--ftp", "--no-index", "--normal"});
  if (const auto answered = mvtool::AnswerHelpOrVersion(args, kTool, kHelp)) return *answered;
  if (args.Positional().empty()) return mvtool::UsageError(kTool, "no command given");
  const std::string command = args.Positional()[0];
  const std::vector<std::string> rest(args.Positional().begin() + 1, args.Positional().end());
  // ToolArgs accepts these two for any command, so without this test they would be silently
  // ignored outside scan.
  if ((args.Has("--timeout") || args.Has("--attempts")) && command != "scan")
    return mvtool::UsageError(kTool, "--timeout and --attempts belong to scan");

  Context ctx;
  ctx.dataDirectory = mvtool::DataDirectory(args, kTool);
  if (ctx.dataDirectory.empty()) return mvtool::kExitFailure;
  // Put together once dataDirectory is known to be set; all commands that use the map take the
  // path from here.
  ctx.mapPath = DataFilePath(ctx.dataDirectory, kMachineMapFile);

  if (command == "add") return CommandAdd(ctx, args, rest);
  if (command == "remove") return CommandRemoveOrSetFlag(ctx, args, rest, true);
  if (command == "set-flag") return CommandRemoveOrSetFlag(ctx, args, rest, false);
  if (command == "import") return CommandImport(ctx, args, rest);
  if (command == "scan") return CommandScan(ctx, args, rest);
  if (command == "check-logins") {
    // The scan flags are accepted by ToolArgs for every command too, so the commands that have no
    // use for them refuse them here and below.
    if (!rest.empty() || CountFlagOptions(args) != 0) return mvtool::UsageError(kTool, "check-logins takes no arguments");
    return CommandCheckLogins(ctx);
  }
  if (command == "list") {
    if (!rest.empty() || CountFlagOptions(args) != 0) return mvtool::UsageError(kTool, "list takes no arguments");
    return CommandList(ctx);
  }
  return mvtool::UsageError(kTool, "unknown command " + command);
}
