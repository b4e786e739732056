// The web search page's HTTP side through real HTTP on loopback, with a small source of hits in
// place of the search core (the search core itself is tested against real databases in
// websearch_road_test): routes, parameter checks, escaping, the template marker, 503, the pool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "mvisolation.h"
#include "mvtestenv.h"
#include "tools/mvsearchd/mvwebpage.h"
#include "tools/mvsearchd/mvwebquery.h"
#include "tools/mvsearchd/mvwebserver.h"
#include "tools/mvsearchd/mvwebtext.h"

using namespace mvweb;

namespace {

// Each row sends one input through all three escapers, since a name from the databases ends up in
// HTML text, in a link and in JSON. Bytes that are not valid UTF-8 are read as Latin-1, one
// character per byte: E9 becomes C3 A9, and the pair C0 AF becomes two characters instead of a
// slash.
TEST(WebText, EscapesEveryTextFromTheDatabases) {
  struct Case {
    std::string in, html, url, json;
  };
  const Case cases[] = {
      {"plain.mp3", "plain.mp3", "plain.mp3", "\"plain.mp3\""},
      {"<b>&\"'", "&lt;b&gt;&amp;&quot;&#39;", "%3Cb%3E%26%22%27", "\"\\u003cb>&\\\"'\""},
      {"a b%#?/", "a b%#?/", "a%20b%25%23%3F%2F", "\"a b%#?/\""},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf%C3%A9", "\"caf\xC3\xA9\""},
      {"caf\xE9", "caf\xC3\xA9", "caf%C3%A9", "\"caf\xC3\xA9\""},         // a Latin-1 byte
      {"\xC0\xAF", "\xC3\x80\xC2\xAF", "%C3%80%C2%AF", "\"\xC3\x80\xC2\xAF\""},  // overlong form: two bytes
      {"x\x01y\\", "x&#xFFFD;y\\", "x%01y%5C", "\"x\\u0001y\\\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlEscape(c.in), c.html) << c.in;
    EXPECT_EQ(UrlEncode(c.in), c.url) << c.in;
    EXPECT_EQ(JsonString(c.in), c.json) << c.in;
  }
}

// HitUrl turns a share path into an smb link and leaves an FTP path its scheme. Separators stay
// slashes while the text between them is encoded, so "my share" gives my%20share and a hash in a
// name cannot start a fragment.
TEST(WebText, LinksOfShareAndFtpHits) {
  struct Case {
    std::string path, url;
  };
  // In the host part the port's colon stays, but an at sign is encoded: left bare in ev@il, it
  // would make "ev" a user name and "il" the host.
  const Case cases[] = {
      {"\\\\ROADPC\\pub\\music\\Other.WAV", "smb://ROADPC/pub/music/Other.WAV"},
      {"\\\\PC\\my share\\a#b.txt", "smb://PC/my%20share/a%23b.txt"},
      {"\\\\PC\\Musik\\\xE6\x9D\xB1\xE4\xBA\xAC.mp3", "smb://PC/Musik/%E6%9D%B1%E4%BA%AC.mp3"},
      {"ftp://127.0.0.2/pub/sub/y.mpeg", "ftp://127.0.0.2/pub/sub/y.mpeg"},
      {"ftp://127.0.0.2/README", "ftp://127.0.0.2/README"},
      {"ftp://127.0.0.2:2121/a b/c", "ftp://127.0.0.2:2121/a%20b/c"},
      {"ftp://ev@il/x", "ftp://ev%40il/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HitUrl(c.path), c.url) << c.path;
  }
  // The site's own host and port from its list entry; the readable form encodes nothing.
  EXPECT_EQ(HitUrl("ftp://10.0.0.9/a b/x.txt", "ftp.lan:2121"), "ftp://ftp.lan:2121/a%20b/x.txt");
  EXPECT_EQ(HitUrlText("ftp://10.0.0.9/a b/x.txt", "ftp.lan:2121"), "ftp://ftp.lan:2121/a b/x.txt");
  EXPECT_EQ(HitUrlText("\\\\PC\\Musik\\\xE6\x9D\xB1.mp3"), "smb://PC/Musik/\xE6\x9D\xB1.mp3");
}

// Matching works on the raw text and escaping comes afterwards, piece by piece. Escaping first
// would let the word "amp" match inside the entity written for an ampersand.
TEST(WebText, HighlightsTheWordsAndEscapesAroundTheMarks) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    std::string html;
  };
  // In "abcabc" the word "bc" covers positions 1-2 and 4-5 and "ca" covers 2-3; overlapping and
  // touching ranges join, so a single mark runs from 1 to 5. Comparison is by folded characters,
  // so a mark may cover a different number of bytes than the word has: "strasse" marks the sharp
  // s, and a precomposed ü marks u plus a combining diaeresis. An accent still counts: "cafe" does
  // not mark "café".
  const Case cases[] = {
      {"Song.MP3", {"song"}, "<mark>Song</mark>.MP3"},
      {"<b>&amp;", {"b>&amp"}, "&lt;<mark>b&gt;&amp;amp</mark>;"},
      {"<b>&amp;", {"amp"}, "&lt;b&gt;&amp;<mark>amp</mark>;"},
      {"a&b", {"&"}, "a<mark>&amp;</mark>b"},
      {"M\xC3\x84" "DCHEN", {"m\xC3\xA4" "d"}, "<mark>M\xC3\x84" "D</mark>CHEN"},
      {"abcabc", {"bc", "ca"}, "a<mark>bcabc</mark>"},
      {"none", {"x"}, "none"},
      {"x\xE9y", {"\xE9"}, "x<mark>\xC3\xA9</mark>y"},  // a Latin-1 byte is one character
      {"\xC4\xB0stanbul", {"istanbul"}, "<mark>\xC4\xB0stanbul</mark>"},
      {"Bu\xCC\x88" "cher", {"b\xC3\xBC" "cher"}, "<mark>Bu\xCC\x88" "cher</mark>"},
      {"Stra\xC3\x9F" "e", {"strasse"}, "<mark>Stra\xC3\x9F" "e</mark>"},
      {"caf\xC3\xA9 cafe", {"cafe"}, "caf\xC3\xA9 <mark>cafe</mark>"},
  };
  for (const Case& c : cases) EXPECT_EQ(HighlightHtml(c.text, c.words), c.html) << c.text;
}

