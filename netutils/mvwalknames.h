#pragma once
// The one rule both walkers (shares and FTP sites) apply to the names a peer lists, before a name
// becomes part of a queued path or a name record.
//
// A directory name is walked into only when it is not empty, not "." or "..", and holds neither
// '/' nor '\': such a name would address another directory than the one listed (on an FTP site,
// whose paths only '/' separates, a '\' is an ordinary character). A file name is
// recorded only when it is not empty and holds neither '<' nor '>', which the name file cannot
// hold. A child path that does not fit a queue entry is skipped whole, never cut.
#include <cstddef>
#include <string>

#include "netutils/mvdirqueue.h"

bool IsWalkableDirectoryName(const char* name);
// On an FTP site only '/' separates directories: a '\\' is part of the name, walked like any other.
bool IsWalkableFtpDirectoryName(const char* name);
bool IsStorableFileName(const char* name);

// "<parent><name><separator>" into out. False when it does not fit a queue entry.
bool FormatChildPath(std::string& out, const char* parent, const char* name, char separator);

// The text of the console line for a child path that was skipped because it does not fit.
constexpr const char* kPathTooLongLine = "  &g&(path too long, skipped)&0& %s\n";
