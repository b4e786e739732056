#include "tools/mvsearchd/mvwebserver.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tools/mvsearchd/mvwebjson.h"
#include "tools/mvsearchd/mvwebpage.h"
#include "tools/mvsearchd/mvwebtemplatefile.h"

namespace mvweb {
namespace {

constexpr int kListenBacklog = 1024;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr size_t kMaxBodyBytes = 4096;
constexpr int kRetryAfterSeconds = 60;

const char kHtmlType[] = "text/html; charset=utf-8";
const char kJsonType[] = "application/json; charset=utf-8";

// The search monitor shows the origin in a 17-byte field: a v4-mapped address loses its prefix.
std::string Origin(const httplib::Request& req) {
  std::string origin = req.remote_addr;
  if (origin.rfind("::ffff:", 0) == 0) origin.erase(0, 7);
  if (origin.size() > 16) origin.resize(16);
  return origin;
}

void CommonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

int DefaultThreadCount(unsigned processors) {
  return static_cast<int>(std::clamp(processors * 4u, 8u, 64u));
}

struct WebServer::Impl {
  Impl(WebSearchSource& s, ServerOptions o)
      : source(s), options(std::move(o)), templateFile(options.templatePath) {}

  void Html(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    CommonHeaders(res);
    res.set_content(body, kHtmlType);
  }

  void Json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    CommonHeaders(res);
    res.set_content(body, kJsonType);
  }

  void Disabled(httplib::Response& res, const WebQuery& query, bool json, SearchStatus status) {
    res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
    const bool rebuilding = status == SearchStatus::kDisabled;
    if (json) {
      Json(res, 503,
           RenderJsonError(503, rebuilding ? "searching is disabled while the search databases are being rebuilt"
                                           : "no search databases are published (the console is not running)"));
    } else {
      Html(res, 503,
           RenderPage(*templateFile.Current(),
                      RenderForm(query) + (rebuilding ? RenderDisabledNotice() : RenderUnavailableNotice())));
    }
  }

  // Checks the parameters and runs the search; false when the answer has been written already.
  bool Search(const httplib::Request& req, httplib::Response& res, bool json, WebQuery& query, WebResults& results) {
    std::vector<std::pair<std::string, std::string>> params;
    const QueryCheck check =
        ParseQueryString(req.target, params) ? CheckQuery(params) : QueryCheck{false, 400, "malformed %-escape", {}};
    if (!check.ok) {
      if (json)
        Json(res, check.status, RenderJsonError(check.status, check.reason));
      else
        Html(res, check.status, RenderErrorPage(check.status, check.reason));
      return false;
    }
    query = check.query;
    if (query.text.find_first_not_of(" \t\r\n") == std::string::npos) {
      if (json) {
        Json(res, 400, RenderJsonError(400, "q is missing"));
        return false;
      }
      query.text.clear();
      if (const SearchStatus status = source.Status(); status != SearchStatus::kOk) {
        Disabled(res, query, false, status);
        return false;
      }
      return true;  // the page with the form only
    }
    const uint64_t offset = static_cast<uint64_t>(query.page - 1) * kHitsPerPage;
    if (const SearchStatus status = source.Search(query, offset, kHitsPerPage, results); status != SearchStatus::kOk) {
      Disabled(res, query, json, status);
      return false;
    }
    (void)source.RecordSearch(Origin(req), query);
    return true;
  }

  void Page(const httplib::Request& req, httplib::Response& res) {
    WebQuery query;
    WebResults results;
    if (!Search(req, res, false, query, results)) return;
    std::string content = RenderForm(query);
    if (!query.text.empty()) content += RenderResults(query, results);
    Html(res, 200, RenderPage(*templateFile.Current(), content));
  }

  void Api(const httplib::Request& req, httplib::Response& res) {
    WebQuery query;
    WebResults results;
    if (Search(req, res, true, query, results)) Json(res, 200, RenderJson(query, results));
  }

  void Configure() {
    const int threads = options.threads > 0 ? options.threads : DefaultThreadCount(std::thread::hardware_concurrency());
    threadCount = threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_socket_options([this](socket_t sock) {
      int yes = 1;
      (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listenSocket.store(sock);
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("Allow", "GET");
      Html(res, 405, RenderErrorPage(405, "only GET is served"));
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          Html(res, res.status, RenderErrorPage(res.status, res.status == 404 ? "no such page" : "request refused"));
          return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      Html(res, 500, RenderErrorPage(500, "the search failed"));
    });
    const auto page = [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); };
    server.Get("/", page);
    server.Get("/search", page);
    server.Get("/api/search", [this](const httplib::Request& req, httplib::Response& res) { Api(req, res); });
  }

  WebSearchSource& source;
  ServerOptions options;
  TemplateFile templateFile;
  httplib::Server server;
  std::atomic<socket_t> listenSocket{INVALID_SOCKET};
  int port = -1;
  int threadCount = 0;
};

WebServer::WebServer(WebSearchSource& source, ServerOptions options)
    : impl_(std::make_unique<Impl>(source, std::move(options))) {
  impl_->Configure();
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Bind() {
  const ServerOptions& o = impl_->options;
  if (o.port == 0) {
    impl_->port = impl_->server.bind_to_any_port(o.address);
  } else {
    impl_->port = impl_->server.bind_to_port(o.address, o.port) ? o.port : -1;
  }
  if (impl_->port < 0) {
    std::fprintf(stderr, "mvsearchd: cannot listen on %s port %d\n", o.address.c_str(), o.port);
    return false;
  }
  // The library listens with a short backlog; many clients connecting at once need a longer one.
  const socket_t sock = impl_->listenSocket.load();
  if (sock != INVALID_SOCKET) (void)listen(sock, kListenBacklog);
  return true;
}

int WebServer::Port() const { return impl_->port; }

bool WebServer::Run() { return impl_->server.listen_after_bind(); }

void WebServer::Stop() { impl_->server.stop(); }

int WebServer::Threads() const { return impl_->threadCount; }

}  // namespace mvweb
