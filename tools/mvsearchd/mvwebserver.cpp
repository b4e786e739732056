/*
 * Answers the web search over HTTP with libmicrohttpd. Bind opens the socket, Run hands it to the
 * library's thread pool and sleeps until Stop sets the flag; a Stop that came earlier makes Run
 * return at once. A request normally passes RequestBegun, which keeps its target, then Answer and
 * Route, then Page or Api, which share Search, and ends in RequestDone. The handlers build a
 * Reply, and Send turns it into a library response. All request threads share one Impl with its
 * source, template and connection watch.
 */
#include "tools/mvsearchd/mvwebserver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tools/mvsearchd/mvwebconnections.h"
#include "tools/mvsearchd/mvwebjson.h"
#include "tools/mvsearchd/mvwebpage.h"
#include "tools/mvsearchd/mvwebtemplatefile.h"

namespace mvweb {
namespace {

constexpr int kListenBacklog = 1024;
constexpr int kRetryAfterSeconds = 60;
// Request line and headers of one request; a longer one is refused by the library.
constexpr size_t kRequestMemoryBytes = 32 * 1024;
constexpr int kMaxConnections = 4096;
// Descriptors kept for the process itself (databases, template, logs).
constexpr rlim_t kSpareDescriptors = 64;

const char kHtmlType[] = "text/html; charset=utf-8";
const char kJsonType[] = "application/json; charset=utf-8";
const char kOpenSearchType[] = "application/opensearchdescription+xml; charset=utf-8";

// The address the client used to reach the page (its Host header), for the absolute links of the
// OpenSearch description; the listening address when the header is missing or not a plain
// host[:port].
std::string RequestHost(MHD_Connection* connection, const ServerOptions& options) {
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  std::string text = host != nullptr ? host : "";
  // The text goes into an XML document, so only the characters of a host name or address with a
  // port pass: "[::1]:8035" is taken, "a/b" is not.
  bool plain = !text.empty() && text.size() <= 255;
  for (const char ch : text)
    plain = plain && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
                      ch == '-' || ch == ':' || ch == '[' || ch == ']');
  if (plain) return text;
  const bool v6 = options.address.find(':') != std::string::npos;
  return (v6 ? "[" + options.address + "]" : options.address) + ":" + std::to_string(options.port);
}

// type is not owned: it must point to a string that outlives the reply, such as the constants
// above.
struct Reply {
  int status = 200;
  const char* type = kHtmlType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The search monitor shows the origin in a 17-byte field: a v4-mapped address loses its prefix.
std::string Origin(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "";
  if (info != nullptr && info->client_addr != nullptr) {
    const sockaddr* addr = info->client_addr;
    if (addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  std::string origin = text;
  if (origin.rfind("::ffff:", 0) == 0) origin.erase(0, 7);
  // An IPv4 text has at most 15 characters, so this cut can only shorten an IPv6 address.
  if (origin.size() > 16) origin.resize(16);
  return origin;
}

// The connections the server may hold in all: what the open-file limit leaves, at most 4096. The
// soft limit is raised to the hard one first.
int ConnectionLimit(int asked) {
  // A configured number is used as given, without the cap of 4096 or a look at the open-file
  // limit.
  if (asked > 0) return asked;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
  if (files.rlim_cur < files.rlim_max) {
    // The limit is read back after the attempt, because rlim_cur already holds the wished value
    // and setrlimit may have failed.
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
    (void)getrlimit(RLIMIT_NOFILE, &files);
  }
  // At 128 descriptors or fewer the reserve would take at least half, so a fixed 16 is used. A
  // limit of 1024 gives 960, and from 4160 on the result is 4096.
  if (files.rlim_cur <= 2 * kSpareDescriptors) return 16;
  return static_cast<int>(std::min<rlim_t>(kMaxConnections, files.rlim_cur - kSpareDescriptors));
}

}  // namespace

int DefaultThreadCount(unsigned processors) {
  // hardware_concurrency may return 0 for an unknown count, which gives 8 threads here. 4
  // processors give 16, and 16 or more give 64.
  return static_cast<int>(std::clamp(processors * 4u, 8u, 64u));
}

struct WebServer::Impl {
  // Members are initialised in the order of their declaration below. templateFile and
  // connectionLimit read options, and watch reads both options and connectionLimit, so moving a
  // declaration could make one read a value not yet set.
  Impl(WebSearchSource& s, ServerOptions o)
      : source(s),
        options(std::move(o)),
        templateFile(options.templatePath),
        connectionLimit(ConnectionLimit(options.connections)),
        watch({std::chrono::milliseconds(options.requestDeadlineMs), static_cast<size_t>(connectionLimit) * 3 / 4,
               std::chrono::milliseconds(100)}) {}

  ~Impl() {
    // Start sets listenFd to -1 once the library owns the socket. Closing it here as well could
    // hit an unrelated file that has been given the same number.
    if (listenFd >= 0) close(listenFd);
  }

  static Reply Html(int status, std::string body) { return {status, kHtmlType, std::move(body), {}}; }
  static Reply Json(int status, std::string body) { return {status, kJsonType, std::move(body), {}}; }

  Reply Disabled(const WebQuery& query, bool json, SearchStatus status) {
    // Each status but kDisabled gets the text for unpublished databases, so a new SearchStatus
    // value needs its own case here.
    const bool rebuilding = status == SearchStatus::kDisabled;
    Reply reply;
    if (json) {
      reply = Json(503, RenderJsonError(503, rebuilding ? "searching is disabled while the search databases are being rebuilt"
                                                        : "no search databases are published (the console is not running)"));
    } else {
      reply = Html(503, RenderPage(*templateFile.Current(),
                                   RenderForm(query) + (rebuilding ? RenderDisabledNotice() : RenderUnavailableNotice())));
    }
    reply.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
    return reply;
  }

  // Checks the parameters and runs the search; a reply when the answer is made already.
  std::optional<Reply> Search(const std::string& target, const std::string& origin, bool json, WebQuery& query,
                              WebResults& results) {
    std::vector<std::pair<std::string, std::string>> params;
    const QueryCheck check =
        ParseQueryString(target, params)
            ? CheckQuery(params)
            : QueryCheck{.ok = false, .status = 400, .reason = "malformed %-escape", .query = {}};
    if (!check.ok) {
      return json ? Json(check.status, RenderJsonError(check.status, check.reason))
                  : Html(check.status, RenderErrorPage(check.status, check.reason));
    }
    // Copied before the source is asked, so the form on a 503 page still shows what the user
    // typed.
    query = check.query;
    if (!query.Searches()) {
      if (json) return Json(400, RenderJsonError(400, "q is missing"));
      query.text.clear();
      // The bare form asks for the status too, so the front page already answers 503 while no
      // search would be served.
      if (const SearchStatus status = source.Status(); status != SearchStatus::kOk) return Disabled(query, false, status);
      return std::nullopt;  // the page with the form only
    }
    // CheckQuery lets no page below 1 through, so the subtraction cannot wrap. Page 3 starts at
    // hit 100, page 1000000 at hit 49999950.
    const uint64_t offset = static_cast<uint64_t>(query.page - 1) * kHitsPerPage;
    const auto started = std::chrono::steady_clock::now();
    if (const SearchStatus status = source.Search(query, offset, kHitsPerPage, results); status != SearchStatus::kOk)
      return Disabled(query, json, status);
    // The time covers the source's Search alone. Recording follows it, so a search that was not
    // served leaves no record, and the ignored result means that a failed recording does not spoil
    // the answer.
    results.elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    (void)source.RecordSearch(origin, query);
    return std::nullopt;
  }

  Reply Page(const std::string& target, const std::string& origin) {
    WebQuery query;
    WebResults results;
    if (auto refused = Search(target, origin, false, query, results)) return std::move(*refused);
    std::string content = RenderForm(query);
    // For the form alone Search returned without filling results, so there is nothing to render.
    if (query.Searches()) content += RenderResults(query, results);
    return Html(200, RenderPage(*templateFile.Current(), content));
  }

  Reply Api(const std::string& target, const std::string& origin) {
    WebQuery query;
    WebResults results;
    if (auto refused = Search(target, origin, true, query, results)) return std::move(*refused);
    return Json(200, RenderJson(query, results));
  }

  Reply Route(const std::string& method, const std::string& target, MHD_Connection* connection) {
    // HEAD takes the same way as GET and runs the search in full; the library leaves the body out
    // when it sends.
    if (method != "GET" && method != "HEAD") {
      Reply reply = Html(405, RenderErrorPage(405, "only GET is served"));
      reply.headers.emplace_back("Allow", "GET, HEAD");
      return reply;
    }
    // The path is compared whole and undecoded, so "/search/" and "/%73earch" both end in the 404.
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/" || path == "/search") return Page(target, Origin(connection));
    if (path == "/api/search") return Api(target, Origin(connection));
    if (path == "/opensearch.xml") {
      Reply reply{200, kOpenSearchType, RenderOpenSearch(RequestHost(connection, options)), {}};
      return reply;
    }
    return Html(404, RenderErrorPage(404, "no such page"));
  }

  static MHD_Result Send(MHD_Connection* connection, const Reply& reply) {
    // The library may still be sending after Answer has returned and its Reply is gone, so it has
    // to copy the body.
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    (void)MHD_add_response_header(response, "Content-Type", reply.type);
    (void)MHD_add_response_header(response, "Cache-Control", "no-store");
    (void)MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : reply.headers) (void)MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Gives up only the reference from the create call; a queued response is kept by the library
    // until it is sent.
    MHD_destroy_response(response);
    return queued;
  }

  // The library's callbacks. The request's context is its target as it came (path and query,
  // undecoded), which the checks of the query need.
  static MHD_Result Answer(void* self, MHD_Connection* connection, const char*, const char* method, const char*,
                           const char*, size_t* uploadSize, void** context) {
    auto& impl = *static_cast<Impl*>(self);
    const auto* target = static_cast<const std::string*>(*context);
    // MHD_NO makes the library close the connection without an answer.
    if (target == nullptr) return MHD_NO;
    *uploadSize = 0;  // a body is never read: nothing here takes one
    Reply reply;
    // The library is C code, so an exception must not leave this callback; it becomes a 500
    // instead.
    try {
      reply = impl.Route(method, *target, connection);
    } catch (const std::exception&) {
      reply = Html(500, RenderErrorPage(500, "the search failed"));
    }
    return Send(connection, reply);
  }

  // The library passes the returned string on as *context to Answer and RequestDone, and
  // RequestDone deletes it. As the context is set before Answer is first called, Answer can reply
  // on that first call.
  static void* RequestBegun(void* self, const char* uri, MHD_Connection* connection) {
    static_cast<Impl*>(self)->watch.RequestBegun(connection);
    return new std::string(uri != nullptr ? uri : "");
  }

  static void RequestDone(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    delete static_cast<std::string*>(*context);
    *context = nullptr;
    static_cast<Impl*>(self)->watch.AnswerSent(connection);
  }

  // One connection can carry several requests. This callback reports its beginning and end to the
  // watch, while RequestBegun and RequestDone mark each request within it, all by the same
  // connection pointer.
  static void ConnectionChanged(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& impl = *static_cast<Impl*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) impl.watch.Opened(connection, info->connect_fd);
    } else {
      impl.watch.Closed(connection);
    }
  }

