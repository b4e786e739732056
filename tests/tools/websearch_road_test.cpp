// The web search page against databases from a real crawl and maintenance run: a Samba share and
// an FTP site of a real FTP server are crawled by the index service, a maintenance run compiles
// them, and mvsearchd's server (on the search core) answers through HTTP on loopback; a headless
// Chromium types a query into the page's form. Runs in a network namespace of its own with a
// hosts file of its own, so that every connection and look-up stays inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "apps/mvservicehost.h"
#include "mvisolation.h"
#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "mvpyftpd.h"
#include "mvsamba.h"
#include "mvtestenv.h"
#include "netutils/mvshareindexer.h"
#include "tools/mvsearchd/mvwebcoresource.h"
#include "tools/mvsearchd/mvwebserver.h"

using namespace mvtest;

namespace {

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Runs argv with its output into outputPath; the exit status, or -1 when it did not end within
// timeoutMs (it is then killed by its PID).
int RunWithTimeLimit(const std::vector<std::string>& argv, const std::string& outputPath, int timeoutMs) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    setpgid(0, 0);  // the browser and its driver go with the script
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WebSearchRoadTest : public ::testing::Test {
 protected:
  void RunOneCycle(int id, int panel) {
    const size_t before = Count(panels.Panel(panel).Text(), "Completed Cycle");
    host.StartService(id);
    ASSERT_TRUE(WaitUntil([&] { return Count(panels.Panel(panel).Text(), "Completed Cycle") > before; }, 60000))
        << panels.Panel(panel).Text();
    host.StopService(id);
    ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(id); }, 30000));
  }
  void RunMaintenance() {
    host.StartService(SID_MAINT);
    ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 60000));
    ASSERT_EQ(host.GetControlBlock()->SearchingEnabled, 1) << panels.Panel(0).Text();
  }
  httplib::Result Get(const std::string& target) {
    httplib::Client client("127.0.0.1", server->Port());
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    client.set_url_encode(false);  // the target is sent as written, as a browser sends its form
    return client.Get(target);
  }

  ScopedProbeLimits limits{MvProbeLimits{2, 500, 2, 300}};
  TempDataDir dir;
  RecordingPanelHost panels;
  MvServiceHost host;
  mvweb::CoreSource source;
  std::unique_ptr<mvweb::WebServer> server;
  std::thread serving;
};

