#pragma once
// Guest access to SMB file servers: one guest session per server, its share list and directory
// listings. The libsmbclient backend connects by IPv4 address to one port and bounds every
// operation by its time limit, so an unresponsive server costs at most that limit per call.
//
// Results of ConnectGuest and ConnectWithLogin are Windows network error numbers (0 on success) so
// that callers can report them as the original console does; GuestConnectResultFromErrno is the one
// mapping.
//
// Thread contract: one session object belongs to one thread. Each object owns its own library
// context; objects on different threads are independent.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mvplat {

// Windows network error numbers a guest connection can report.
enum SmbResult : uint32_t {
  SMBR_OK = 0,
  SMBR_ACCESS_DENIED = 5,
  SMBR_NOT_ENOUGH_MEMORY = 8,
  SMBR_GEN_FAILURE = 31,
  SMBR_NOT_SUPPORTED = 50,
  SMBR_BAD_NETPATH = 53,
  SMBR_BAD_DEV_TYPE = 66,
  SMBR_BAD_NET_NAME = 67,
  SMBR_ALREADY_ASSIGNED = 85,
  SMBR_INVALID_PASSWORD = 86,
  SMBR_INVALID_PARAMETER = 87,
  SMBR_MORE_DATA = 234,
  SMBR_NO_MORE_ITEMS = 259,
  SMBR_INVALID_ADDRESS = 487,
  SMBR_NO_NET_OR_BAD_PATH = 1203,
  SMBR_BAD_PROVIDER = 1204,
  SMBR_EXTENDED_ERROR = 1208,
  SMBR_NO_NETWORK = 1222,
  SMBR_CANCELLED = 1223,
  SMBR_LOGON_FAILURE = 1326,
  SMBR_ACCOUNT_DISABLED = 1331,
};

// True for the results that say the server refused the logon itself (rather than being unreachable
// or unable to speak with the client).
bool IsLogonRefused(uint32_t result);

// The Windows name of a result ("ERROR_ACCESS_DENIED"), or null for one without a name here.
const char* SmbResultName(uint32_t result);

// An account for servers that refuse guests. The texts are only read during the call that takes
// the login; the session keeps its own copy for as long as it needs it and wipes it afterwards.
struct SmbLogin {
  const char* domain = "";  // empty: the library's workgroup
  const char* user = "";
  const char* password = "";
};

// Session options. Protocols are libsmbclient's names (NT1, SMB2, SMB3); empty leaves the library's
// own choice (SMB2 and SMB3 with its defaults). Signing and encryption follow what the server asks.
struct SmbOptions {
  const char* minProtocol = "";
  const char* maxProtocol = "";
};

// The Windows network error number for an errno left by a failed guest connection (0 for 0).
uint32_t GuestConnectResultFromErrno(int err);

// One entry of a directory listing. name stays valid until the next call on the session.
// fileId is the server's id of the directory the entry leads to (for a link followed by the server,
// that of its target), 0 when unknown and for files; "." is the listed directory itself.
struct SmbDirEntry {
  const char* name;
  bool isDirectory;
  uint64_t size;
  uint64_t fileId = 0;
};

class SmbSession {
 public:
  virtual ~SmbSession() = default;

  // Opens a guest session (user "Guest", empty password) with the server at the dotted IPv4
  // address (read as inet_addr reads it; SMBR_INVALID_ADDRESS when it is none). 0 on success,
  // otherwise a Windows network error number.
  virtual uint32_t ConnectGuest(const char* address) = 0;
  // As ConnectGuest, but as the given account. The session uses the account for every later call
  // (share enumeration and directory listings). A session that cannot log in refuses it.
  virtual uint32_t ConnectWithLogin(const char* address, const SmbLogin& login) {
    (void)address;
    (void)login;
    return SMBR_NOT_SUPPORTED;
  }
  // True when the last connect failed because the server ended the connection at once (as one that
  // offers none of the client's dialects does), rather than by a time limit or a refusal.
  virtual bool DroppedAtConnect() const { return false; }
  // Starts the enumeration of the connected server's shares: disk and printer shares whose names do
  // not end in '$' (no IPC, no hidden shares). False when it cannot be started.
  virtual bool OpenShareEnum() = 0;
  // Next share name into name (size bytes): SMBR_OK with a name, SMBR_NO_MORE_ITEMS at the end,
  // SMBR_MORE_DATA when the call should simply be repeated, anything else on failure.
  virtual uint32_t NextShare(char* name, size_t size) = 0;
  virtual void CloseShareEnum() = 0;

  // Opens a directory of the connected server for listing. path is the share and the directories
  // below it, each followed by '\' ("share\dir\sub\"), as raw bytes. False when it cannot be listed.
  // Once the server has stopped answering (its time limit ran out) every later call fails
  // at once, so a server that hangs in the middle of a walk costs its time limit (which the
  // library may spend up to three times on that one call) only once.
  virtual bool OpenDirectory(const char* path) = 0;
  // Next entry of the open directory, in the server's order. False at the end or on failure.
  virtual bool NextEntry(SmbDirEntry* entry) = 0;
  virtual void CloseDirectory() = 0;
};

// The SMB port: $MV_SMB_PORT when it holds a port number, else 445.
uint16_t SmbPortFromEnvironment();

// A libsmbclient session that connects to port and bounds every operation by timeoutMs.
// Never null; a session whose library context could not be made (or that was given a protocol name
// the library does not know) fails every call.
std::unique_ptr<SmbSession> NewSmbSession(uint16_t port, int timeoutMs, const SmbOptions& options = SmbOptions{});

}  // namespace mvplat