TEST(WebQuery, ChecksEveryParameter) {
  struct Case {
    // A list of pairs, not a map, so that a parameter given twice reaches CheckQuery as such and
    // can be refused.
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    std::string text;
    int category;
    uint32_t page;
  };
  // The limits are tested on both sides: 200 characters pass and 201 give 414, page 1000000 passes
  // and 1000001 gives 400. Category names are case-sensitive, and an empty one means the same as
  // "all". The last row passes an explicit length of 3, because a plain literal would end at the
  // NUL and the test would send just "a".
  const Case cases[] = {
      {{}, 200, "", kAllCategories, 1},
      {{{"q", "song"}}, 200, "song", kAllCategories, 1},
      {{{"q", "a b"}, {"c", "music"}, {"page", "3"}}, 200, "a b", 0, 3},
      {{{"c", "other"}}, 200, "", 5, 1},
      {{{"c", ""}}, 200, "", kAllCategories, 1},
      {{{"c", "all"}}, 200, "", kAllCategories, 1},
      {{{"q", std::string(200, 'x')}}, 200, std::string(200, 'x'), kAllCategories, 1},
      {{{"q", std::string(201, 'x')}}, 414, "", 0, 0},
      {{{"q", "a"}, {"q", "b"}}, 400, "", 0, 0},
      {{{"x", "1"}}, 400, "", 0, 0},
      {{{"c", "Music"}}, 400, "", 0, 0},
      {{{"page", "0"}}, 400, "", 0, 0},
      {{{"page", "-1"}}, 400, "", 0, 0},
      {{{"page", "1000001"}}, 400, "", 0, 0},
      {{{"page", "99999999999"}}, 400, "", 0, 0},
      {{{"page", "1000000"}}, 200, "", kAllCategories, 1000000},
      {{{"q", std::string("a\0b", 3)}}, 400, "", 0, 0},
  };
  for (const Case& c : cases) {
    const QueryCheck check = CheckQuery(c.params);
    EXPECT_EQ(check.status, c.status) << (c.params.empty() ? "" : c.params[0].first);
    EXPECT_EQ(check.ok, c.status == 200);
    // A refused query has no meaningful fields, so the text, category and page written in the 400
    // and 414 rows are placeholders that are not compared.
    if (!check.ok) continue;
    EXPECT_EQ(check.query.text, c.text);
    EXPECT_EQ(check.query.category, c.category);
    EXPECT_EQ(check.query.page, c.page);
  }
}

