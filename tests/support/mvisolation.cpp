/*
 * Gives tests their own network and mount namespaces by running the ip and unshare tools as child
 * commands. RunCommand carries all of this, and its exit status decides whether a step worked.
 * RunCurrentTestIsolated starts the test's own executable again, filtered to the current test,
 * with an environment variable set that InIsolatedChild looks for, so that the same test body
 * takes its other branch there.
 */
#include "mvisolation.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace mvtest {
namespace {

constexpr const char* kChildMarker = "MV_TEST_ISOLATED_CHILD";

std::string TempFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes char* for historical reasons but does not change the strings.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler may interrupt the wait while the command still runs, so only other errors
    // end it.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestNetns::TestNetns() {
  static std::atomic<int> counter{0};
  // Namespace names are shared by the whole machine: the PID keeps parallel test processes apart
  // and the counter keeps objects of one process apart, as in "mvt1234n0" and "mvt1234n1".
  name_ = "mvt" + std::to_string(getpid()) + "n" + std::to_string(counter.fetch_add(1));
  // The last step runs "true" inside the namespace, because being able to create one does not
  // prove that it can be entered.
  ok_ = RunCommand({"ip", "netns", "add", name_}) == 0 &&
        RunCommand({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0 &&
        RunCommand({"ip", "netns", "exec", name_, "true"}) == 0;
}

TestNetns::~TestNetns() {
  // Done even when ok_ is false, since the namespace may have been added before a later step
  // failed.
  if (!name_.empty()) RunCommand({"ip", "netns", "del", name_});
}

bool TestNetns::Run(const std::string& command) const {
  return RunCommand({"ip", "netns", "exec", name_, "/bin/sh", "-c", command}) == 0;
}

bool ConnectNamespaces(const TestNetns& a, const std::string& addressA, const TestNetns& b,
                       const std::string& addressB) {
  // Both ends can be called mv0 because each lies in a different namespace.
  return RunCommand({"ip", "-n", a.Name(), "link", "add", "mv0", "type", "veth", "peer", "name", "mv0", "netns",
                     b.Name()}) == 0 &&
         RunCommand({"ip", "-n", a.Name(), "addr", "add", addressA + "/24", "dev", "mv0"}) == 0 &&
         RunCommand({"ip", "-n", b.Name(), "addr", "add", addressB + "/24", "dev", "mv0"}) == 0 &&
         RunCommand({"ip", "-n", a.Name(), "link", "set", "mv0", "up"}) == 0 &&
         RunCommand({"ip", "-n", b.Name(), "link", "set", "mv0", "up"}) == 0;
}

bool InIsolatedChild() { return std::getenv(kChildMarker) != nullptr; }

bool CanIsolate() {
  // Tried once per process by binding /etc/hosts onto itself in a private mount namespace, which
  // leaves the machine's own mounts unchanged.
  static const bool can =
      IsRoot() && RunCommand({"unshare", "--mount", "--propagation", "private", "mount", "--bind", "/etc/hosts",
                              "/etc/hosts"}) == 0;
  return can;
}

void RunCurrentTestIsolated(const IsolatedRun& run) {
  if (!CanIsolate()) GTEST_SKIP() << "cannot make a private mount namespace here";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::error_code ec;
  // Resolved here in the parent, because inside the shell /proc/self/exe would name another
  // program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << "cannot find the test executable";

  char pattern[] = "/tmp/mvisolated-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  chmod(pattern, 0755);  // the test may drop to an unprivileged user that still reads its hosts file
  const std::string hosts = TempFile(dir, "hosts", run.hosts);
  const std::string resolv = TempFile(dir, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  const std::string nsswitch = TempFile(dir, "nsswitch.conf", "hosts: files dns\n");

  // The bind mounts live only in the new mount namespace and vanish with the child.
  const char* script =
      "set -e\n"
      "mount --bind \"$1\" /etc/hosts\n"
      "if [ -e /etc/resolv.conf ]; then mount --bind \"$2\" /etc/resolv.conf; fi\n"
      "if [ -e /etc/nsswitch.conf ]; then mount --bind \"$3\" /etc/nsswitch.conf; fi\n"
      "if [ -n \"$6\" ]; then exec ip netns exec \"$6\" \"$4\" \"$5\"; fi\n"
      "exec \"$4\" \"$5\"\n";
  // RunCommand passes on environ, so the marker must be set before it. It is removed afterwards so
  // that later tests in this process still take the parent's branch.
  setenv(kChildMarker, "1", 1);
  // The "sh" after the script becomes $0, so hosts is $1, resolv $2, nsswitch $3, self $4, filter
  // $5 and run.netns $6. With an empty netns the script skips "ip netns exec" and starts the test
  // directly.
  const int status = RunCommand({"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
                                 "sh", hosts, resolv, nsswitch, self, filter, run.netns});
  unsetenv(kChildMarker);
  std::filesystem::remove_all(dir, ec);
  EXPECT_EQ(status, 0) << "the isolated run of " << filter << " failed (its output is above)";
}

}  // namespace mvtest
