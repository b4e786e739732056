/*
 * Runs a private smbd for tests and plays a server that never answers. Shares, accounts and
 * options are collected first; Start then writes them into smb.conf, forks smbd, polls its port
 * and lists the shares once before it returns. Stop, Freeze and Thaw find the processes to signal
 * by walking /proc from pid_, which is positive only while there is a child to reap. HungSmbServer
 * needs no process: a thread accepts connections and keeps them open until the destructor has
 * joined it.
 */
#include "mvsamba.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/smb_client.h"

namespace mvtest {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";

std::string MakeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// One connection attempt, closed again at once. A refused connection, an address that does not
// parse and a lack of descriptors all count as not reachable.
bool CanConnect(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    close(fd);
    return false;
  }
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The contents of /proc/<pid>/stat, or "" when the process is gone (it may exit between the
// directory listing and the read, and a stream read would then throw).
std::string ReadProcStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // Ends at the end of the file and also on an error, such as the process vanishing between open
    // and read; what was read so far is returned.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// The parent of a process, or -1 when it has gone.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadProcStat(pid);
  // The process name stands in parentheses and may itself contain blanks and parentheses, so the
  // fields are counted from the last one: "42 (a) b) S 7" gives state S and parent 7.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream rest(stat.substr(nameEnd + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

// Collects descendants in repeated passes over /proc, because a child may be listed before its
// parent. With root 100, its child 200 and grandchild 50, the first pass can meet 50 too early and
// add only 200; the second adds 50, and the third adds nothing and ends the loop. The root is in
// the result even if it has already exited.
std::set<pid_t> ProcessTree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) break;
    while (const dirent* entry = readdir(proc)) {
      const char* name = entry->d_name;
      const size_t len = std::strlen(name);
      // Takes names made of digits only; nine digits at most keep the number within the range of
      // pid_t.
      if (len == 0 || len > 9 || std::strspn(name, "0123456789") != len) continue;
      const pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
      if (tree.count(pid) == 0 && tree.count(ParentOf(pid)) != 0) {
        tree.insert(pid);
        grew = true;
      }
    }
    closedir(proc);
  }
  return tree;
}

namespace {

// Signal 0 only tests that the pid exists, and a zombie still does, so the state letter is checked
// too. It stands two characters after the last parenthesis: in "42 (smbd) Z" that is the Z, which
// counts as not alive.
bool IsAlive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  const std::string text = ReadProcStat(pid);
  const size_t nameEnd = text.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] != 'Z';
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Held as a static object, so the client directory stays for the whole process and is removed at
// its normal exit.
struct ClientHome {
  std::string path;
  ~ClientHome() {
    if (!path.empty()) RemoveTree(path);
  }
};

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The result is
// 0 on failure. The port is not reserved after the return, which is why Start draws a new one for
// each attempt.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string UseSambaClientHome() {
  static ClientHome home;
  static std::once_flag once;
  // If the setup throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    home.path = MakeTempDir("mvsmbclient");
    fs::create_directories(home.path + "/.smb");
    for (const char* sub : {"lock", "state", "cache", "private"}) fs::create_directories(home.path + "/" + sub);
    WriteText(home.path + "/.smb/smb.conf",
              "[global]\n"
              "lock directory = " + home.path + "/lock\n"
              "state directory = " + home.path + "/state\n"
              "cache directory = " + home.path + "/cache\n"
              "private dir = " + home.path + "/private\n"
              "name resolve order = lmhosts host\n"
              "interfaces = lo\n"
              "bind interfaces only = yes\n"
              "disable netbios = yes\n");
    // Set last, so HOME never points at a directory whose configuration is not written yet.
    setenv("HOME", home.path.c_str(), 1);
  });
  return home.path;
}

SambaServer::SambaServer() {
  root_ = MakeTempDir("mvsmb");
  // mkdtemp gives mode 0700; this makes it 0755, so that the guest account can pass through to the
  // shares.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "logs", "shares"})
    fs::create_directories(root_ + "/" + sub);
}

SambaServer::~SambaServer() {
  Stop();
  RemoveTree(root_);
}

std::string SambaServer::AddShare(const std::string& name, SambaShare kind) {
  const std::string path = root_ + "/shares/" + name;
  fs::create_directories(path);
  // Print jobs are spooled into this directory under the guest account, so it needs mode 1777,
  // writable for everyone like /tmp.
  if (kind == SambaShare::Printer) fs::permissions(path, fs::perms::all | fs::perms::sticky_bit);
  shares_.push_back({name, path, kind});
  return path;
}

