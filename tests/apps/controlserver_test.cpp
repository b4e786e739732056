// The control socket that mvctl talks to: the replies, the socket file's life, silent and foreign
// clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "apps/mvcontrolserver.h"
#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"
#include "mvisolation.h"
#include "mvtestenv.h"

namespace {

// The socket's name is relative, so it is looked up in the working directory. On failure the
// result is -1, and the test with another user reports errno.
int ConnectControl() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed structure and the size less one keep the path terminated.
  std::strncpy(address.sun_path, kControlSocketFile, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the other side closes. An error ends the loop like a normal end does, so a
// connection closed without an answer gives "".
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Sends a request on a client thread while the server serves it on this one.
std::string Ask(MvControlServer& server, MvServiceHost& host, const std::string& request) {
  std::string reply;
  // The client needs its own thread: it blocks until the reply has come, while ServeReady must run
  // on this one.
  std::thread client([&] {
    const int fd = ConnectControl();
    if (fd < 0) return;
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Closing the sending side marks the end of a request without a line break, and the reply can
    // still be read.
    shutdown(fd, SHUT_WR);
    reply = ReadToEnd(fd);
    close(fd);
  });
  pollfd p{server.Fd(), POLLIN, 0};
  // If the client can't connect, this gives up after five seconds and the reply stays empty.
  if (poll(&p, 1, 5000) == 1) server.ServeReady(host);
  // The client writes reply by reference, so it may be read only after the join.
  client.join();
  return reply;
}

// Members are destroyed in reverse order, so the host goes before the panels it points to and
// before its data directory.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short waits, set before any test calls Start, keep the start, stop and maintenance steps
    // quick.
    host.Timings().stopWaitMs = 10;
    host.Timings().monitorPollMs = 5;
    host.Timings().maintPollMs = 5;
    host.Timings().maintCompileWaitMs = 10;
    host.SetPanelHost(&panels);
  }
  mvtest::TempDataDir dir;
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
};

