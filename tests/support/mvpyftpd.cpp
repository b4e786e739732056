/*
 * Runs a Python FTP server script as a child process over a temporary root directory. The
 * constructor creates the root, the file helpers fill it, and Start forks the server and waits on
 * a pipe for the line with its port. A positive pid_ marks a running child, so Start does nothing
 * while there is one and Stop nothing when there is none.
 */
#include "mvpyftpd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>
#include <chrono>

namespace mvtest {
namespace fs = std::filesystem;

PyFtpServer::PyFtpServer() : PyFtpServer(Options{}) {}

PyFtpServer::PyFtpServer(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/mvftproot-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // mkdtemp creates the directory with mode 0700; a server running under another account could not
  // enter it.
  chmod(root_.c_str(), 0755);
}

PyFtpServer::~PyFtpServer() {
  Stop();
  std::error_code ec;
  // Make every directory enterable again so the tree can be removed.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator descends only on the next increment, so a directory of mode 000 is opened just
    // before it is entered.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ec);
}

bool PyFtpServer::Start() {
  if (pid_ > 0) return true;
  int out[2];
  // O_CLOEXEC closes both ends at exec; only the copy that dup2 puts on descriptor 1 lives on in
  // the server.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string script = std::string(MV_SOURCE_DIR) + "/tests/support/pyftpd_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, root_, options_.user, options_.password};
  if (!options_.anonymous) args.push_back("--no-anonymous");
  if (options_.passivePortCount > 0) {
    args.push_back("--passive-ports");
    // The range includes both ends: first 50000 and count 10 give "50000-50009".
    args.push_back(std::to_string(options_.passivePortFirst) + "-" +
                   std::to_string(options_.passivePortFirst + options_.passivePortCount - 1));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    // The server returns to its starting directory after each command: it must be one it may enter.
    if (chdir(root_.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and a server that dies early would
  // cause no end of file, only the full wait.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return false;
  }
  std::string text;
  // The line may arrive in pieces, so reading goes on until the newline. Each round counts as 100
  // ms even when data comes sooner.
  for (int waited = 0; waited < 15000 && text.find('\n') == std::string::npos; waited += 100) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t r = read(out[0], buffer, sizeof buffer);
    if (r <= 0) break;
    text.append(buffer, static_cast<size_t>(r));
  }
  close(out[0]);
  if (std::sscanf(text.c_str(), "PORT %d", &port_) != 1 || port_ <= 0) {
    // Reaps the child and resets pid_, so Running() is false and Start can be tried again.
    Stop();
    return false;
  }
  return true;
}

void PyFtpServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int waited = 0; waited < 5000; waited += 20) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PyFtpServer::MakeDirectory(const std::string& relative) const {
  const fs::path path = fs::path(root_) / relative;
  fs::create_directories(path);
  // Climbs from the new directory up to the root, without the root itself, since the umask may
  // have taken bits away: "a/b" sets a/b, then a.
  for (fs::path p = path; p != fs::path(root_) && p.has_parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
}

void PyFtpServer::WriteFile(const std::string& relative, const std::string& bytes) const {
  const fs::path path = fs::path(root_) / relative;
  if (path.has_parent_path() && path.parent_path() != fs::path(root_)) {
    MakeDirectory(fs::relative(path.parent_path(), root_).string());
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  chmod(path.c_str(), 0644);
}

void PyFtpServer::WriteSparseFile(const std::string& relative, long long size) const {
  WriteFile(relative, "");
  // Growing the empty file leaves a hole that reads as zeros.
  if (truncate((fs::path(root_) / relative).c_str(), size) != 0) throw std::runtime_error("truncate failed");
}

}  // namespace mvtest
