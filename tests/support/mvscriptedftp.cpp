/*
 * Plays the server side of FTP control connections from a script, on one background thread owned
 * by ScriptedFtpServer. Run() accepts a connection, wraps its descriptor in a ScriptedFtpPeer and
 * calls the script, which reads commands and answers them until it returns. A PORT argument stored
 * in the peer is what a later data transfer connects to, so it has to be set first. Received lines
 * go through the peer's callback into a list under a mutex, since tests read it from their own
 * thread.
 */
#include "mvscriptedftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace mvtest {
namespace {

// A hang-up or socket error also makes poll() return above zero, so the caller's next recv() or
// accept() is what tells data from a closed connection.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

ScriptedFtpPeer::ScriptedFtpPeer(int fd, int index, std::function<void(const std::string&)> record)
    : fd_(fd), index_(index), record_(std::move(record)) {}

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a closed connection
// into an error return; without it SIGPIPE would end the test process.
void ScriptedFtpPeer::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t r = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return;
    sent += static_cast<size_t>(r);
  }
}

// One recv() may bring several commands or half of one, so the rest stays in pending_ for the next
// call. The 10 s limit starts anew with each piece received.
std::string ScriptedFtpPeer::ReadCommand() {
  for (;;) {
    const size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      record_(line);
      return line;
    }
    if (!WaitReadable(fd_, 10000)) return "";
    char buffer[512];
    const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
    if (r <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(r));
  }
}

int ScriptedFtpPeer::ConnectData(const char* sourceAddress) const {
  unsigned h[4], p[2];
  if (std::sscanf(portArgument_.c_str(), "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) {
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, sourceAddress, &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]);
  target.sin_port = htons(static_cast<uint16_t>((p[0] << 8) | p[1]));
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A failed send is the expected end here, so it still returns true; false means that no data
// connection was made. The time limit is checked only between whole copies of bytes.
bool ScriptedFtpPeer::StreamData(const std::string& bytes, int pauseMs, int maxMs) {
  const int fd = ConnectData("127.0.0.1");
  if (fd < 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  bool ok = true;
  while (ok && std::chrono::steady_clock::now() < end) {
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    for (size_t sent = 0; ok && sent < bytes.size();) {
      const ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) ok = false;
      else sent += static_cast<size_t>(r);
    }
  }
  close(fd);
  return true;
}

// Unlike StreamData, a client that closes early makes this false. Empty bytes open and close the
// connection, which the client sees as an empty listing.
bool ScriptedFtpPeer::SendData(const std::string& bytes, const char* sourceAddress, int pauseMsPerByte) {
  const int fd = ConnectData(sourceAddress);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t sent = 0; ok && sent < bytes.size();) {
    if (pauseMsPerByte > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMsPerByte));
    const size_t piece = pauseMsPerByte > 0 ? 1 : bytes.size() - sent;
    const ssize_t r = send(fd, bytes.data() + sent, piece, MSG_NOSIGNAL);
    if (r <= 0) ok = false;
    else sent += static_cast<size_t>(r);
  }
  close(fd);
  return ok;
}

void ScriptedFtpPeer::SendUntilClosed(const std::string& bytes, int pauseMs, int maxMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (std::chrono::steady_clock::now() < end) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t r = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) return;
      sent += static_cast<size_t>(r);
    }
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

// Whatever the client still sends is read and dropped without being recorded. Each pass counts as
// 100 ms even when data came sooner, so there are at most 300 passes.
void ScriptedFtpPeer::WaitForClose() {
  for (int waited = 0; waited < 30000; waited += 100) {
    if (WaitReadable(fd_, 100)) {
      char buffer[512];
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
  }
}

void ServeStandard(ScriptedFtpPeer& peer, const ScriptedListings& listings, const ScriptedHook& hook) {
  std::string cwd = "/";
  peer.Send("220 Scripted server ready\r\n");
  for (;;) {
    const std::string line = peer.ReadCommand();
    if (line.empty()) return;
    // The hook runs before the line is split and gets the directory as it was before this command;
    // returning true skips the standard answer.
    if (hook && hook(peer, line, cwd)) continue;
    const size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (verb == "USER") {
      peer.Send("331 Password required\r\n");
    } else if (verb == "PASS") {
      peer.Send("230 Logged in\r\n");
    } else if (verb == "PWD" || verb == "XPWD") {
      peer.Send("257 \"" + cwd + "\" is the current directory\r\n");
    } else if (verb == "TYPE") {
      peer.Send("200 Type set\r\n");
    } else if (verb == "PORT") {
      peer.SetPortArgument(argument);
      peer.Send("200 PORT ok\r\n");
    } else if (verb == "CWD" || verb == "XCWD") {
      if (listings.count(argument) != 0) {
        cwd = argument;
        peer.Send("250 Directory changed\r\n");
      } else {
        peer.Send("550 No such directory\r\n");
      }
    } else if (verb == "LIST") {
      peer.Send("150 Opening data connection\r\n");
      const auto found = listings.find(cwd);
      // A directory missing from the table, as "/" may be at the start, lists as empty. SendData
      // closes the data connection before it returns, so 226 always follows the end of the data.
      peer.SendData(found == listings.end() ? "" : found->second);
      peer.Send("226 Transfer complete\r\n");
    } else if (verb == "QUIT") {
      peer.Send("221 Goodbye\r\n");
      return;
    } else {
      peer.Send("502 Not implemented\r\n");
    }
  }
}

// Port 0 lets the system pick a free port, which getsockname() reads back. The socket listens
// before the constructor returns, so a client can connect at once.
ScriptedFtpServer::ScriptedFtpServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("scripted FTP server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// stopping_ is set before activeFd_ is read, while Run() stores activeFd_ before it checks
// stopping_. Whichever comes first, one side shuts the connection down and a script waiting in
// ReadCommand gets an empty line. The listener is closed only after the join, because Run() still
// uses it.
ScriptedFtpServer::~ScriptedFtpServer() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  const int active = activeFd_.load();
  if (active >= 0) shutdown(active, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

std::vector<std::string> ScriptedFtpServer::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void ScriptedFtpServer::Run() {
  while (!stopping_) {
    // The 100 ms limit lets the loop look at stopping_ even when no client connects.
    if (!WaitReadable(listener_, 100)) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    activeFd_ = fd;
    if (stopping_) shutdown(fd, SHUT_RDWR);
    ScriptedFtpPeer peer(fd, connections_.fetch_add(1), [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    });
    script_(peer);
    activeFd_ = -1;
    close(fd);
  }
}

}  // namespace mvtest