  bool Start() {
    const int threads = options.threads > 0 ? options.threads : DefaultThreadCount(std::thread::hardware_concurrency());
    // Rounded up to whole seconds: 1500 ms gives 2. It is never 0, which the library would take as
    // no timeout at all.
    const unsigned idleSeconds = static_cast<unsigned>(std::max(1, (options.requestDeadlineMs + 999) / 1000));
    // The options are C varargs, so the compiler checks neither their types nor the callback
    // signatures. Each value must have exactly the type its option expects, hence the casts, and
    // MHD_OPTION_END must come last.
    daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::Answer, this, MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(connectionLimit), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(options.connectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemoryBytes, MHD_OPTION_URI_LOG_CALLBACK, &Impl::RequestBegun,
        this, MHD_OPTION_NOTIFY_COMPLETED, &Impl::RequestDone, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::ConnectionChanged, this, MHD_OPTION_END);
    if (daemon == nullptr) return false;
    listenFd = -1;  // the library's now, closed when it stops
    return true;
  }

  WebSearchSource& source;
  ServerOptions options;
  TemplateFile templateFile;
  const int connectionLimit;
  ConnectionWatch watch;
  // Owned here from Bind until Start succeeds, and -1 at other times.
  int listenFd = -1;
  int port = -1;
  int threadCount = 0;
  MHD_Daemon* daemon = nullptr;
  // Guards stopping. Run also holds it while the daemon starts, so a Stop in that moment waits and
  // is then seen by the wait.
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopping = false;
};

