#pragma once
// A real FTP server for tests: pyftpdlib (Debian python3-pyftpdlib, run with /usr/bin/python3) on
// 127.0.0.1 and a free port, serving a temporary root read-only to anonymous and to one user.
//
//   mvtest::PyFtpServer ftp;                  // creates the empty root (mode 0755)
//   ftp.WriteFile("pub/a file.txt", "data");  // fill the tree before or after Start
//   ASSERT_TRUE(ftp.Start());                 // returns once the server listens
//   ... connect to 127.0.0.1:ftp.Port() as ftp.User()/ftp.Password() or "anonymous" ...
//   ftp.Stop();                               // also done by the destructor, which removes the root
//
// Started as root, the server runs as "nobody" so that permissions apply (a directory of mode 000
// cannot be entered or listed). Stop ends only the server's own process, by its PID.
// Active mode (PORT) works: the server connects back from 127.0.0.1; so do EPSV and PASV.
#include <sys/types.h>

#include <string>

namespace mvtest {

class PyFtpServer {
 public:
  struct Options {
    std::string user = "indexer";
    std::string password = "s3cret-pw";
    bool anonymous = true;
    // Passive data connections go to ports from passivePortFirst on (passivePortCount of them); 0:
    // any port the system gives.
    int passivePortFirst = 0;
    int passivePortCount = 0;
  };
  PyFtpServer();
  explicit PyFtpServer(Options options);
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;

  // Starts the server (once); false when it did not report its port within 15 s.
  bool Start();
  void Stop();
  bool Running() const { return pid_ > 0; }

  const std::string& Root() const { return root_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& User() const { return options_.user; }
  const std::string& Password() const { return options_.password; }

  // Helpers for the served tree, relative to Root(); parents are created (mode 0755).
  void MakeDirectory(const std::string& relative) const;
  void WriteFile(const std::string& relative, const std::string& bytes) const;
  // A sparse file of the given size (no data blocks).
  void WriteSparseFile(const std::string& relative, long long size) const;

 private:
  Options options_;
  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mvtest
