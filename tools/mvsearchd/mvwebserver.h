#pragma once
// The HTTP side of the web search page: routes, parameter checks, the page and the JSON answer.
//
//   GET /              the search page (with q: the results, as /search)
//   GET /search        q=WORDS, c=CATEGORY (music picture movie files doc other; empty = all), page=N
//   GET /api/search    the same as JSON
//   HEAD               the same as GET, without the body
//
// Anything else is refused: other methods with 405, other paths with 404, unknown or repeated
// parameters with 400, a query over 200 bytes with 414. While searching is disabled every search
// answers 503. No file is served from the disk; the only file read is the template.
//
// The server (GNU libmicrohttpd) waits for every connection in an event loop, so a slow or idle
// client holds a socket, never a thread. What it may hold is bounded: one deadline for the whole
// request and answer, a number of connections per client address and in all, and the idle
// connections closed first when the server holds many (mvwebconnections.h). Searches run on a
// fixed pool of threads, each with an event loop of its own.
#include <memory>
#include <string>

#include "tools/mvsearchd/mvwebsource.h"

namespace mvweb {

struct ServerOptions {
  std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  int port = 8035;                     // 0: any free port
  int threads = 0;                     // request threads; 0: from the processor count
  std::string templatePath;            // data/SearchTemplate.html of the data directory
  int requestDeadlineMs = 10000;       // a whole request and its answer
  int connectionsPerAddress = 32;      // a LAN user's browser opens about six
  int connections = 0;                 // in all; 0: from the open-file limit (at most 4096)
};

class WebServer {
 public:
  WebServer(WebSearchSource& source, ServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket; false (and a line on stderr) when it cannot.
  bool Bind();
  // The bound port (after Bind).
  int Port() const;
  // Serves until Stop; false when the server could not run.
  bool Run();
  // Ends Run from any thread (also before Run began).
  void Stop();
  int Threads() const;
  // The connections the server holds now.
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request thread count for a processor count: enough for searches side by side, bounded.
int DefaultThreadCount(unsigned processors);

}  // namespace mvweb