// ParseQueryString splits before it decodes: the %26 in "rock+%26+roll" becomes part of the value,
// while a bare ampersand separates parameters. Likewise a plus means a blank, but %2B gives a real
// plus.
TEST(WebQuery, DecodesTheQueryAsAFormSendsIt) {
  struct Case {
    std::string target;
    bool ok;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // An empty piece between two ampersands is skipped, and a name without an equals sign gets an
  // empty value. Decoding yields raw bytes, so %e9 stays the single byte E9 here. A percent sign
  // without two hex digits after it fails the whole query.
  const Case cases[] = {
      {"/search", true, {}},
      {"/search?", true, {}},
      {"/search?q=rock+%26+roll&c=music", true, {{"q", "rock & roll"}, {"c", "music"}}},
      {"/search?q=a%2Bb&&page=2", true, {{"q", "a+b"}, {"page", "2"}}},
      {"/search?q", true, {{"q", ""}}},
      {"/search?q=caf%C3%A9%e9", true, {{"q", "caf\xC3\xA9\xE9"}}},
      {"/search?q=%4", false, {}},
      {"/search?q=%zz", false, {}},
      {"/search?q=a%", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> params;
    EXPECT_EQ(ParseQueryString(c.target, params), c.ok) << c.target;
    // After a failure the contents of params are left open, so callers must look at the return
    // value first.
    if (c.ok) {
      EXPECT_EQ(params, c.params) << c.target;
    }
  }
}

// SplitTemplate cuts at the first marker and drops it; a second marker stays in the rest as
// ordinary text. Without a marker it cuts before the closing body tag, in upper or lower case, and
// without that tag the whole page goes in front and nothing follows.
TEST(WebPage, ResultsGoAtTheMarkerOrBeforeTheBody) {
  struct Case {
    std::string page, before, after;
  };
  const Case cases[] = {
      {"<html><body><h1>T</h1><!-- results --><p>end</p></body></html>", "<html><body><h1>T</h1>",
       "<p>end</p></body></html>"},
      {"<html><BODY>x</BODY></html>", "<html><BODY>x", "</BODY></html>"},
      {"just text", "just text", ""},
      {"a<!-- results -->b<!-- results -->c", "a", "b<!-- results -->c"},
  };
  for (const Case& c : cases) {
    const PageTemplate page = SplitTemplate(c.page);
    EXPECT_EQ(page.before, c.before);
    EXPECT_EQ(page.after, c.after);
    EXPECT_FALSE(page.builtIn);
  }
  const PageTemplate missing = LoadTemplate("/nonexistent/SearchTemplate.html");
  EXPECT_TRUE(missing.builtIn);
  EXPECT_NE(missing.before.find("<h1>MoravelSearch</h1>"), std::string::npos);
  // A named pipe under the name is not waited on: the built-in page, and a line naming it.
  mvtest::TempDataDir dir;
  const std::string pipe = dir.File("data/SearchTemplate.html");
  // mkfifo fails when the name exists, so whatever the data directory holds under it has to go
  // first.
  std::remove(pipe.c_str());
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The capture has to start before LoadTemplate, which writes its line while loading. Opening a
  // pipe for reading normally blocks until a writer comes, so a loader that merely opened the path
  // would hang this test instead of failing it.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadTemplate(pipe).builtIn);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(pipe + " cannot be read (not a regular file)"), std::string::npos);
}

// Units step by 1024: 1023 is still bytes and 1536 / 1024 gives 1.5 KB. The largest 32-bit size,
// 4294967295, is just under 4 GB and rounds up to 4.0.
TEST(WebPage, SizesReadAsBytesAndUnits) {
  EXPECT_EQ(FormatSize(0), "0 bytes");
  EXPECT_EQ(FormatSize(1), "1 byte");
  EXPECT_EQ(FormatSize(1023), "1023 bytes");
  EXPECT_EQ(FormatSize(1536), "1.5 KB");
  EXPECT_EQ(FormatSize(5u << 20), "5.0 MB");
  EXPECT_EQ(FormatSize(0xFFFFFFFFu), "4.0 GB");
}

// Hits of a given list; a query "slow" blocks until released.
class ListSource : public WebSearchSource {
 public:
  SearchStatus Status() override { return status.load(); }
  // The hits come back whatever the query says: this source pages but does not match. Tests can
  // therefore ask for any word and still get their prepared list.
  SearchStatus Search(const WebQuery& query, uint64_t offset, uint32_t limit, WebResults& out) override {
    if (query.text == "slow") {
      std::unique_lock lock(mutex);
      slowStarted = true;
      changed.notify_all();
      // Waiting gives up the mutex, so other searches can pass through while this one hangs. The
      // 20 seconds let the server thread come free even if a test ends early and never sets
      // released.
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    // The status is read again after the possible wait. The lock of the slow branch has ended with
    // its block by now; std::mutex is not recursive, so taking it again while still held would
    // deadlock.
    if (status.load() != SearchStatus::kOk) return status.load();
    std::lock_guard lock(mutex);
    lastQuery = query;
    out.total = hits.size();
    // An offset past the end adds no hits but leaves the total intact, which the paging beyond the
    // last page relies on. With 120 hits, offset 100 and limit 50, the loop stops at 119 and gives
    // 20.
    for (uint64_t n = offset; n < hits.size() && n < offset + limit; ++n) out.hits.push_back(hits[n]);
    return SearchStatus::kOk;
  }
  // The call is logged even when it reports that no slot was free, so tests can count attempts. An
  // entry reads text|category|page, for example song|0|1.
  bool RecordSearch(const std::string& origin, const WebQuery& query) override {
    std::lock_guard lock(mutex);
    recorded.emplace_back(origin, query.text + "|" + std::to_string(query.category) + "|" + std::to_string(query.page));
    return slotsFree;
  }

  // Atomic because a test changes it while server threads read it, without taking the mutex.
  std::atomic<SearchStatus> status{SearchStatus::kOk};
  // Server threads take this for the fields below. Tests fill hits before StartServer, and read
  // lastQuery and recorded after the response has arrived.
  std::mutex mutex;
  std::condition_variable changed;
  bool slowStarted = false, released = false;
  bool slotsFree = true;
  std::vector<WebHit> hits;
  WebQuery lastQuery;
  std::vector<std::pair<std::string, std::string>> recorded;
};

WebHit Hit(std::string name, std::string directory, bool ftp = false) {
  WebHit hit;
  // The path has to be built before the next line moves name away. The directory must end in its
  // separator, as nothing is put between the two.
  hit.path = (ftp ? "ftp://127.0.0.2" : "") + directory + name;
  hit.name = std::move(name);
  hit.ftp = ftp;
  hit.size = 1500;
  hit.machine = ftp ? "SITE" : "ROADPC";
  hit.address = ftp ? "127.0.0.2" : "127.0.0.1";
  hit.online = true;
  hit.nameAt = hit.path.size() - hit.name.size();
  return hit;
}

class WebServerTest : public ::testing::Test {
 protected:
  // Port, thread count and template path are overwritten here whatever the caller passes; the
  // deadline and connection limits of the options go through. A template must be in place before
  // this call if the first page is to show it.
  void StartServer(ServerOptions options = {}) {
    // Port 0 lets the system pick a free one, so tests running side by side do not collide. The
    // real number comes from Port() after Bind.
    options.port = 0;
    options.threads = 4;
    options.templatePath = dir.File("data/SearchTemplate.html");
    server = std::make_unique<WebServer>(source, options);
    // Binding happens on the test's thread, before Run starts, so Port() is settled when this
    // function returns. If it fails, the ASSERT leaves this function only and runner stays
    // unstarted, which TearDown allows for.
    ASSERT_TRUE(server->Bind());
    runner = std::thread([this] { server->Run(); });
  }
  // Stop has to come before join, because Run returns only once it is told to stop. Destroying a
  // thread that is still joinable would end the whole test program, and TearDown also runs after a
  // failed ASSERT.
  void TearDown() override {
    if (server) server->Stop();
    if (runner.joinable()) runner.join();
  }
  // A new client, and so a new connection, for each call. Get can therefore run on several threads
  // at once without sharing a connection.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server->Port());
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    client.set_url_encode(false);  // the target is sent as written, as a browser sends its form
    return client;
  }
  httplib::Result Get(const std::string& target) { return Client().Get(target); }

  mvtest::TempDataDir dir;
  // Declared before server, so it is destroyed after it: the server calls into this object until
  // it is gone.
  ListSource source;
  std::unique_ptr<WebServer> server;
  std::thread runner;
};

TEST_F(WebServerTest, TemplateMarkerGetsTheFormAndTheResults) {
  dir.Write("data/SearchTemplate.html", "<html><body><h1>LAN search</h1><!-- results --><p>footer</p></body></html>");
  source.hits = {Hit("song.mp3", "\\\\ROADPC\\pub\\")};
  StartServer();
  auto home = Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home->body.find("<h1>LAN search</h1><style>"), std::string::npos) << home->body;
  EXPECT_NE(home->body.find("</form>\n<p>footer</p>"), std::string::npos) << home->body;
  EXPECT_EQ(home->body.find("<!-- results -->"), std::string::npos);
  EXPECT_EQ(home->body.find("files found"), std::string::npos) << "no search without a query";
  EXPECT_TRUE(source.recorded.empty());
  // The value decodes to a blank, a tab and a blank. It is a valid query but holds no word, so it
  // gets the empty form as the home page does, and is not recorded.
  auto blanks = Get("/search?q=+%09+");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->status, 200);
  EXPECT_EQ(blanks->body.find("files found"), std::string::npos) << "blanks are no words";
  EXPECT_TRUE(source.recorded.empty());

  auto page = Get("/search?q=song&c=music");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<p class=\"mv-count\">1 file found in "), std::string::npos) << page->body;
  // The mark sits in the link's text only; the address in href stays free of markup.
  EXPECT_NE(page->body.find("<a class=\"mv-name\" href=\"smb://ROADPC/pub/song.mp3\"><mark>song</mark>.mp3</a>"),
            std::string::npos);
  EXPECT_NE(page->body.find(">smb://ROADPC/pub/song.mp3</a>"), std::string::npos) << "the link as a person reads it";
  EXPECT_NE(page->body.find("data-copy=\"\\\\ROADPC\\pub\\\">Copy</button>"), std::string::npos) << "the folder to copy";
  // The folder link drops the words, keeps the category and passes the encoded share path as "in".
  // Its ampersands are written as entities because the link stands inside an HTML attribute.
  EXPECT_NE(page->body.find("class=\"mv-folder\" href=\"/search?q=&amp;c=music&amp;in=%5C%5CROADPC%5Cpub%5C\""), std::string::npos)
      << "the folder searches within it";
  EXPECT_EQ(page->body.find("file://"), std::string::npos);
  EXPECT_NE(page->body.find("<option value=\"music\" selected>"), std::string::npos);
  EXPECT_NE(page->body.find("value=\"song\""), std::string::npos) << "the form keeps the query";
  EXPECT_EQ(source.lastQuery.category, 0);
  ASSERT_EQ(source.recorded.size(), 1u);
  EXPECT_EQ(source.recorded[0].first, "127.0.0.1");
  EXPECT_EQ(source.recorded[0].second, "song|0|1");
}

