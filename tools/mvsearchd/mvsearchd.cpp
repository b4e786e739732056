// mvsearchd: the web search page of the LAN. Serves the search form and the hits of the category
// databases that a running console publishes, on the search core that mvsearch uses.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "store/mvfilenames.h"
#include "tools/common/mvtoolcli.h"
#include "tools/mvsearchd/mvwebcoresource.h"
#include "tools/mvsearchd/mvwebserver.h"

namespace {

constexpr const char* kTool = "mvsearchd";

const char kHelp[] =
    "Usage: mvsearchd [--listen ADDRESS:PORT] [-d DIR] [--threads N]\n"
    "\n"
    "Serves the search page of the LAN: the form and the hits of the category databases that the\n"
    "console running in DIR publishes under its shared names ($MV_SHARED_NAMES_DIR).\n"
    "\n"
    "  --listen ADDRESS:PORT  numeric address and port to listen on (default 127.0.0.1:8035;\n"
    "                         0.0.0.0:8035 for every interface, [::1]:8035 for IPv6; port 0: any)\n"
    "  -d DIR                 the data directory (default: the working directory); the page is\n"
    "                         built from DIR/data/SearchTemplate.html, whose <!-- results -->\n"
    "                         marker is replaced by the form and the hits\n"
    "  --threads N            request threads (1 to 256; default from the processor count)\n"
    "  -h, --help             this text\n"
    "  -V, --version          the version\n"
    "\n"
    "Pages: GET /, GET /search?q=WORDS&c=CATEGORY&page=N (CATEGORY: music picture movie files doc\n"
    "other, empty for all), GET /api/search?... (the same as JSON). While the console has searching\n"
    "disabled every search answers 503.\n";

// "ADDRESS:PORT" or "[IPv6]:PORT", numeric only (no name look-up).
bool ParseListen(const std::string& text, std::string& address, int& port) {
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:8035" splits into "[::1]" and "8035".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  address = text.substr(0, colon);
  // The brackets are removed because inet_pton takes none. IPv6 without them is refused:
  // "::1:8035" leaves "::1", which goes to the IPv4 test and fails.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
  }
  const auto number = mvtool::ParseNumber(text.substr(colon + 1), 0, 65535);
  if (!number) return false;
  // Set only on success, while address may already have been overwritten when false is returned;
  // the caller then gives up.
  port = static_cast<int>(*number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const mvtool::ToolArgs args(argc, argv, {"--listen", "-d", "--threads"}, {});
  if (const auto answered = mvtool::AnswerHelpOrVersion(args, kTool, kHelp)) return *answered;
  if (!args.Positional().empty()) return mvtool::UsageError(kTool, "unexpected argument " + args.Positional()[0]);
  mvweb::ServerOptions options;
  // Writes straight into the options, so without --listen their defaults stay.
  if (const auto listen = args.Value("--listen"); listen && !ParseListen(*listen, options.address, options.port))
    return mvtool::UsageError(kTool, "--listen needs a numeric ADDRESS:PORT, not " + *listen);
  if (const auto threads = args.Value("--threads")) {
    const auto n = mvtool::ParseNumber(*threads, 1, 256);
    if (!n) return mvtool::UsageError(kTool, "--threads needs a number from 1 to 256");
    options.threads = static_cast<int>(*n);
  }
  const std::string dataDir = mvtool::DataDirectory(args, kTool);
  if (dataDir.empty()) return mvtool::kExitFailure;
  options.templatePath = DataFilePath(dataDir, kSearchTemplateFile);

  // SIGINT and SIGTERM end the server through a thread of their own; the others never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before any thread is started, because new threads inherit this mask. A thread
  // without it could take the signal, whose default action ends the process at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection that the browser has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server that uses it, so it is destroyed after it.
  mvweb::CoreSource source;
  mvweb::WebServer server(source, options);
  // Comes before the message below, which asks the server for its port: with port 0 the number is
  // known only once bound.
  if (!server.Bind()) return mvtool::kExitBadFile;
  const bool v6 = options.address.find(':') != std::string::npos;
  std::printf("mvsearchd: search page on http://%s%s%s:%d/ (data directory %s, %d threads)\n", v6 ? "[" : "",
              options.address.c_str(), v6 ? "]" : "", server.Port(), dataDir.c_str(), server.Threads());
  // Into a pipe or file stdout is buffered in full, and the line would stay unseen while the
  // server runs.
  std::fflush(stdout);
  (void)source.Status();  // says on stderr when no console publishes the databases yet

  // Uses stopSignals and server by reference, so it must be joined before main returns.
  std::thread stopper([&] {
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.Stop();
  });
  const bool ran = server.Run();
  if (stopper.joinable()) {
    // The signal is blocked in that thread too, so sigwait receives it and the process lives on.
    // Stop is then called after Run has already returned. If a real signal came first, the thread
    // is past its wait and only the join matters.
    pthread_kill(stopper.native_handle(), SIGTERM);  // ends the wait when Run ended by itself
    stopper.join();
  }
  return ran ? mvtool::kExitOk : mvtool::kExitBadFile;
}
