#include "platform/smb_client.h"

#include <libsmbclient.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/ipv4_text.h"

namespace mvplat {

uint32_t GuestConnectResultFromErrno(int err) {
  switch (err) {
    case 0: return SMBR_OK;
    case EACCES: return SMBR_ACCESS_DENIED;
    case EPERM: return SMBR_LOGON_FAILURE;  // the session setup itself was refused
    case ENOMEM: return SMBR_NOT_ENOUGH_MEMORY;
    case ENOENT:
    case ENODEV:
    case ENXIO: return SMBR_BAD_NET_NAME;
    case ENOTDIR: return SMBR_BAD_DEV_TYPE;
    case EINVAL: return SMBR_INVALID_PARAMETER;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return SMBR_BAD_NETPATH;
    case ENETUNREACH:
    case ENETDOWN: return SMBR_NO_NETWORK;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: return SMBR_INVALID_ADDRESS;
    case ECANCELED:
    case EINTR: return SMBR_CANCELLED;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT: return SMBR_NOT_SUPPORTED;
    default: return SMBR_GEN_FAILURE;
  }
}

uint16_t SmbPortFromEnvironment() { return PortFromEnvironment("MV_SMB_PORT", 445); }

namespace {

constexpr uint16_t kFileAttributeDirectory = 0x10;

// Only a time limit that ran out marks the server as gone: other failures (a refused IPC$
// listing reports ECONNREFUSED, for one) cost no waiting and the library reconnects at once.
bool IsConnectionLost(int err) { return err == ETIMEDOUT; }

void GuestCredentials(SMBCCTX*, const char*, const char*, char*, int, char* user, int userSize, char* password,
                      int passwordSize) {
  if (userSize > 0) std::snprintf(user, static_cast<size_t>(userSize), "%s", "Guest");
  if (passwordSize > 0) password[0] = '\0';
}

// URL path of "share\dir\" below the server: backslashes become '/', every byte outside the
// unreserved set is percent-encoded (the library decodes it back to the same bytes).
void AppendUrlPath(std::string& url, const char* path) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
    const unsigned char c = *p;
    if (c == '\\') {
      url.push_back('/');
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0x0F]);
    }
  }
}

class LibSmbSession final : public SmbSession {
 public:
  LibSmbSession(uint16_t port, int timeoutMs) {
    SMBCCTX* ctx = smbc_new_context();
    if (ctx == nullptr) return;
    smbc_setDebug(ctx, 0);
    smbc_setOptionDebugToStderr(ctx, 1);
    smbc_setPort(ctx, port);
    smbc_setTimeout(ctx, timeoutMs);
    smbc_setUser(ctx, "Guest");
    smbc_setFunctionAuthDataWithContext(ctx, GuestCredentials);
    // A real guest session: no Kerberos, no credential cache (which would turn the empty password
    // into "no password" and refuse it), and no silent fallback to an anonymous session.
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    smbc_setOptionUseCCache(ctx, 0);
    smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    if (smbc_init_context(ctx) == nullptr) {
      smbc_free_context(ctx, 1);
      return;
    }
    ctx_ = ctx;
  }

  ~LibSmbSession() override {
    if (ctx_ == nullptr) return;
    CloseShareEnum();
    CloseDirectory();
    smbc_free_context(ctx_, 1);
  }

  uint32_t ConnectGuest(const char* address) override {
    if (ctx_ == nullptr) return SMBR_NOT_ENOUGH_MEMORY;
    CloseShareEnum();
    lost_ = false;
    server_.clear();
    // The address as the online test read it (inet_addr rules: blanks end it), written back in
    // dotted form: the rest of the field never reaches the URL, where '@' or '/' would change
    // the host or name a share.
    uint32_t parsed = 0;
    char dotted[16];
    if (!ParseIpv4InetAton(address, &parsed) || !FormatIpv4DottedQuad(parsed, dotted, sizeof dotted))
      return SMBR_INVALID_ADDRESS;
    server_ = std::string("smb://") + dotted + "/";
    // Listing the server sets up the session, connects IPC$ and fetches the share list; the
    // handle is kept for the enumeration that follows.
    errno = 0;
    shares_ = smbc_getFunctionOpendir(ctx_)(ctx_, server_.c_str());
    if (shares_ == nullptr) {
      const uint32_t result = GuestConnectResultFromErrno(errno);
      return result == SMBR_OK ? SMBR_GEN_FAILURE : result;
    }
    return SMBR_OK;
  }

  bool OpenShareEnum() override {
    if (ctx_ == nullptr || server_.empty()) return false;
    if (shares_ == nullptr) shares_ = smbc_getFunctionOpendir(ctx_)(ctx_, server_.c_str());
    return shares_ != nullptr;
  }

  uint32_t NextShare(char* name, size_t size) override {
    if (shares_ == nullptr) return SMBR_INVALID_PARAMETER;
    for (;;) {
      const smbc_dirent* entry = smbc_getFunctionReaddir(ctx_)(ctx_, shares_);
      if (entry == nullptr) return SMBR_NO_MORE_ITEMS;
      // Disk and printer shares only: IPC and communication shares hold no files, and a name
      // ending in '$' is a hidden (administrative) share that overlaps the visible ones.
      if (entry->smbc_type != SMBC_FILE_SHARE && entry->smbc_type != SMBC_PRINTER_SHARE) continue;
      const size_t len = strnlen(entry->name, entry->namelen);  // name is a trailing array of namelen bytes
      if (len == 0 || len >= size || entry->name[len - 1] == '$') continue;
      std::memcpy(name, entry->name, len);
      name[len] = '\0';
      return SMBR_OK;
    }
  }

  void CloseShareEnum() override {
    if (shares_ != nullptr) smbc_getFunctionClosedir(ctx_)(ctx_, shares_);
    shares_ = nullptr;
  }

  bool OpenDirectory(const char* path) override {
    CloseDirectory();
    if (ctx_ == nullptr || server_.empty() || lost_) return false;
    std::string url = server_;
    AppendUrlPath(url, path);
    errno = 0;
    dir_ = smbc_getFunctionOpendir(ctx_)(ctx_, url.c_str());
    // A server that stopped answering would cost the time limit again for every directory
    // still queued (the library reconnects each time): give it up for the rest of the session.
    if (dir_ == nullptr && IsConnectionLost(errno)) lost_ = true;
    return dir_ != nullptr;
  }

  bool NextEntry(SmbDirEntry* entry) override {
    if (dir_ == nullptr) return false;
    // One call gives name, attributes, size and the server's file id (the inode of the file the
    // entry leads to, links followed), with no request per entry.
    struct stat st {};
    const libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx_)(ctx_, dir_, &st);
    if (info == nullptr || info->name == nullptr) return false;
    entry->name = info->name;
    entry->isDirectory = (info->attrs & kFileAttributeDirectory) != 0;
    entry->size = info->size;
    entry->fileId = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  void CloseDirectory() override {
    if (dir_ != nullptr) smbc_getFunctionClosedir(ctx_)(ctx_, dir_);
    dir_ = nullptr;
  }

 private:
  SMBCCTX* ctx_ = nullptr;
  std::string server_;
  SMBCFILE* shares_ = nullptr;
  SMBCFILE* dir_ = nullptr;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<SmbSession> NewSmbSession(uint16_t port, int timeoutMs) {
  return std::make_unique<LibSmbSession>(port, timeoutMs);
}

}  // namespace mvplat