TEST_F(WebServerTest, TemplateWithoutMarkerOrFileAtAll) {
  dir.Write("data/SearchTemplate.html", "<html><body><p>top</p></body></html>");
  StartServer();
  auto page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<p>top</p><style>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("</form>\n</body></html>"), std::string::npos) << page->body;

  // The template goes away while the server runs. The next look at the file must fall back to the
  // built-in page, not keep the copy read earlier.
  dir.Remove("data/SearchTemplate.html");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the file is looked at once a second
  page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>MoravelSearch</h1>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<form"), std::string::npos);
}

TEST_F(WebServerTest, NamesAndPathsAreShownAsText) {
  // Markup sits in each text a page can take from the databases here: file name, folder, and below
  // the exception name. The query carries some as well.
  source.hits = {Hit("<script>alert(1)</script>.txt", "\\\\ROADPC\\pub\\<b>\"x\"\\"),
                 Hit("a&b c.zip", "/pub/\"q\"/", true)};
  source.hits[0].exceptionName = "<i>Lab</i>";
  source.hits[1].online = false;
  StartServer();
  auto page = Get("/search?q=%3Cscript%3E");
  ASSERT_TRUE(page);
  // These three look for raw tags in the whole page, so they also require that the page's own
  // markup uses no b or i element.
  EXPECT_EQ(page->body.find("<script>alert"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("<b>"), std::string::npos);
  EXPECT_EQ(page->body.find("<i>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;.txt"), std::string::npos);
  // The name contains a slash of its own, in the closing script tag. It is encoded as %2F because
  // the name is one component, so it cannot pass for another folder level; the folder's
  // backslashes do become slashes.
  EXPECT_NE(page->body.find("href=\"smb://ROADPC/pub/%3Cb%3E%22x%22/%3Cscript%3Ealert%281%29%3C%2Fscript%3E.txt\""),
            std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("(&lt;i&gt;Lab&lt;/i&gt;)"), std::string::npos);
  EXPECT_NE(page->body.find("href=\"ftp://127.0.0.2/pub/%22q%22/a%26b%20c.zip\""), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<span class=\"mv-offline\">offline</span>"), std::string::npos);
  EXPECT_NE(page->body.find("value=\"&lt;script&gt;\""), std::string::npos) << "the query itself is escaped";

  auto api = Get("/api/search?q=x");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(api->body.find("\"name\":\"\\u003cscript>alert(1)\\u003c/script>.txt\""), std::string::npos) << api->body;
  EXPECT_NE(api->body.find("\"exceptionName\":\"\\u003ci>Lab\\u003c/i>\""), std::string::npos);
  EXPECT_NE(api->body.find("\"online\":false,\"ftp\":true"), std::string::npos);
  EXPECT_NE(api->body.find("\"total\":2"), std::string::npos);
}

