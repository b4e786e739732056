#pragma once
// The console's control socket: a Unix stream socket in the data directory through which `mvctl`
// asks the running console (window or headless) for its status, a maintenance run, or searching
// on or off. One request line per connection, one reply: "ok" or "error: why" on the first line,
// then the lines of the answer.
//
//   status     every service's state, searching, the last maintenance run, machines per state
//   status json  the same as one JSON object (apps/mvconsolestatus.h)
//   maintain   starts a maintenance run (as the "Perform Maintenance" button does)
//   enable     turns searching on (as "Enable Searching" does); disable turns it off
//
// Only the console's own user (or root) is served; the socket is made private to that user.
// Thread contract: ServeReady and MvControlReply run on the host's controlling thread. A client is
// given at most a short time limit to send its request and take its reply, so a silent client
// never holds the console up.
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "store/mvfilenames.h"

class MvServiceHost;

// A request is one short line; anything longer is refused.
inline constexpr size_t kControlRequestMax = 64;

// The reply to one request line (without its line end).
std::string MvControlReply(MvServiceHost& host, std::string_view request);

class MvControlServer {
 public:
  MvControlServer() = default;
  ~MvControlServer();
  MvControlServer(const MvControlServer&) = delete;
  MvControlServer& operator=(const MvControlServer&) = delete;

  // Listens on kControlSocketFile below the working directory (the data directory). A stale
  // socket left by a console that ended is replaced; one that a running console answers on, or a
  // file that is no socket, is left alone and the open fails with the reason in error.
  bool Open(std::string* error);
  // The listening descriptor to wait on (readable when a client waits), -1 when not open.
  int Fd() const { return fd_.Get(); }
  // Serves every client that is waiting now.
  void ServeReady(MvServiceHost& host);
  void Close();

 private:
  mvplat::UniqueFd fd_;
  unsigned long long inode_ = 0;  // of the socket file this server made
};
