#pragma once
// Isolation for tests that touch name look-ups or need a network of their own (root only).
//
// TestNetns: a network namespace the test creates (loopback up), deleted with the object.
// ConnectNamespaces: a veth pair between two of them, with a /24 address on each end.
// RunCurrentTestIsolated: runs the current test again in a child process with a private mount
// namespace whose /etc/hosts is the test's own, whose /etc/resolv.conf names only 127.0.0.1 and whose
// /etc/nsswitch.conf asks the hosts file first; optionally inside a TestNetns. Inside a TestNetns,
// look-ups never reach the machine's DNS server; without one, a name the hosts file lacks goes to
// 127.0.0.1 of the machine (maybe a caching server), so give a TestNetns whenever one may be missed.
// The child's verdict becomes the parent's.
//
//   TEST(Suite, Name) {
//     if (!mvtest::InIsolatedChild()) {
//       MV_SKIP_UNLESS_ROOT();
//       mvtest::TestNetns ns;                    // set up what the child needs, in the parent
//       mvtest::RunCurrentTestIsolated({"127.0.0.1 localhost\n", ns.Name()});
//       return;
//     }
//     ... the test itself, in the child ...
//   }
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace mvtest {

bool IsRoot();

class TestNetns {
 public:
  TestNetns();
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  // False when the namespace could not be made (not root, or a container that forbids it).
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  // Runs a shell command inside the namespace; true when it exits with 0.
  bool Run(const std::string& command) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Links a and b by a veth pair; addressA and addressB are dotted addresses of one /24.
bool ConnectNamespaces(const TestNetns& a, const std::string& addressA, const TestNetns& b,
                       const std::string& addressB);

struct IsolatedRun {
  std::string hosts = "127.0.0.1 localhost\n";
  std::string netns;  // a TestNetns name, or empty for the machine's own network
};

bool InIsolatedChild();
// True when this process may make mount namespaces (root, and the container allows it).
bool CanIsolate();
// Skips the current test when the child cannot be isolated.
void RunCurrentTestIsolated(const IsolatedRun& run);

// Runs a command line (no shell) and returns its exit status, -1 when it could not run.
int RunCommand(const std::vector<std::string>& argv);

}  // namespace mvtest

#define MV_SKIP_UNLESS_ROOT() \
  if (!mvtest::IsRoot()) GTEST_SKIP() << "needs root (network and mount namespaces)"

// Parent side of a test that runs in a network namespace of its own with only localhost in its
// hosts file: skips without root or a namespace, otherwise runs the test again in the isolated
// child and returns with its verdict. The test's body after it runs in the child.
#define MV_RUN_IN_OWN_NAMESPACE()                                           \
  if (!mvtest::InIsolatedChild()) {                                         \
    MV_SKIP_UNLESS_ROOT();                                                  \
    mvtest::TestNetns ns;                                                   \
    if (!ns.Ok()) GTEST_SKIP() << "no namespace";                           \
    mvtest::RunCurrentTestIsolated({"127.0.0.1 localhost\n", ns.Name()}); \
    return;                                                                 \
  }
