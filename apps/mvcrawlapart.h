#pragma once
// One machine's crawl in the crawl helper (mvcrawl, netutils/mvcrawlchild.h), for crawls that run
// at once: started by fork and exec (posix_spawn) from beside the console's own executable, its
// console lines passed on to `lines` as they come, the start of its run told to runStarted, its
// result returned. A stop (stopRequested, or the process's shut-down) reaches the helper at once as
// SIGTERM; one that does not end within its SMB time limit and a little more is killed, and so is
// one that outlasts its walking time by more than a minute or breaks its report. Nothing waits
// for ever.
//
// Thread contract: any thread; the calling thread waits for the helper, which dies with it.
#include <functional>
#include <string>

#include "netutils/mvcrawlchild.h"
#include "netutils/mvshareindexer.h"
#include "platform/console_window.h"

// Where the helper is taken from: tests set the path of the one they built; empty (the console):
// mvcrawl beside this process's own executable.
std::string& CrawlHelperPathForTests();
std::string CrawlHelperPath();

// A helper that could not be started, or ended without its result, says nothing about the machine:
// indexed, not reached (the previous pair and LastIndexed stay), with a line saying why.
MvCrawlResult CrawlMachineApart(ConsoleSink& lines, const MvCrawlOrder& order,
                                const std::function<bool()>& stopRequested, const std::function<void()>& runStarted);
