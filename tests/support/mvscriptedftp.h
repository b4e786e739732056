#pragma once
// A small scripted FTP server on 127.0.0.1 for the faults a real server will not show on demand
// (odd multi-line replies, 421 or 500 to CWD, a refused LIST, a data connection from another
// address, a peer that never greets).
//
// Each accepted control connection runs the script on the server's thread, one connection after
// the other; peer.Index() counts them from 0. ServeStandard() plays an ordinary server (greeting,
// USER 331, PASS 230, PWD, TYPE, PORT, CWD 250, LIST from a table, QUIT) and lets a hook take any
// command first. Every command line received is recorded.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

class ScriptedFtpPeer {
 public:
  ScriptedFtpPeer(int fd, int index, std::function<void(const std::string&)> record);
  int Index() const { return index_; }
  int Fd() const { return fd_; }
  void Send(const std::string& bytes);
  // One command line without its CR LF; empty when the client closed or nothing came in 10 s.
  std::string ReadCommand();
  // Connects to the address of the last PORT command from sourceAddress, sends bytes, closes.
  // With a pause, the bytes go one at a time with that pause before each, until the client closes.
  // False when there was no PORT or the connection failed.
  bool SendData(const std::string& bytes, const char* sourceAddress = "127.0.0.1", int pauseMsPerByte = 0);
  // Like SendData, but sends bytes again and again, with pauseMs before each time, until the client
  // closes the data connection or maxMs have passed: an endless listing.
  bool StreamData(const std::string& bytes, int pauseMs, int maxMs = 30000);
  // Sends bytes again and again until the client closes the connection or maxMs have passed.
  void SendUntilClosed(const std::string& bytes, int pauseMs, int maxMs = 30000);
  // Waits until the client closes the connection (at most 30 s).
  void WaitForClose();
  const std::string& LastPortArgument() const { return portArgument_; }
  void SetPortArgument(const std::string& argument) { portArgument_ = argument; }

 private:
  // A data connection to the last PORT address from sourceAddress, or -1.
  int ConnectData(const char* sourceAddress) const;

  int fd_;
  int index_;
  std::function<void(const std::string&)> record_;
  std::string pending_;
  std::string portArgument_;
};

// Listings by directory path for ServeStandard: CWD to a path in the table gets 250, any other
// 550; LIST sends the current directory's text over the data connection.
using ScriptedListings = std::map<std::string, std::string>;
// Takes a command first; returns true when it answered it.
using ScriptedHook = std::function<bool(ScriptedFtpPeer& peer, const std::string& command, const std::string& cwd)>;
void ServeStandard(ScriptedFtpPeer& peer, const ScriptedListings& listings, const ScriptedHook& hook = nullptr);

class ScriptedFtpServer {
 public:
  using Script = std::function<void(ScriptedFtpPeer&)>;
  explicit ScriptedFtpServer(Script script);
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Commands() const;
  int Connections() const { return connections_.load(); }

 private:
  void Run();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> activeFd_{-1};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace mvtest