TEST_F(WebServerTest, RefusesWhatIsNotASearch) {
  StartServer();
  struct Case {
    std::string target;
    int status;
  };
  // The length limit is met from both sides again, this time through HTTP. The API refuses a
  // request without a query, where the page would show its form. The paths with dots reach the
  // server unchanged, as the client does not rewrite targets.
  const Case cases[] = {
      {"/search?q=" + std::string(201, 'a'), 414},
      {"/search?q=" + std::string(200, 'a'), 200},
      {"/search?q=a&x=1", 400},
      {"/search?q=a&q=b", 400},
      {"/search?q=a&c=nothing", 400},
      {"/search?q=a&page=zero", 400},
      {"/search?q=%zz", 400},
      {"/api/search?q=a&debug=1", 400},
      {"/api/search", 400},
      {"/data/SearchTemplate.html", 404},
      {"/../../etc/passwd", 404},
      {"/search/../data/SearchTemplate.html", 404},
      {"/favicon.ico", 404},
  };
  for (const Case& c : cases) {
    auto res = Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    if (c.status != 200) {
      // An error page must not repeat the requested path or the template's name; two of the
      // targets contain that name.
      EXPECT_EQ(res->body.find("SearchTemplate"), std::string::npos);
    }
  }
  httplib::Client client = Client();
  auto post = client.Post("/search", "q=a", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  const std::function<httplib::Result()> others[] = {
      [&] { return client.Put("/", "x", "text/plain"); }, [&] { return client.Delete("/"); },
      [&] { return client.Options("/"); }};
  for (const auto& request : others) {
    auto res = request();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
  }
  // Of all the requests above, just the one with 200 letters gets as far as a search. Refused
  // parameters, unknown paths and other methods leave no record.
  EXPECT_TRUE(source.recorded.size() == 1u) << "only the one served search is recorded";
}

TEST_F(WebServerTest, DisabledSearchingAnswers503) {
  source.hits = {Hit("song.mp3", "\\\\ROADPC\\pub\\")};
  source.status = SearchStatus::kDisabled;
  StartServer();
  // The home page answers 503 too, although it searches nothing, and still shows the form so the
  // visitor can try again.
  for (const std::string target : {"/", "/search?q=song"}) {
    auto res = Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << target;
    EXPECT_NE(res->body.find("databases are being rebuilt"), std::string::npos);
    EXPECT_NE(res->body.find("<form"), std::string::npos);
    EXPECT_EQ(res->body.find("song.mp3"), std::string::npos);
    EXPECT_EQ(res->get_header_value("Retry-After"), "60");
  }
  auto api = Get("/api/search?q=song");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_NE(api->body.find("\"status\":503"), std::string::npos);
  EXPECT_TRUE(source.recorded.empty());

  // The same server goes on without a restart: the status is asked for anew on a request, so
  // searching comes back as soon as the source says so.
  source.status = SearchStatus::kOk;
  source.slotsFree = false;  // every search monitor slot busy: served all the same
  auto again = Get("/search?q=song");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_NE(again->body.find("song.mp3"), std::string::npos);
  // The earlier refused searches added nothing, and this one counts even though RecordSearch
  // returned false.
  EXPECT_EQ(source.recorded.size(), 1u);
}

TEST_F(WebServerTest, FiftyHitsAPageWithLinksToTheOthers) {
  // 120 hits make pages of 50, 50 and 20. Names count from 0, so page 1 ends with f49 and page 3
  // runs from f100 to f119.
  for (int n = 0; n < 120; ++n) source.hits.push_back(Hit("f" + std::to_string(n) + ".txt", "\\\\PC\\s\\"));
  StartServer();
  auto first = Get("/search?q=f&c=doc");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("120 files found"), std::string::npos);
  EXPECT_NE(first->body.find("<mark>f</mark>0.txt<"), std::string::npos);
  EXPECT_NE(first->body.find("<mark>f</mark>49.txt<"), std::string::npos);
  EXPECT_EQ(first->body.find("<mark>f</mark>50.txt<"), std::string::npos);
  EXPECT_NE(first->body.find("<strong>1</strong>"), std::string::npos);
  EXPECT_NE(first->body.find("href=\"/search?q=f&amp;c=doc&amp;page=3\">3</a>"), std::string::npos) << first->body;
  EXPECT_EQ(first->body.find("page=4"), std::string::npos);
  EXPECT_EQ(first->body.find("class=\"mv-prev\""), std::string::npos);

  auto last = Get("/search?q=f&c=doc&page=3");
  ASSERT_TRUE(last);
  // The list number continues over the pages: (3 - 1) * 50 + 1 = 101.
  EXPECT_NE(last->body.find("<ol class=\"mv-hits\" start=\"101\">"), std::string::npos);
  EXPECT_NE(last->body.find("<mark>f</mark>100.txt<"), std::string::npos);
  EXPECT_NE(last->body.find("<mark>f</mark>119.txt<"), std::string::npos);
  EXPECT_EQ(last->body.find("<mark>f</mark>99.txt<"), std::string::npos);
  EXPECT_NE(last->body.find("class=\"mv-prev\" rel=\"prev\" href=\"/search?q=f&amp;c=doc&amp;page=2\""),
            std::string::npos);
  EXPECT_EQ(last->body.find("class=\"mv-next\""), std::string::npos);
  EXPECT_NE(last->body.find("page 3 of 3"), std::string::npos);
  EXPECT_EQ(source.recorded.back().second, "f|4|3");
  // Past the last page: the way back leads to the last page, and there is no next one.
  auto past = Get("/search?q=f&c=doc&page=99");
  ASSERT_TRUE(past);
  EXPECT_NE(past->body.find("class=\"mv-prev\" rel=\"prev\" href=\"/search?q=f&amp;c=doc&amp;page=3\""),
            std::string::npos) << past->body;
  // Page 99 minus one would be 98, which is just as empty; the link back is held to the last real
  // page.
  EXPECT_EQ(past->body.find("page=98"), std::string::npos);
  EXPECT_EQ(past->body.find("class=\"mv-next\""), std::string::npos);
  EXPECT_NE(past->body.find("href=\"/search?q=f&amp;c=doc&amp;page=2\">2</a>"), std::string::npos);

  // Page 9 starts at offset 400, past the 120 hits. The API still gives the true total and page
  // count, so a caller can find its way back.
  auto beyond = Get("/api/search?q=f&page=9");
  ASSERT_TRUE(beyond);
  EXPECT_NE(beyond->body.find("\"total\":120,\"pages\":3,\"hits\":[]"), std::string::npos) << beyond->body;
}