// Called for each start attempt, because the port in the file may have changed.
void SambaServer::WriteConfig() const {
  std::ostringstream c;
  c << "[global]\n"
    << "server role = standalone server\n"
    << "smb ports = " << port_ << "\n"
    << "interfaces = " << (address_ == "127.0.0.1" ? std::string("lo") : address_ + "/32") << "\n"
    << "bind interfaces only = yes\n"
    << "disable netbios = yes\n"
    << "map to guest = " << (mapToGuest_ ? "Bad User" : "Never") << "\n"
    << "guest account = nobody\n"
    << "private dir = " << root_ << "/private\n"
    << "lock directory = " << root_ << "/lock\n"
    << "state directory = " << root_ << "/state\n"
    << "cache directory = " << root_ << "/cache\n"
    << "pid directory = " << root_ << "/pid\n"
    << "ncalrpc dir = " << root_ << "/ncalrpc\n"
    << "log file = " << root_ << "/logs/log.smbd\n"
    << "log level = 1 auth_audit:3\n"
    << "load printers = no\n"
    << "printcap name = /dev/null\n"
    << "disable spoolss = yes\n"
    << "printing = bsd\n";
  // These lines must come before the first share section to count as global. As a later line for
  // the same parameter wins in smb.conf, they can also replace the defaults above.
  for (const std::string& line : globals_) c << line << "\n";
  for (const Share& s : shares_) {
    c << "[" << s.name << "]\n" << "path = " << s.path << "\n" << "read only = yes\n";
    switch (s.kind) {
      case SambaShare::Guest: c << "guest ok = yes\n"; break;
      case SambaShare::RefusesGuests: c << "guest ok = no\nvalid users = root\n"; break;
      case SambaShare::Printer:
        c << "guest ok = yes\nprintable = yes\nprint command = /bin/true\nlpq command = /bin/true\n"
          << "lprm command = /bin/true\n";
        break;
    }
  }
  WriteText(root_ + "/smb.conf", c.str());
}

bool SambaServer::Start() {
  if (pid_ > 0) return true;
  if (access(kSmbd, X_OK) != 0) {
    error_ = "smbd is not installed";
    return false;
  }
  // The guest account must reach every shared file.
  std::error_code ec;
  // Bits are only added, never taken away. The walk runs once, before smbd starts, so files put
  // into a share later must come with readable modes of their own.
  for (const Share& s : shares_) {
    for (auto it = fs::recursive_directory_iterator(s.path, ec); it != fs::recursive_directory_iterator(); ++it) {
      const fs::perms add = it->is_directory() ? fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                                     fs::perms::group_exec
                                               : fs::perms::others_read | fs::perms::group_read;
      fs::permissions(it->path(), add, fs::perm_options::add, ec);
    }
    // A printer directory already got its full mode in AddShare.
    if (s.kind != SambaShare::Printer)
      fs::permissions(s.path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
  }
  // Another process can take the free port before smbd binds it, so a failed start is repeated
  // with a new port. A fixed port is tried again unchanged.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = fixedPort_ != 0 ? fixedPort_ : FreeLoopbackPort();
    WriteConfig();
    // smbpasswd reads the smb.conf just written, so the order matters. The accounts stay in the
    // private directory across attempts, so adding them once is enough.
    if (attempt == 0 && !AddUsers()) return false;
    const std::string conf = root_ + "/smb.conf";
    const std::string out = root_ + "/logs/smbd.out";
    const pid_t pid = fork();
    if (pid < 0) {
      error_ = "fork failed";
      return false;
    }
    if (pid == 0) {
      setpgid(0, 0);  // smbd signals its whole process group when it ends: keep the test out of it
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(kSmbd, "smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", conf.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // smbd ended by itself and is now reaped. Resetting pid_ keeps Stop from signalling a number
      // that may belong to another process by then, and the next attempt begins.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (CanConnect(address_, port_)) {
        // The warm-up returns no result: if it gets no listing within its 20 s, Start still
        // returns true.
        WarmUpShareListing();
        return true;
      }
      usleep(20 * 1000);
    }
    // Reached with a positive pid_ only when the 15 s ran out while smbd was still alive; it has
    // to go before the next attempt overwrites pid_.
    if (pid_ > 0) Stop();
  }
  error_ = "smbd did not start:\n" + Log();
  return false;
}

// The accounts go into the server's own password database (its private dir), as smbpasswd -a puts them.
bool SambaServer::AddUsers() {
  for (const User& user : users_) {
    const std::string command = "/usr/bin/smbpasswd -c '" + root_ + "/smb.conf' -s -a '" + user.name + "' >'" + root_ +
                                "/logs/smbpasswd.out' 2>&1";
    FILE* in = popen(command.c_str(), "w");
    if (in == nullptr) {
      error_ = "smbpasswd cannot be started";
      return false;
    }
    // With -s smbpasswd reads the new password and its repetition from standard input, hence the
    // two lines.
    std::fprintf(in, "%s\n%s\n", user.password.c_str(), user.password.c_str());
    // pclose waits for the command and returns its exit status. Its messages went to a file,
    // because a pipe opened for writing cannot bring them back.
    if (pclose(in) != 0) {
      std::ifstream out(root_ + "/logs/smbpasswd.out");
      error_ = "smbpasswd -a " + user.name + " failed: " +
               std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
      return false;
    }
  }
  return true;
}

