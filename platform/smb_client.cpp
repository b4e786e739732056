#include "platform/smb_client.h"

#include <libsmbclient.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

bool IsLogonRefused(uint32_t result) {
  return result == SMBR_ACCESS_DENIED || result == SMBR_LOGON_FAILURE || result == SMBR_INVALID_PASSWORD ||
         result == SMBR_ACCOUNT_DISABLED;
}

const char* SmbResultName(uint32_t result) {
  switch (result) {
    case SMBR_OK: return "NO_ERROR";
    case SMBR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case SMBR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
    case SMBR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
    case SMBR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
    case SMBR_BAD_NETPATH: return "ERROR_BAD_NETPATH";
    case SMBR_BAD_DEV_TYPE: return "ERROR_BAD_DEV_TYPE";
    case SMBR_BAD_NET_NAME: return "ERROR_BAD_NET_NAME";
    case SMBR_INVALID_PASSWORD: return "ERROR_INVALID_PASSWORD";
    case SMBR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case SMBR_INVALID_ADDRESS: return "ERROR_INVALID_ADDRESS";
    case SMBR_NO_NETWORK: return "ERROR_NO_NETWORK";
    case SMBR_CANCELLED: return "ERROR_CANCELLED";
    case SMBR_LOGON_FAILURE: return "ERROR_LOGON_FAILURE";
    case SMBR_ACCOUNT_DISABLED: return "ERROR_ACCOUNT_DISABLED";
    default: return nullptr;
  }
}

uint16_t SmbPortFromEnvironment() { return PortFromEnvironment("MV_SMB_PORT", 445); }

namespace {

constexpr uint16_t kFileAttributeDirectory = 0x10;

// Only a time limit that ran out marks the server as gone: other failures (a refused IPC$
// listing reports ECONNREFUSED, for one) cost no waiting and the library reconnects at once.
bool IsConnectionLost(int err) { return err == ETIMEDOUT; }

constexpr size_t kCredentialSize = 256;

// The account a session offers: the guest (user "Guest", empty password) or a login. The password
// is wiped as soon as the session no longer needs it.
struct Credentials {
  char domain[kCredentialSize] = {};
  char user[kCredentialSize] = {};
  char password[kCredentialSize] = {};

  Credentials() { SetGuest(); }
  ~Credentials() { Wipe(); }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  void Wipe() { explicit_bzero(this, sizeof *this); }
  void SetGuest() {
    Wipe();
    std::snprintf(user, sizeof user, "%s", "Guest");
  }
  // False when a text does not fit (nothing is kept then).
  bool Set(const SmbLogin& login) {
    Wipe();
    const bool fits = std::strlen(login.domain) < sizeof domain && std::strlen(login.user) < sizeof user &&
                      std::strlen(login.password) < sizeof password;
    if (!fits) return false;
    std::memcpy(domain, login.domain, std::strlen(login.domain));
    std::memcpy(user, login.user, std::strlen(login.user));
    std::memcpy(password, login.password, std::strlen(login.password));
    return true;
  }
};

void CopyCredential(char* out, int size, const char* text) {
  if (size <= 0) return;
  const size_t len = std::strlen(text);
  if (len >= static_cast<size_t>(size)) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, text, len + 1);
}

