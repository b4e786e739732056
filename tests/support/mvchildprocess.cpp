/*
 * Runs a program with its stdout and stderr sent to files in a fresh directory under /tmp. The
 * constructor makes the directory, Start builds the environment and spawns, and Wait or Running
 * collects the ended child and stores its exit status. The state they share is pid_, positive only
 * from a successful Start until the child is collected, so an ended child is not signalled or
 * waited for again. The output files last until the destructor removes the directory, so they must
 * be read before that.
 */
#include "mvchildprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mvtest {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                           std::string workingDirectory)
    : argv_(std::move(argv)), env_(std::move(env)), workingDirectory_(std::move(workingDirectory)) {
  // mkdtemp writes the final name into this array, so it must be writable. If it fails, dir_ stays
  // empty and Start returns false.
  char pattern[] = "/tmp/mvchild-XXXXXX";
  if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    // Waiting after the kill collects the child, which would otherwise stay behind as a zombie.
    Wait(10000);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool ChildProcess::Start() {
  if (dir_.empty() || pid_ > 0) return false;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: a setting for PATH replaces "PATH=..." but leaves
    // "PATHS=..." alone.
    for (const auto& [name, value] : env_) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : env_) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken only once envText is complete, since a later push_back could move the
  // strings.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_ + "/out";
  const std::string err = dir_ + "/err";
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!workingDirectory_.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory_.c_str());
  // The child starts with default signal dispositions and an empty mask, whatever the test set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawnp ignores the signal set and mask stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool ChildProcess::Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

int ChildProcess::Wait(int timeoutMs) {
  // With no child to wait for, this gives the stored status, so Wait still works after Running has
  // collected the child.
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      // Once collected, the PID may be given to another process, so it is forgotten at once.
      pid_ = -1;
      return status_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    // waitpid has no time limit of its own, so the child is polled every 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  const pid_t done = waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

std::string ChildProcess::Out() const { return ReadAll(dir_ + "/out"); }
std::string ChildProcess::Err() const { return ReadAll(dir_ + "/err"); }

ProgramResult RunProgram(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env,
                         int timeoutMs, const std::string& workingDirectory) {
  ChildProcess child(argv, std::move(env), workingDirectory);
  ProgramResult result;
  if (!child.Start()) return result;
  // After a time-out the status is -1 and the child still runs; the output read below is what it
  // has written so far, and its destructor kills it on return.
  result.status = child.Wait(timeoutMs);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace mvtest
