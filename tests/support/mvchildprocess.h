#pragma once
// A program the test runs: started with extra environment settings, its stdout and stderr kept in
// files of a directory of its own, signalled and waited for by its PID (killed when the object goes).
//
//   mvtest::ChildProcess console({MV_CONSOLE_BIN, "--headless", "-d", dir.Path()});
//   ASSERT_TRUE(console.Start());
//   console.Signal(SIGTERM);
//   EXPECT_EQ(console.Wait(10000), 0);        // exit status, -1 on a signal or time-out
//
//   mvtest::ProgramResult r = mvtest::RunProgram({MV_CTL_BIN, "status"});   // status, out, err
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace mvtest {

class ChildProcess {
 public:
  // workingDirectory: where the program starts (empty: the test's own working directory).
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {},
                        std::string workingDirectory = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start();
  bool Signal(int signal) const;
  // The exit status once the program has ended; -1 when a signal ended it or it is still running
  // after timeoutMs (it is then left running).
  int Wait(int timeoutMs);
  bool Running();
  pid_t Pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;

 private:
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string workingDirectory_;
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after timeoutMs).
ProgramResult RunProgram(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env = {},
                         int timeoutMs = 60000, const std::string& workingDirectory = "");

}  // namespace mvtest
