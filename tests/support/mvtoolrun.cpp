/*
 * Starts a tool with its three standard streams on pipes, feeds it the input, and collects both
 * outputs until they close or the time runs out. The child is then reaped and its exit status
 * reported.
 */
#include "mvtoolrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mvtest {

std::string ToolPath(const std::string& tool) {
#ifdef MV_TOOLS_DIR
  // execve() does not search PATH, so without MV_TOOLS_DIR the bare name is looked up in the
  // working directory.
  return std::string(MV_TOOLS_DIR) + "/" + tool;
#else
  return tool;
#endif
}

ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::string>& env, int timeoutMs) {
  ToolRun run;
  // With O_CLOEXEC the child's original pipe ends vanish at execve(), while the dup2() copies stay
  // open. Otherwise the tool would hold the write end of its own stdin and never read end of file.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return run;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  const std::string path = ToolPath(tool);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is made before the fork: the child only calls what is safe after a fork.
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so a setting "TZ=UTC" replaces an inherited "TZ=CET" but leaves
    // "TZDIR=/x" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& setting : env) replaced = replaced || setting.starts_with(name);
    if (!replaced) environment.push_back(entry);
  }
  // Pointers are taken only once the vector is complete, as growing it may move the strings.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails, which the caller sees as status 127. _exit() skips the
    // exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // While the parent held these write ends, the reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  (void)!write(in[1], input.data(), input.size());  // small inputs only: fits the pipe
  close(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll() skips a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace mvtest