// smbd starts its RPC helper (samba-dcerpcd) on the first share listing; on a busy machine that
// first listing can fail while the helper comes up. List the shares once here, until it works, so
// that no test meets a server that is still starting.
void SambaServer::WarmUpShareListing() const {
  // A server that refuses guests lists nothing to a guest: it is warmed up with its account, if any.
  if (!mapToGuest_ && users_.empty()) return;
  // Has to come before the first session, since libsmbclient reads its configuration from HOME
  // when it creates its first context.
  UseSambaClientHome();
  mvplat::SmbOptions options;
  // The options hold bare pointers into member strings, which stay unchanged while the loop runs.
  options.minProtocol = warmMin_.c_str();
  options.maxProtocol = warmMax_.c_str();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto session = mvplat::NewSmbSession(port_, 10000, options);
    mvplat::SmbLogin login;
    if (!mapToGuest_) {
      // The first account serves for the warm-up; the check at the top guarantees that there is
      // one.
      login.user = users_.front().name.c_str();
      login.password = users_.front().password.c_str();
    }
    const uint32_t result =
        mapToGuest_ ? session->ConnectGuest(address_.c_str()) : session->ConnectWithLogin(address_.c_str(), login);
    if (result == mvplat::SMBR_OK) return;
    usleep(100 * 1000);
  }
}

void SambaServer::Stop() {
  if (pid_ <= 0) return;
  // Collected before any signal is sent: once smbd is gone, its children get another parent and
  // could no longer be found from pid_.
  std::set<pid_t> victims = ProcessTree(pid_);
  // samba-dcerpcd detaches from smbd; its pid file in our own pid directory names it.
  std::ifstream helperPid(root_ + "/pid/samba-dcerpcd.pid");
  long helper = 0;
  // A missing or empty pid file makes the read fail and the step is skipped. Values up to 1 are
  // refused because kill with 0 reaches the test's own process group, and the tree below 1 is
  // nearly the whole system.
  if (helperPid >> helper && helper > 1) {
    const std::set<pid_t> helpers = ProcessTree(static_cast<pid_t>(helper));
    victims.insert(helpers.begin(), helpers.end());
  }
  for (pid_t p : victims) {
    kill(p, SIGTERM);
    kill(p, SIGCONT);  // a frozen process takes its SIGTERM only once resumed
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Only smbd is a direct child and can be waited for here; the other processes are checked with
    // IsAlive below.
    reaped = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!reaped) usleep(10 * 1000);
  }
  // Once smbd is reaped its number may be in use again, so it is left out. The others get SIGKILL
  // only if they still run after the wait.
  for (pid_t p : victims)
    if (p != pid_ || !reaped)
      if (IsAlive(p)) kill(p, SIGKILL);
  if (!reaped) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// The kernel still completes handshakes and takes in data for stopped processes, so a client sees
// silence and not a refusal. The samba-dcerpcd helper, which has detached from smbd, is not in
// this tree and keeps running.
void SambaServer::Freeze() {
  if (pid_ > 0)
    for (pid_t p : ProcessTree(pid_)) kill(p, SIGSTOP);
}

// Stopped processes keep their entries and parents in /proc, so the same walk finds them again.
void SambaServer::Thaw() {
  if (pid_ > 0)
    for (pid_t p : ProcessTree(pid_)) kill(p, SIGCONT);
}

// Joins the captured output and the log file, in that order. The captured output is opened for
// appending, so it covers all start attempts; a file that does not exist adds nothing.
std::string SambaServer::Log() const {
  std::string text;
  for (const char* name : {"/logs/smbd.out", "/logs/log.smbd"}) {
    std::ifstream in(root_ + name);
    text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return text;
}

HungSmbServer::HungSmbServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("hung server: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and port_ is set, because the thread uses listenFd_ at
  // once.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 50 ms limit lets the thread look at stop_ again even if nobody connects, so the
      // destructor waits only briefly.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held_.push_back(fd);  // held open, never read nor answered
      accepted_.fetch_add(1);
    }
  });
}

HungSmbServer::~HungSmbServer() {
  stop_.store(true);
  // held_ has no lock: the thread alone uses it until this join, and only then may the descriptors
  // be closed here.
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}

}  // namespace mvtest
