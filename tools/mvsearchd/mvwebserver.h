#pragma once
// The HTTP side of the web search page: routes, parameter checks, the page and the JSON answer.
//
//   GET /              the search page (with q: the results, as /search)
//   GET /search        q=WORDS, c=CATEGORY (music picture movie files doc other; empty = all), page=N
//   GET /api/search    the same as JSON
//
// Anything else is refused: other methods with 405, other paths with 404, unknown or repeated
// parameters with 400, a query over 200 bytes with 414. While searching is disabled every search
// answers 503. No file is served from the disk; the only file read is the template.
//
// Requests are served by a fixed pool of threads; a connection carries one request (no keep-alive),
// so an idle client never holds a thread that another request waits for.
#include <memory>
#include <string>

#include "tools/mvsearchd/mvwebsource.h"

namespace mvweb {

struct ServerOptions {
  std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  int port = 8035;                     // 0: any free port
  int threads = 0;                     // request threads; 0: from the processor count
  std::string templatePath;            // data/SearchTemplate.html of the data directory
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
  // Ends Run from any thread.
  void Stop();
  int Threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request thread count for a processor count: enough for searches and slow clients, bounded.
int DefaultThreadCount(unsigned processors);

}  // namespace mvweb