TEST_F(WebSearchRoadTest, PageServesTheCrawledFiles) {
  if (!InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    TestNetns ns;
    ASSERT_TRUE(ns.Ok());
    RunCurrentTestIsolated({"127.0.0.1 localhost\n127.0.0.2 ftp.web.lan\n", ns.Name()});
    return;
  }
  UseSambaClientHome();

  SambaServer smb;
  const std::string pub = smb.AddShare("pub");
  std::map<std::string, std::string> shareFiles = {
      {"song.mp3", std::string(1500, 'm')}, {"music/live/set.m3u", "list"}, {"docs/readme.txt", "read me"},
      {"setup.exe", "MZ"},                  {"Rock & Roll's.mp3", "rr"},   {"pics/cat.jpg", std::string(70, 'j')}};
  for (int n = 0; n < 60; ++n) shareFiles["many/pagefile-" + std::to_string(100 + n) + ".txt"] = "p";
  shareFiles["Musik/\xE6\x9D\xB1\xE4\xBA\xAC \xC3\x84rger.mp3"] = "tokyo";  // 東京 Ärger.mp3
  const auto writeShareFile = [&](const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(pub + "/" + path).parent_path());
    std::ofstream(pub + "/" + path, std::ios::binary) << bytes;
    chmod((pub + "/" + path).c_str(), 0644);
  };
  for (const auto& [path, bytes] : shareFiles) writeShareFile(path, bytes);
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();
  ShareIndexSettings().smbTimeoutMs = 20000;  // a loaded machine answers slowly

  PyFtpServer ftp;
  ftp.WriteFile("pub/setlist.zip", "zipzip");
  ftp.WriteFile("<img src=x onerror=alert(1)>/Tom & Jerry's \"Theme\".mp3", "theme");
  ftp.WriteFile("pub/<b>&amp;/markup.txt", "markup");  // a name cannot hold '<' or '>', a folder can
  ASSERT_TRUE(ftp.Start());

  // The share's machine is online by the map; the FTP site is not, and has an exception name.
  MachineMapRecord pc = MakeMachine("127.0.0.1", "WEBPC", 1, 0);
  pc.Online = 1;
  dir.WriteMachineMap({pc, MakeMachine("127.0.0.2", "WEBFTP", 2, 1)});
  dir.Write("data/FtpSites.txt", "1\n127.0.0.2\nanonymous\nweb@\n127.0.0.1\n" + std::to_string(ftp.Port()) + "\n");
  dir.Write("data/MachineException.txt", "1\n127.0.0.2\nLab FTP & <Co>\n");
  dir.Write("moravel.ini", "[Moravel]\nIndexRefresh=1\nIndexExpire=86400\nNameExpire=86400\n");
  dir.Write("data/SearchTemplate.html",
            "<html><head><title>LAN search</title></head><body><h1>LAN search</h1>\n<!-- results -->\n"
            "<p>Served by mvsearchd</p></body></html>\n");

  host.SetPanelHost(&panels);
  host.Timings() = ShortTimings();
  host.Start();
  // Index cycles until done: a Samba server on a loaded machine now and then drops a share
  // enumeration, and the machine is due again a second later.
  const auto crawlUntil = [&](const std::function<bool()>& done) {
    for (int cycle = 0; cycle < 3 && !done(); ++cycle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      RunOneCycle(SID_INDEX, 3);
    }
  };
  crawlUntil([&] { return dir.Exists("temp/index/WEBPC.tmn") && dir.Exists("temp/index/WEBFTP.tmn"); });
  ASSERT_TRUE(dir.Exists("temp/index/WEBPC.tmn")) << panels.Panel(3).Text();
  ASSERT_TRUE(dir.Exists("temp/index/WEBFTP.tmn")) << panels.Panel(3).Text();
  RunMaintenance();

  mvweb::ServerOptions options;
  options.port = 0;
  options.threads = 8;
  options.templatePath = dir.File("data/SearchTemplate.html");
  server = std::make_unique<mvweb::WebServer>(source, options);
  ASSERT_TRUE(server->Bind());
  serving = std::thread([&] { server->Run(); });
  struct StopServer {
    mvweb::WebServer& server;
    std::thread& thread;
    ~StopServer() {
      server.Stop();
      if (thread.joinable()) thread.join();
    }
  } stopServer{*server, serving};

  // Hits in two categories, from the share and from the site, in the operator's template.
  auto set = Get("/search?q=SET");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_NE(set->body.find("<h1>LAN search</h1>\n<style>"), std::string::npos) << set->body;
  EXPECT_NE(set->body.find("<p>Served by mvsearchd</p>"), std::string::npos);
  EXPECT_NE(set->body.find("3 files found"), std::string::npos) << set->body;
  EXPECT_NE(set->body.find("<a class=\"mv-name\" href=\"smb://WEBPC/pub/music/live/set.m3u\"><mark>set</mark>.m3u</a>"),
            std::string::npos)
      << set->body;
  EXPECT_NE(set->body.find("data-copy=\"\\\\WEBPC\\pub\\music\\live\\\""), std::string::npos);
  EXPECT_NE(set->body.find("href=\"smb://WEBPC/pub/setup.exe\""), std::string::npos);
  // The FTP site as its list names it: its host and port.
  const std::string ftpServer = "ftp://127.0.0.1:" + std::to_string(ftp.Port());
  EXPECT_NE(set->body.find("href=\"" + ftpServer + "/pub/setlist.zip\""), std::string::npos) << set->body;
  EXPECT_NE(set->body.find("data-copy=\"" + ftpServer + "/pub/setlist.zip\""), std::string::npos);
  EXPECT_EQ(set->body.find("file://"), std::string::npos);
  auto api = Get("/api/search?q=set");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_NE(api->body.find("\"total\":3"), std::string::npos) << api->body;
  EXPECT_NE(api->body.find("\"name\":\"set.m3u\",\"size\":4,\"category\":\"music\",\"machine\":\"WEBPC\","
                           "\"address\":\"127.0.0.1\",\"exceptionName\":null,\"online\":true,\"ftp\":false,"
                           "\"path\":\"\\\\\\\\WEBPC\\\\pub\\\\music\\\\live\\\\set.m3u\""),
            std::string::npos)
      << api->body;
  EXPECT_NE(api->body.find("\"name\":\"setup.exe\",\"size\":2,\"category\":\"files\""), std::string::npos);
  // The offline FTP site with its exception name.
  EXPECT_NE(api->body.find("\"name\":\"setlist.zip\",\"size\":6,\"category\":\"files\",\"machine\":\"WEBFTP\","
                           "\"address\":\"127.0.0.2\",\"exceptionName\":\"Lab FTP & \\u003cCo>\",\"online\":false,"
                           "\"ftp\":true"),
            std::string::npos)
      << api->body;
  EXPECT_NE(set->body.find(">WEBFTP</a> <span class=\"mv-exception\">(Lab FTP &amp; "
                           "&lt;Co&gt;)</span> <span class=\"mv-offline\">offline</span>"),
            std::string::npos)
      << set->body;
  EXPECT_EQ(Count(set->body, "<span class=\"mv-offline\">"), 1u) << "the share's machine is online";

  // One category only; no hit.
  auto music = Get("/api/search?q=set&c=music");
  ASSERT_TRUE(music);
  EXPECT_NE(music->body.find("\"total\":1"), std::string::npos) << music->body;
  auto none = Get("/search?q=nothing+here");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_NE(none->body.find("No files found"), std::string::npos);
  EXPECT_EQ(none->body.find("<li class=\"mv-hit\">"), std::string::npos);

  // HTML in names and paths is shown as text and encoded in the links.
  auto theme = Get("/search?q=jerry");
  ASSERT_TRUE(theme);
  EXPECT_NE(theme->body.find(">Tom &amp; <mark>Jerry</mark>&#39;s &quot;Theme&quot;.mp3</a>"),
            std::string::npos)
      << theme->body;
  EXPECT_EQ(theme->body.find("<img"), std::string::npos) << theme->body;
  EXPECT_NE(theme->body.find("href=\"" + ftpServer + "/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E/"
                             "Tom%20%26%20Jerry%27s%20%22Theme%22.mp3\""),
            std::string::npos)
      << theme->body;
  // A folder with markup in its name, found by its folder: marked inside the escaped text.
  auto markup = Get("/search?q=%26amp");
  ASSERT_TRUE(markup);
  EXPECT_NE(markup->body.find("/pub/&lt;b&gt;<mark>&amp;amp</mark>;/</a>"), std::string::npos) << markup->body;
  auto rock = Get("/search?q=rock+%26+roll");
  ASSERT_TRUE(rock);
  EXPECT_NE(rock->body.find("<mark>Rock</mark> <mark>&amp;</mark> <mark>Roll</mark>&#39;s.mp3</a>"), std::string::npos)
      << rock->body;

  // Sixty hits: fifty on the first page, ten on the second.
  auto first = Get("/search?q=pagefile");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("60 files found"), std::string::npos);
  EXPECT_EQ(Count(first->body, "<li class=\"mv-hit\">"), 50u);
  EXPECT_NE(first->body.find("href=\"/search?q=pagefile&amp;page=2\""), std::string::npos);
  auto second = Get("/search?q=pagefile&page=2");
  ASSERT_TRUE(second);
  EXPECT_EQ(Count(second->body, "<li class=\"mv-hit\">"), 10u);
  for (int n = 100; n < 160; ++n) {
    const std::string name = "<mark>pagefile</mark>-" + std::to_string(n) + ".txt<";
    EXPECT_EQ(Count(first->body, name) + Count(second->body, name), 1u) << name << " is on one page only";
  }

  // Refused requests.
  auto tooLong = Get("/search?q=" + std::string(201, 'a'));
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->status, 414);
  httplib::Client client("127.0.0.1", server->Port());
  auto post = client.Post("/search", "q=set", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // The searches appear in the console's search monitor with the client's address.
  EXPECT_TRUE(panels.Panel(5).WaitForText("127.0.0.1: &0&q=SET\n", 10000)) << panels.Panel(5).Text();
  EXPECT_TRUE(panels.Panel(5).WaitForText("127.0.0.1: &0&q=set cat=music\n", 10000)) << panels.Panel(5).Text();
  EXPECT_TRUE(panels.Panel(5).WaitForText("127.0.0.1: &0&q=pagefile pag &g&[cont]\n", 10000)) << panels.Panel(5).Text();

  // With every slot the console looks at still in use, the search is served all the same.
  host.StopService(SID_SEARCH_MONITOR);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_SEARCH_MONITOR)->IsRunning(); }, 10000));
  for (uint32_t n = 0; n < 128; ++n) {
    SearchMonitorSlot* slot = host.GetSearchMonitorSlot(n);
    std::snprintf(slot->Request, sizeof slot->Request, "busy %u", n);
    slot->InUse = 1;
  }
  auto busy = Get("/search?q=setup");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  EXPECT_NE(busy->body.find("1 file found"), std::string::npos);
  for (uint32_t n = 0; n < 256; ++n) {
    const SearchMonitorSlot* slot = host.GetSearchMonitorSlot(n);
    if (n < 128) {
      EXPECT_EQ(std::string(slot->Request), "busy " + std::to_string(n));
    } else {
      EXPECT_EQ(slot->InUse, 0) << "slot " << n << " is never shown by the console";
    }
  }

  // A real browser at the page: the form, a folder word, the copy button, the smb:// link of a
  // UTF-8 name, markup in a name, sorting, paging and a phone's width.
  const std::string screenshot = dir.File("websearch.png");
  const std::string browserLog = dir.File("browser.log");
  const int browser = RunWithTimeLimit({"/usr/bin/python3", std::string(MV_SOURCE_DIR) + "/tests/tools/web/browser_search.py",
                                        "http://127.0.0.1:" + std::to_string(server->Port()) + "/", screenshot},
                                       browserLog, 180000);
  EXPECT_EQ(browser, 0) << ReadFile(browserLog);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
  if (const char* keep = std::getenv("MV_WEB_SCREENSHOT"); keep != nullptr && browser == 0)
    std::filesystem::copy_file(screenshot, keep, std::filesystem::copy_options::overwrite_existing);

  // Searching disabled: 503; a new crawl and maintenance run: the new file is found without a restart.
  host.GetControlBlock()->SearchingEnabled = 0;
  auto disabled = Get("/search?q=set");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->status, 503);
  EXPECT_NE(disabled->body.find("databases are being rebuilt"), std::string::npos);
  writeShareFile("fresh/brandnew.txt", "new!");
  crawlUntil([&] { return dir.Read("temp/index/WEBPC.tmn").find("brandnew.txt") != std::string::npos; });
  RunMaintenance();
  auto fresh = Get("/api/search?q=brandnew");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
  EXPECT_NE(fresh->body.find("\"total\":1"), std::string::npos) << fresh->body;
  EXPECT_NE(fresh->body.find("\\\\\\\\WEBPC\\\\pub\\\\fresh\\\\brandnew.txt"), std::string::npos) << fresh->body;

  // The console stops and starts again (a new slot file): the searches reach its new slots.
  host.Stop();
  auto stopped = Get("/search?q=brandnew");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 503);
  host.Start();
  ASSERT_EQ(host.GetControlBlock()->SearchingEnabled, 1);
  auto again = Get("/search?q=BRANDNEW");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_NE(again->body.find("1 file found"), std::string::npos);
  EXPECT_TRUE(panels.Panel(5).WaitForText("127.0.0.1: &0&q=BRANDNEW\n", 10000)) << panels.Panel(5).Text();
}

}  // namespace
