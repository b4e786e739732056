#pragma once
// Helper programs started by the console: fork and exec in one step (posix_spawn), so nothing of
// the threaded console (a lock another thread held at the fork) runs in the child before the new
// program, and only the descriptors named here reach it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace mvplat {

// The descriptor on which a helper finds the channel its parent gave it.
inline constexpr int kChildChannelFd = 3;

// Starts program (a path) with args (args[0] is the program's name) and the caller's environment.
// Its standard input is /dev/null, its standard output and error the caller's, channelFd becomes
// its descriptor kChildChannelFd, and every other descriptor is closed; its signal mask is empty and
// SIGTERM, SIGINT, SIGHUP and SIGPIPE are at their defaults. The pid, or -1 with errno (also when
// the program cannot be executed).
pid_t SpawnHelper(const std::string& program, const std::vector<std::string>& args, int channelFd);

// The folder that holds this process's own executable (/proc/self/exe), "" when it cannot be told.
std::string OwnExecutableFolder();

}  // namespace mvplat