TEST_F(WebServerTest, ARequestNeverWaitsForAnother) {
  source.hits = {Hit("song.mp3", "\\\\ROADPC\\pub\\")};
  StartServer();
  auto slow = std::async(std::launch::async, [&] { return Get("/search?q=slow"); });
  {
    // The timing below means something only once the slow search really occupies a server thread,
    // so the test waits for its signal first. The predicate covers a signal sent before the wait
    // began.
    std::unique_lock lock(source.mutex);
    ASSERT_TRUE(source.changed.wait_for(lock, std::chrono::seconds(10), [&] { return source.slowStarted; }));
  }
  // A client that connects and sends nothing holds one thread until its read time limit.
  const int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server->Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const auto started = std::chrono::steady_clock::now();
  // Two of the four threads are taken, by the slow search and by the silent connection. Five
  // searches in a row must get through on the others.
  for (int n = 0; n < 5; ++n) {
    auto fast = Get("/search?q=song");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  {
    // Set under the mutex, so the change cannot fall between the waiting search's check and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(source.mutex);
    source.released = true;
  }
  source.changed.notify_all();
  auto res = slow.get();
  close(idle);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(WebServerTest, HeadIsAnsweredAsGetWithoutBody) {
  source.hits = {Hit("song.mp3", "\\\\ROADPC\\pub\\")};
  StartServer();
  httplib::Client client = Client();
  for (const std::string target : {"/", "/search?q=song", "/api/search?q=song", "/nothing"}) {
    auto get = client.Get(target);
    auto head = client.Head(target);
    ASSERT_TRUE(get && head) << target;
    EXPECT_EQ(head->status, get->status) << target;
    EXPECT_EQ(head->get_header_value("Content-Type"), get->get_header_value("Content-Type")) << target;
    // The length has to be that of the body a GET would bring, although none is sent. The unknown
    // path is in the list because error answers follow the same rule.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size())) << target;
    EXPECT_TRUE(head->body.empty()) << target;
  }
}

// A TCP connection to the server from the given loopback source address (127.x.y.z), or -1.
int ConnectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // Without a receive limit, recv in ClosedAfter would block for good on a connection the server
  // keeps open. With it, recv returns EAGAIN after 5 seconds.
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// How long until the server closes the connection (reading and dropping what it sends); the
// limit when it does not.
std::chrono::milliseconds ClosedAfter(int fd, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  char buffer[4096];
  // The limit is looked at between reads, so a connection that stays open can make this return
  // later than the limit. Callers therefore compare with a bound below the limit, which a
  // connection left open cannot meet.
  while (std::chrono::steady_clock::now() - start < limit) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed in order, and an error such as a reset counts as closed too. A
    // timeout or an interrupted call just means trying again.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(WebServerTest, ASlowClientHasOneDeadlineForItsWholeRequest) {
  source.hits = {Hit("song.mp3", "\\\\ROADPC\\pub\\")};
  ServerOptions options;
  options.requestDeadlineMs = 1000;
  StartServer(options);
  const int idle = ConnectFrom("127.0.0.1", server->Port());
  const int slow = ConnectFrom("127.0.0.1", server->Port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // One byte every 200 ms: every single wait is short, the whole request is not.
  const auto start = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    // 86 bytes at 200 ms each would take about 17 seconds, far past the deadline of 1 second. The
    // blank line that ends the headers is missing, so the request would not be complete even then.
    const std::string request = "GET /search?q=song HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
    for (char c : request) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error that ends the loop;
      // otherwise SIGPIPE would end the test program.
      if (send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_LT(ClosedAfter(idle, std::chrono::milliseconds(4000)), std::chrono::milliseconds(3000));
  EXPECT_LT(ClosedAfter(slow, std::chrono::milliseconds(4000)) +
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
            std::chrono::milliseconds(8000));
  // The thread still uses the descriptor, so it has to finish before the close. A number closed
  // earlier could be given to another connection and receive the remaining bytes.
  trickle.join();
  close(idle);
  close(slow);
  auto res = Get("/search?q=song");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(WebServerTest, ConnectionsPerAddressAreCappedAndIdleOnesGoFirstWhenBusy) {
  source.hits = {Hit("song.mp3", "\\\\ROADPC\\pub\\")};
  ServerOptions options;
  // Long on purpose: the closings measured below take a few seconds at most, so they can come only
  // from the address cap or the busy mark, not from this deadline.
  options.requestDeadlineMs = 20000;
  options.connectionsPerAddress = 3;
  options.connections = 16;  // busy from 12 on
  StartServer(options);
  // Past its cap an address's connections are closed at once (whichever the server took last),
  // the others' are served.
  std::vector<int> same;
  for (int n = 0; n < 4; ++n) same.push_back(ConnectFrom("127.0.7.1", server->Port()));
  std::vector<int> held;
  int closed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (closed == 0 && std::chrono::steady_clock::now() < until) {
    // The pass goes on after a closing is found, so a second connection closed in the same pass
    // raises the count to 2 and fails the check below.
    for (int& fd : same) {
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLIN, 0};
      char byte;
      // Readable with zero bytes to read means the peer has closed. MSG_DONTWAIT keeps recv from
      // blocking on a connection that is merely idle.
      if (poll(&p, 1, 20) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
        close(fd);
        fd = -1;
        ++closed;
      }
    }
  }
  EXPECT_EQ(closed, 1);
  for (const int fd : same)
    if (fd >= 0) held.push_back(fd);
  auto res = Get("/search?q=song");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Idle connections up to the busy mark are closed long before their deadline; a search is still
  // answered.
  for (const char* address : {"127.0.7.2", "127.0.7.3", "127.0.7.4"})
    for (int n = 0; n < 3; ++n) held.push_back(ConnectFrom(address, server->Port()));
  for (const int fd : held) {
    ASSERT_GE(fd, 0);
    EXPECT_LT(ClosedAfter(fd, std::chrono::milliseconds(5000)), std::chrono::milliseconds(4000));
    close(fd);
  }
  res = Get("/search?q=song");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(WebServerProgram, ServesUntilTerminated) {
  mvtest::TempDataDir dir;
  const std::string program = std::string(MV_TOOLS_DIR) + "/mvsearchd/mvsearchd";
  // Bad arguments must end the program with status 1 before it starts serving, since RunCommand
  // waits for its exit status. 65536 is one more than the highest port number.
  EXPECT_EQ(mvtest::RunCommand({program, "--help"}), 0);
  EXPECT_EQ(mvtest::RunCommand({program, "--listen", "localhost:8035"}), 1) << "no name look-ups";
  EXPECT_EQ(mvtest::RunCommand({program, "--listen", "127.0.0.1:65536"}), 1);
  EXPECT_EQ(mvtest::RunCommand({program, "--threads", "0"}), 1);
  EXPECT_EQ(mvtest::RunCommand({program, "extra"}), 1);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "-d", dir.Path().c_str(), nullptr);
    // Reached only if execl fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers, and the child does not go on as a second test program.
    _exit(127);
  }
  // The parent must give up its copy of the write end. Otherwise the read loop would not see the
  // end of the pipe if the child died before printing its line.
  close(out[1]);
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos && read(out[0], &ch, 1) == 1) line += ch;
  close(out[0]);
  const size_t at = line.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const int port = std::atoi(line.c_str() + at + 17);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503) << "no console publishes the databases";
  EXPECT_NE(page->body.find("not available"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<html><body>search<style>"), std::string::npos) << "the data directory's template";
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by the signal itself, so this demands that the program
  // catches SIGTERM and ends on its own with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
