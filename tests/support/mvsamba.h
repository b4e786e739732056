#pragma once
// Real SMB peers for tests: a private smbd on a loopback port, and a hung server.
//
// SambaServer runs `smbd --foreground` on 127.0.0.1 and a free port, with its own smb.conf, state
// directories and log under a fresh directory (the server's Root()), `map to guest = Bad User`
// and `guest account = nobody`. Usage:
//
//   mvtest::UseSambaClientHome();                 // once per process, before any SMB client runs
//   mvtest::SambaServer smb;
//   std::string pub = smb.AddShare("pub");        // a guest share; returns its directory to fill
//   smb.AddShare("locked", mvtest::SambaShare::RefusesGuests);
//   smb.AddShare("printer", mvtest::SambaShare::Printer);
//   if (!smb.Start()) GTEST_SKIP() << smb.Error();   // e.g. no smbd installed, not root
//                                                 // (Start returns once a guest can list the shares)
//   ... connect to 127.0.0.1:smb.Port() ...
//   smb.Stop();                                   // also done by the destructor
//
// A server that refuses guests (RefuseUnknownUsers) with an account (AddUser) is warmed up with that
// account. Shares are added before Start. Files of guest shares must be readable by "nobody": AddShare
// makes its directory world-readable and Start makes everything below the shares readable.
// Stop ends smbd, its children and the samba-dcerpcd helper (from its pid file) by PID.
// Freeze/Thaw stop and resume smbd and its children, to play a server that stops answering.
//
// UseSambaClientHome points HOME at a directory with .smb/smb.conf (own lock/state/cache/private
// dirs, `name resolve order = lmhosts host`, loopback only), so libsmbclient never writes under
// /run/samba nor broadcasts. libsmbclient reads it once per process, at its first context.
//
// HungSmbServer accepts connections on 127.0.0.1 and a free port and never answers.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

enum class SambaShare { Guest, RefusesGuests, Printer };

// Sets HOME (and the client config) for this process; returns the client home directory.
std::string UseSambaClientHome();

class SambaServer {
 public:
  SambaServer();
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Before Start: unknown users are refused instead of mapped to guest (`map to guest = Never`).
  void RefuseUnknownUsers() { mapToGuest_ = false; }
  // Before Start: an account of the server's own password database (smbpasswd -a into its private
  // dir); user must be a local Unix user (root, nobody).
  void AddUser(const std::string& user, const std::string& password) { users_.push_back({user, password}); }
  // Before Start: one more [global] line, e.g. "server max protocol = NT1".
  void AddGlobalOption(const std::string& line) { globals_.push_back(line); }
  // Before Start: the dialects the warm-up listing offers (for a server that speaks only SMB1).
  void WarmUpWithProtocols(const std::string& min, const std::string& max) {
    warmMin_ = min;
    warmMax_ = max;
  }
  // Before Start: the server listens on address (one of the loopback's, e.g. an address the test
  // added to lo in its own namespace) and port, instead of 127.0.0.1 and a free port; several servers
  // of one LAN then share the console's one SMB port.
  void ListenOn(const std::string& address, uint16_t port) {
    address_ = address;
    fixedPort_ = port;
  }
  // Adds a share; returns the directory that backs it.
  std::string AddShare(const std::string& name, SambaShare kind = SambaShare::Guest);
  // Starts smbd and waits until it accepts connections. False (see Error()) when it cannot run.
  bool Start();
  void Stop();
  // Stops (SIGSTOP) or resumes smbd and its children: a server that has gone silent mid-session.
  void Freeze();
  void Thaw();

  uint16_t Port() const { return port_; }
  const std::string& Root() const { return root_; }
  const std::string& Error() const { return error_; }
  // smbd's log so far (for failure messages).
  std::string Log() const;

 private:
  struct Share {
    std::string name;
    std::string path;
    SambaShare kind;
  };
  struct User {
    std::string name;
    std::string password;
  };
  void WriteConfig() const;
  bool AddUsers();
  void WarmUpShareListing() const;

  std::string root_;
  std::vector<Share> shares_;
  std::vector<User> users_;
  std::vector<std::string> globals_;
  std::string warmMin_;
  std::string warmMax_;
  uint16_t port_ = 0;
  std::string address_ = "127.0.0.1";
  uint16_t fixedPort_ = 0;
  bool mapToGuest_ = true;
  pid_t pid_ = -1;
  std::string error_;
};

class HungSmbServer {
 public:
  HungSmbServer();  // listening once constructed
  ~HungSmbServer();
  HungSmbServer(const HungSmbServer&) = delete;
  HungSmbServer& operator=(const HungSmbServer&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// The process and every process below it, read from /proc. Processes that exit while it reads are
// simply not in the tree; it never throws.
std::set<pid_t> ProcessTree(pid_t root);

// A free TCP port on 127.0.0.1 (bound once to port 0, then released).
uint16_t FreeLoopbackPort();

}  // namespace mvtest
