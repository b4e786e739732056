/*
 * Runs nmbd as a child process for as long as an object lives. The constructor builds a private
 * directory tree, writes an smb.conf whose paths all point into it and spawns the daemon through
 * ip netns exec; the destructor ends the process first and deletes the tree after it. When mkdtemp
 * or the spawn fails, pid_ just stays -1, which is all that Started() looks at. A successful spawn
 * does not mean that nmbd already answers.
 */
#include "mvnmbdpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace mvtest {

NmbdPeer::NmbdPeer(const std::string& netns, const std::string& interfaceAddress, const std::string& netbiosName) {
  char pattern[] = "/tmp/mvnmbd-XXXXXX";
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array. Returning here
  // leaves dir_ empty, which the destructor takes as nothing to delete.
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  for (const char* sub : {"lock", "state", "cache", "private", "pid", "ncalrpc", "log"})
    std::filesystem::create_directories(dir_ + "/" + sub);
  // The stream is a temporary: it is flushed and closed at the end of this statement, so nmbd
  // finds the complete file when it is spawned.
  std::ofstream(dir_ + "/smb.conf") << "[global]\n"
                                    << "netbios name = " << netbiosName << "\n"
                                    << "workgroup = MVTESTGROUP\n"
                                    << "interfaces = " << interfaceAddress << "/24\n"
                                    << "bind interfaces only = yes\n"
                                    << "lock directory = " << dir_ << "/lock\n"
                                    << "state directory = " << dir_ << "/state\n"
                                    << "cache directory = " << dir_ << "/cache\n"
                                    << "private dir = " << dir_ << "/private\n"
                                    << "pid directory = " << dir_ << "/pid\n"
                                    << "ncalrpc dir = " << dir_ << "/ncalrpc\n"
                                    << "log file = " << dir_ << "/log/log.%m\n"
                                    << "local master = no\ndomain master = no\npreferred master = no\n"
                                    << "dns proxy = no\nwins support = no\nload printers = no\n";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string logPath = dir_ + "/nmbd.out";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of stdout: stderr becomes a copy of that descriptor, so both share one
  // file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const std::string conf = dir_ + "/smb.conf";
  // `ip netns exec` replaces itself with nmbd, so the PID is nmbd's.
  std::vector<std::string> argv = {"ip", "netns", "exec", netns, "nmbd", "--foreground", "--no-process-group",
                                   "--debug-stdout", "-d", "1", "-s", conf};
  // The pointers refer to the strings in argv, which must not be changed or resized from here
  // until the spawn.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

NmbdPeer::~NmbdPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 only while the child still runs; its pid or an error ends the loop. After 5
    // s SIGKILL and a blocking wait make sure that no zombie is left.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string NmbdPeer::Log() const {
  std::ifstream in(dir_ + "/nmbd.out");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace mvtest
