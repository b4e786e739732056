#pragma once
// The crawl of one machine into its index files: online test, FTP hand-over for FTP sites, guest
// connection, share enumeration and a breadth-first walk of every share.
//
// Console lines go to the given sink in colour markup. LastIndexed of the record is written in
// place with the time the run started, once share enumeration has been opened (or when an FTP
// site was indexed). A run never writes through an unopened index file. Once the process has begun
// to shut down, a walk lists no further directory: the run ends as failed and deletes its pair.
//
// Thread contract: runs on the index service's thread; the settings are set before it starts.
#include <cstdint>
#include <functional>
#include <memory>

#include "apps/mvrecords.h"
#include "platform/console_window.h"
#include "platform/smb_client.h"

struct MvShareIndexSettings {
  // Every SMB operation waits at most this long for the server.
  int smbTimeoutMs = 10000;
  // 0: $MV_SMB_PORT, else 445, looked up at each run.
  uint16_t smbPort = 0;
  // The online test; empty: MvNuPinger::EchoByAddress.
  std::function<bool(const char* address)> echo;
  // The SMB client; empty: mvplat::NewSmbSession.
  std::function<std::unique_ptr<mvplat::SmbSession>(uint16_t port, int timeoutMs)> newSession;
};

// The settings every run uses. Tests replace the probe, the client or the time limit.
MvShareIndexSettings& ShareIndexSettings();

// The console line of a guest connection result (a Windows network error number).
const char* GuestConnectionLine(uint32_t result);

// Indexes one machine. machineName is a copy of the record's MachineName (NUL-terminated within
// 17 bytes). True when the machine counts as indexed (or must not be expired), false otherwise.
bool IndexMachine(ConsoleSink& console, MachineMapRecord& record, const char* machineName, const char* dataDirectory);
