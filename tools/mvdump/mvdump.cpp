// mvdump: prints the console's data files in readable form (or JSON lines) and checks them.
#include <cstdio>
#include <set>
#include <string>

#include "store/mvcategories.h"
#include "store/mvfilenames.h"
#include "tools/common/mvtoolcli.h"
#include "tools/mvdump/mvdumpformats.h"
#include "tools/search/mvsearchcore.h"

namespace {

constexpr const char* kTool = "mvdump";

constexpr const char* kHelp =
    "Usage: mvdump [-d DIR] [--json] FILE...\n"
    "\n"
    "Prints each data file of the console in readable form and checks it. The kind is told from the\n"
    "file's name:\n"
    "  NAME.tmd, NAME.tmn      a machine's index pair (both files): every directory, every file with\n"
    "                          its size and directory, and whether the pair is complete\n"
    "  SearchMachineDB.dat     the search machine database\n"
    "  musicname.dat ... otherdir.dat, or music, picture, movie, files, doc, other\n"
    "                          a category database (name and dir file): every file with its directory,\n"
    "                          per machine (machines from ../SearchMachineDB.dat when it is there)\n"
    "  Control.dat             the control block\n"
    "  SearchMonitor.dat       the search monitor slots that are in use\n"
    "  ValidMachineMap.dat     the machine map\n"
    "A FILE that is not a path is looked for in DIR/data, DIR/data/search and DIR/temp/index (DIR: -d,\n"
    "else the working directory).\n"
    "\n"
    "  --json      one JSON object a line: {\"kind\":...} for every record, \"problem\" lines for what is\n"
    "              wrong (with its byte offset), and a last line per file\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n";

// A file that is there but cannot be read counts as existing too: ReadWholeFile then fails with
// missing left false. Locate settles on that file, and main reports why it cannot be read, instead
// of a namesake from another folder being dumped.
bool Exists(const std::string& path) {
  std::string bytes, why;
  bool missing = false;
  return mvtool::ReadWholeFile(path, &bytes, &why, &missing) || !missing;
}

// A bare file name is looked for where the console keeps files of its kind; a category's name
// ("music") names its category database.
std::string Locate(const std::string& file, const std::string& dataDirectory) {
  // A name with a slash is a path and is not looked for elsewhere. A bare name is tried in the
  // working directory first, so a file lying there goes before a category's name and before the
  // console's folders.
  if (file.find('/') != std::string::npos || Exists(file)) return file;
  if (SearchCategory c; mvsearch::ParseCategory(file, &c))
    return CategoryFilePath(dataDirectory, kCategories[c].names.fileName);
  for (const char* folder : {kDataFolder, kCategoryDirectory, kIndexDirectory}) {
    const std::string candidate = DataFilePath(dataDirectory, folder) + "/" + file;
    if (Exists(candidate)) return candidate;
  }
  // Found nowhere: the name goes back as it was given, so the error that follows shows what was
  // typed.
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const mvtool::ToolArgs args(argc, argv, {"-d"}, {"--json"});
  if (const auto answered = mvtool::AnswerHelpOrVersion(args, kTool, kHelp)) return *answered;
  if (args.Positional().empty()) return mvtool::UsageError(kTool, "no file given");
  const std::string dataDirectory = mvtool::DataDirectory(args, kTool);
  if (dataDirectory.empty()) return mvtool::kExitFailure;

  // Every name is sorted out before the first file is dumped, so one unknown name ends the run
  // with a usage error and no output.
  std::vector<mvdump::FileChoice> choices;
  for (const std::string& file : args.Positional()) {
    mvdump::FileChoice choice = mvdump::ChooseByName(Locate(file, dataDirectory));
    if (choice.kind == mvdump::FileKind::kUnknown)
      return mvtool::UsageError(kTool, file + ": not a data file of the console (see --help for the names)");
    choices.push_back(choice);
  }

  mvdump::DumpOutput out(args.Has("--json"), stdout, stderr);
  // A good file leaves an earlier failure standing, and a later failure replaces it: the exit
  // status tells of the last file that went wrong.
  int status = mvtool::kExitOk;
  std::set<std::string> done;  // a pair or a category named twice is dumped once
  for (const mvdump::FileChoice& choice : choices) {
    // The set compares the text of primary. x.tmd and x.tmn both give x.tmd and count as one,
    // while x.tmd and ./x.tmd are dumped separately.
    if (!done.insert(choice.primary).second) continue;
    // Without this reset Problems() below would still hold the count of the file before, and the
    // limit on shown problems would be used up across files.
    out.NextFile();
    std::string primary, secondary, database, why;
    if (!mvtool::ReadWholeFile(choice.primary, &primary, &why)) {
      status = mvtool::FileError(kTool, choice.primary, why);
      continue;
    }
    // The dump of these kinds follows offsets from one file into the other, so both must be
    // readable. If one is not, the loop goes on with the next choice.
    const bool paired = choice.kind == mvdump::FileKind::kIndexPair || choice.kind == mvdump::FileKind::kCategory;
    if (paired && !mvtool::ReadWholeFile(choice.secondary, &secondary, &why)) {
      status = mvtool::FileError(kTool, choice.secondary, why);
      continue;
    }
    const mvdump::Bytes first{&primary, choice.primary};
    const mvdump::Bytes second{&secondary, choice.secondary};
    switch (choice.kind) {
      case mvdump::FileKind::kIndexPair: mvdump::DumpIndexPair(first, second, out); break;
      case mvdump::FileKind::kCategory: {
        // The database is optional: a failed read changes no status and passes a null pointer,
        // which DumpCategory takes as no database.
        const bool haveDb = mvtool::ReadWholeFile(choice.database, &database, &why);
        mvdump::DumpCategory(choice.category, first, second,
                             mvdump::Bytes{haveDb ? &database : nullptr, choice.database}, out);
        break;
      }
      case mvdump::FileKind::kSearchMachineDb: mvdump::DumpSearchMachineDb(first, out); break;
      case mvdump::FileKind::kControl: mvdump::DumpControl(first, out); break;
      case mvdump::FileKind::kSearchMonitor: mvdump::DumpSearchMonitor(first, out); break;
      case mvdump::FileKind::kMachineMap: mvdump::DumpMachineMap(first, out); break;
      case mvdump::FileKind::kUnknown: break;
    }
    // The count includes problems that were found but not printed. With --json the summary line is
    // left out, as the problem records and the exit status carry the result.
    if (out.Problems() > 0) {
      status = mvtool::kExitBadFile;
      if (!args.Has("--json"))
        std::fprintf(stderr, "%s: %s: %zu problem%s\n", kTool, choice.primary.c_str(), out.Problems(),
                     out.Problems() == 1 ? "" : "s");
    }
  }
  return status;
}