WebServer::WebServer(WebSearchSource& source, ServerOptions options)
    : impl_(std::make_unique<Impl>(source, std::move(options))) {
  // The same rule as in Start, worked out here so that Threads can answer before Run.
  impl_->threadCount =
      impl_->options.threads > 0 ? impl_->options.threads : DefaultThreadCount(std::thread::hardware_concurrency());
}

// Stop does not wait for Run to return, and Run goes on using impl_ after it wakes. A thread
// inside Run must be joined before the server is destroyed.
WebServer::~WebServer() { Stop(); }

bool WebServer::Bind() {
  const ServerOptions& o = impl_->options;
  sockaddr_storage address{};
  socklen_t length = 0;
  const bool v6 = o.address.find(':') != std::string::npos;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(o.port));
    // A length of 0 marks a text that inet_pton refused: the socket calls are skipped and the
    // first message stands. Host names such as localhost are refused too, as nothing is looked up.
    if (inet_pton(AF_INET6, o.address.c_str(), &a.sin6_addr) != 1) length = 0; else length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.address.c_str(), &a.sin_addr) != 1) length = 0; else length = sizeof a;
  }
  const char* why = "not a numeric address";
  int fd = -1;
  if (length != 0) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // An IPv6 socket takes IPv6 clients only, so "::" does not also claim the port for IPv4.
    if (fd >= 0 && v6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    // From listen on clients can connect, and they wait in the backlog until Run serves them.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, kListenBacklog) != 0) {
      // Read before close, which may change errno.
      why = std::strerror(errno);
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    std::fprintf(stderr, "mvsearchd: cannot listen on %s port %d: %s\n", o.address.c_str(), o.port, why);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  // With port 0 the system chose the port, so the real one is taken from the bound socket.
  impl_->port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                         : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  impl_->listenFd = fd;
  return true;
}

