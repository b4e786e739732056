#pragma once
// The per-machine policy of the index service (its loop is IndexServiceLoop in mvservicebodies.h).
#include "netutils/mvshareindexer.h"
#include "platform/console_window.h"
#include "store/mvrecords.h"

class MvService;

// Crawls one machine of the map (CrawlMachine) and records what the crawl learnt: LastIndexed
// becomes the crawl's start once it reached the machine's files. machineName is a copy of the
// record's MachineName. True when the machine counts as indexed (or must not be expired).
// online, when given, is the crawl's online test (an echo that went ahead). limits bound the walk
// (moravel.ini's IndexMaxRecords and IndexMaxSeconds, the service's stop request); protocols are
// moravel.ini's SMB dialects and FTP mode.
bool IndexMachine(ConsoleSink& console, MachineMapRecord& record, const char* machineName, const char* dataDirectory,
                  const MvOnlineTest& online = nullptr, const MvWalkLimits& limits = MvWalkLimits{},
                  const MvProtocolSettings& protocols = MvProtocolSettings{});

// Skips machines that must not be indexed or were indexed recently, indexes the others and lets
// the index files of machines that keep failing expire.
void IndexMachineIfDue(MvService* service, MachineMapRecord* record);