// The library asks for the account at every server and share it connects to.
void SessionCredentials(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroupSize, char* user,
                        int userSize, char* password, int passwordSize) {
  const auto* credentials = static_cast<const Credentials*>(smbc_getOptionUserData(ctx));
  if (credentials == nullptr) return;
  if (credentials->domain[0] != '\0') CopyCredential(workgroup, workgroupSize, credentials->domain);
  CopyCredential(user, userSize, credentials->user);
  CopyCredential(password, passwordSize, credentials->password);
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

// The dialects the operator chose (an SMB1-only LAN, say). The library keeps them process-wide, as
// it keeps smb.conf's "client min/max protocol", so they are set when they change, under a lock; a
// session without a choice after one with a choice puts the library's defaults back (SMB2_02 to
// SMB3: the library's own "default" for the lower end would let SMB1 in).
bool ApplyProtocols(SMBCCTX* ctx, const SmbOptions& options) {
  static std::mutex lock;
  static std::string appliedMin;
  static std::string appliedMax;
  const std::lock_guard<std::mutex> hold(lock);
  if (appliedMin == options.minProtocol && appliedMax == options.maxProtocol) return true;
  const char* minProtocol = options.minProtocol[0] != '\0' ? options.minProtocol : "SMB2_02";
  const char* maxProtocol = options.maxProtocol[0] != '\0' ? options.maxProtocol : "SMB3";
  if (!smbc_setOptionProtocols(ctx, minProtocol, maxProtocol)) return false;
  appliedMin = options.minProtocol;
  appliedMax = options.maxProtocol;
  return true;
}

class LibSmbSession final : public SmbSession {
 public:
  LibSmbSession(uint16_t port, int timeoutMs, const SmbOptions& options) {
    SMBCCTX* ctx = smbc_new_context();
    if (ctx == nullptr) return;
    smbc_setDebug(ctx, 0);
    smbc_setOptionDebugToStderr(ctx, 1);
    smbc_setPort(ctx, port);
    smbc_setTimeout(ctx, timeoutMs);
    smbc_setUser(ctx, "Guest");
    smbc_setOptionUserData(ctx, &credentials_);
    smbc_setFunctionAuthDataWithContext(ctx, SessionCredentials);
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
    if (!ApplyProtocols(ctx, options)) {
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
    credentials_.SetGuest();
    return Connect(address);
  }

  uint32_t ConnectWithLogin(const char* address, const SmbLogin& login) override {
    if (!credentials_.Set(login)) return SMBR_INVALID_PARAMETER;
    if (ctx_ != nullptr) smbc_setUser(ctx_, credentials_.user);
    return Connect(address);
  }

  uint32_t Connect(const char* address) {
    if (ctx_ == nullptr) return SMBR_NOT_ENOUGH_MEMORY;
    CloseShareEnum();
    lost_ = false;
    droppedAtConnect_ = false;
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
      // A server that offers none of the client's dialects ends the connection at once.
      droppedAtConnect_ = errno == ECONNABORTED || errno == ECONNRESET;
      const uint32_t result = GuestConnectResultFromErrno(errno);
      return result == SMBR_OK ? SMBR_GEN_FAILURE : result;
    }
    return SMBR_OK;
  }

  bool DroppedAtConnect() const override { return droppedAtConnect_; }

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
    if (ctx_ == nullptr || server_.empty() || lost_) {
      errno = ECONNABORTED;  // the server stopped answering earlier in the session
      return false;
    }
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
    // The listing arrived whole with the open. readdirplus gives name, attributes and size of an
    // entry from it at no cost; readdirplus2 also gives the server's file id (the inode of the file
    // the entry leads to, links followed) but parses the directory's URL again for every entry,
    // looking up the context's credentials and configuration each time. The walk needs the id of
    // directories only ("." and subdirectories), so a file takes the cheap call, and a directory
    // is read a second time, by seeking back to it, with the one that gives its id. The seek walks
    // the listing from its start, so deep into a huge listing every entry takes readdirplus2.
    constexpr uint32_t kMostSeekPosition = 2048;
    if (idForAll_) return NextEntryWithId(entry);
    const off_t here = smbc_getFunctionTelldir(ctx_)(ctx_, dir_);
    const libsmb_file_info* info = smbc_getFunctionReaddirPlus(ctx_)(ctx_, dir_);
    if (info == nullptr || info->name == nullptr) return false;
    const bool isDirectory = (info->attrs & kFileAttributeDirectory) != 0;
    if (!isDirectory && std::strcmp(info->name, ".") != 0) {
      ++position_;
      entry->name = info->name;
      entry->isDirectory = false;
      entry->size = info->size;
      entry->fileId = 0;
      return true;
    }
    if (here == -1 || smbc_getFunctionLseekdir(ctx_)(ctx_, dir_, here) != 0) {
      // Cannot go back: this entry without its id, every later one with it.
      idForAll_ = true;
      ++position_;
      entry->name = info->name;
      entry->isDirectory = isDirectory;
      entry->size = info->size;
      entry->fileId = 0;
      return true;
    }
    if (position_ >= kMostSeekPosition) idForAll_ = true;
    return NextEntryWithId(entry);
  }

  void CloseDirectory() override {
    if (dir_ != nullptr) smbc_getFunctionClosedir(ctx_)(ctx_, dir_);
    dir_ = nullptr;
    position_ = 0;
    idForAll_ = false;
  }

 private:
  Credentials credentials_;  // read by the library's callback; outlives the context
  SMBCCTX* ctx_ = nullptr;
  std::string server_;
  SMBCFILE* shares_ = nullptr;
  SMBCFILE* dir_ = nullptr;
  uint32_t position_ = 0;   // entries of the open listing read so far
  bool idForAll_ = false;   // every further entry of the open listing through readdirplus2
  bool lost_ = false;
  bool droppedAtConnect_ = false;

  bool NextEntryWithId(SmbDirEntry* entry) {
    struct stat st {};
    const libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx_)(ctx_, dir_, &st);
    if (info == nullptr || info->name == nullptr) return false;
    ++position_;
    entry->name = info->name;
    entry->isDirectory = (info->attrs & kFileAttributeDirectory) != 0;
    entry->size = info->size;
    entry->fileId = static_cast<uint64_t>(st.st_ino);
    return true;
  }
};

}  // namespace

std::unique_ptr<SmbSession> NewSmbSession(uint16_t port, int timeoutMs, const SmbOptions& options) {
  return std::make_unique<LibSmbSession>(port, timeoutMs, options);
}

}  // namespace mvplat