int WebServer::Port() const { return impl_->port; }

bool WebServer::Run() {
  {
    std::lock_guard lock(impl_->stopMutex);
    // Stopping is final: stopping is never reset, so each later Run returns true without serving.
    if (impl_->stopping) return true;
    if (impl_->listenFd < 0 || !impl_->Start()) {
      std::fprintf(stderr, "mvsearchd: the HTTP server did not start: %s\n", std::strerror(errno));
      return false;
    }
  }
  // The daemon's threads are already running, so their callbacks can reach the watch before this
  // call.
  impl_->watch.Start();
  {
    std::unique_lock lock(impl_->stopMutex);
    // The predicate covers both a wakeup without cause and a Stop that came between the two locks.
    impl_->stopped.wait(lock, [this] { return impl_->stopping; });
  }
  // Stopping the daemon ends the open connections, and their last callbacks still use the watch,
  // so the watch is stopped after it.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  impl_->watch.Stop();
  return true;
}

// Only sets the flag and wakes Run; the daemon is shut down on Run's own thread. It takes a mutex,
// so it must not be called from a signal handler.
void WebServer::Stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
}

int WebServer::Threads() const { return impl_->threadCount; }

size_t WebServer::OpenConnections() const { return impl_->watch.Open(); }

}  // namespace mvweb
