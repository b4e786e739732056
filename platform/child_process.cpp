/*
 * Starts a helper through posix_spawn with a prepared list of descriptor actions and signal
 * attributes, and finds the folder of the running executable. Once both objects exist, each
 * further step runs only while error is 0, so the first failure skips the rest and is reported
 * after both are destroyed.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/file_handle.h"

extern char** environ;

namespace mvplat {

pid_t SpawnHelper(const std::string& program, const std::vector<std::string>& args, int channelFd) {
  // A dup2 onto its own number would keep the close-on-exec flag: such a channel is moved first.
  UniqueFd moved;
  if (channelFd == kChildChannelFd) {
    moved.Reset(fcntl(channelFd, F_DUPFD_CLOEXEC, kChildChannelFd + 1));
    if (!moved.IsOpen()) return -1;
    channelFd = moved.Get();
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, channelFd, kChildChannelFd);
  // Actions run in the order they were added, so the channel is already on 3 when everything from
  // 4 up, including its old number, is closed.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, kChildChannelFd + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are reset explicitly.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn and its helpers return the error number instead of setting errno.
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

std::string OwnExecutableFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string folder(path, static_cast<size_t>(n));
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? "" : folder.substr(0, slash);
}

}  // namespace mvplat