TEST_F(ControlServerTest, RepliesToEachRequest) {
  EXPECT_EQ(MvControlReply(host, "maintain"), "error: the console has not started\n");
  host.Start();
  const std::string status = MvControlReply(host, "status");
  // The first line tells success from "error: ..."; the text that mvctl prints comes after it.
  EXPECT_EQ(status.substr(0, 3), "ok\n");
  for (const char* line : {"searching: disabled\n", "ping service: stopped\n", "index service: stopped\n",
                           "ip map service: stopped\n", "maintenance: idle\n", "search monitor: running\n",
                           "machines in map: 1\n", "machines in search database: 0\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << " in\n" << status;
  }
  EXPECT_NE(status.find("data directory: " + dir.Path() + "\n"), std::string::npos);

  EXPECT_EQ(MvControlReply(host, "enable"), "ok\nsearching enabled\n");
  // The reply is just text, so the flag in the control block is checked too.
  EXPECT_EQ(host.GetControlBlock()->SearchingEnabled, 1);
  EXPECT_EQ(MvControlReply(host, "disable"), "ok\nsearching disabled\n");
  EXPECT_EQ(host.GetControlBlock()->SearchingEnabled, 0);
  // Requests must match exactly: a capital letter or an extra word is refused.
  for (const char* bad : {"", "Status", "status now", "shutdown"})
    EXPECT_EQ(MvControlReply(host, bad), "error: unknown request (status, status json, maintain, enable or disable)\n") << bad;

  EXPECT_EQ(MvControlReply(host, "maintain"), "ok\nmaintenance started\n");
  ASSERT_TRUE(panels.Panel(0).WaitForText("Maintenance completed successfully"));
  // The closing message can appear while the run is still marked as running, so both are waited
  // for.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !MvMaintenanceRunning(host); }));
  // Searching was disabled above; a finished maintenance run leaves it enabled.
  EXPECT_NE(MvControlReply(host, "status").find("searching: enabled\n"), std::string::npos);
  host.Stop();
  EXPECT_EQ(MvControlReply(host, "enable"), "error: the control block is not mapped\n");
}

TEST_F(ControlServerTest, ServesOverItsPrivateSocketAndRemovesIt) {
  host.Start();
  MvControlServer server;
  std::string error;
  ASSERT_TRUE(server.Open(&error)) << error;
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(lstat(kControlSocketFile, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Ask(server, host, "enable\n"), "ok\nsearching enabled\n");
  // A request may end with the connection instead of a line break, and with CR LF.
  EXPECT_EQ(Ask(server, host, "disable"), "ok\nsearching disabled\n");
  EXPECT_EQ(Ask(server, host, "enable\r\n"), "ok\nsearching enabled\n");
  EXPECT_EQ(Ask(server, host, std::string(kControlRequestMax + 10, 'x') + "\n"), "");  // too long: no answer

  // A second console cannot take the socket of one that answers.
  MvControlServer second;
  // Nothing serves the first console during this call, so a socket that accepts the connection has
  // to be enough to count as answering.
  EXPECT_FALSE(second.Open(&error));
  EXPECT_NE(error.find("another console answers"), std::string::npos) << error;
  server.Close();
  EXPECT_NE(lstat(kControlSocketFile, &st), 0);
}

TEST_F(ControlServerTest, ReplacesAStaleSocketButNoOtherFile) {
  {
    // A socket file left behind by a console that ended without removing it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kControlSocketFile, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor leaves the file that bind created, but connections to it are now
    // refused.
    close(fd);
  }
  MvControlServer server;
  std::string error;
  EXPECT_TRUE(server.Open(&error)) << error;
  server.Close();

  dir.Write(kControlSocketFile, "an operator's file");
  EXPECT_FALSE(server.Open(&error));
  EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
  // A refused Open must leave the file's content untouched.
  EXPECT_EQ(dir.Read(kControlSocketFile), "an operator's file");
}

TEST_F(ControlServerTest, ASilentClientHoldsTheConsoleUpOnlyBriefly) {
  host.Start();
  MvControlServer server;
  std::string error;
  ASSERT_TRUE(server.Open(&error)) << error;
  // The connection completes in the listen queue, so no second thread is needed to accept it.
  const int silent = ConnectControl();
  ASSERT_GE(silent, 0);
  const auto begin = std::chrono::steady_clock::now();
  // The client sends nothing and keeps its side open, so ServeReady has to give up by itself.
  server.ServeReady(host);
  const auto spent = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(spent, std::chrono::seconds(2));
  EXPECT_EQ(ReadToEnd(silent), "");  // closed without an answer
  close(silent);
  EXPECT_EQ(Ask(server, host, "disable\n"), "ok\nsearching disabled\n");
}

TEST_F(ControlServerTest, AnotherUserIsRefused) {
  MV_SKIP_UNLESS_ROOT();
  host.Start();
  MvControlServer server;
  std::string error;
  ASSERT_TRUE(server.Open(&error)) << error;
  // Even with the file opened to everyone, the console answers only its own user and root.
  ASSERT_EQ(chmod(kControlSocketFile, 0666), 0);
  // The other user must be able to pass through the directories; otherwise connect would fail and
  // the server's own check would not be reached.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.File("data").c_str(), 0755), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string reply = "setuid failed";
    // The group goes first, because after setuid the process may no longer change it.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      const int fd = ConnectControl();
      reply = fd < 0 ? std::string("connect failed: ") + std::strerror(errno) : "";
      if (fd >= 0) {
        (void)send(fd, "enable\n", 7, MSG_NOSIGNAL);
        reply = ReadToEnd(fd);
      }
    }
    // An empty answer gets a text of its own, so the parent's failure message shows what happened.
    if (reply.empty()) reply = "no reply";
    (void)write(pipeFds[1], reply.data(), reply.size());
    // _exit skips the cleanup inherited from the parent, such as the removal of its temporary
    // directory.
    _exit(0);
  }
  // While the parent holds a writing end, ReadToEnd on the pipe would not see the end.
  close(pipeFds[1]);
  pollfd p{server.Fd(), POLLIN, 0};
  if (poll(&p, 1, 5000) == 1) server.ServeReady(host);
  const std::string reply = ReadToEnd(pipeFds[0]);
  close(pipeFds[0]);
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  EXPECT_EQ(childStatus, 0);
  EXPECT_EQ(reply, "error: permission denied\n");
  // The refused "enable" must not have changed the flag.
  EXPECT_EQ(host.GetControlBlock()->SearchingEnabled, 0);
}

}  // namespace
