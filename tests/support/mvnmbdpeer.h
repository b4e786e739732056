#pragma once
// Samba's nmbd as a real NetBIOS peer, run inside a network namespace the test created (nmbd answers
// node status only on a real interface, not on loopback). Its configuration, state and log live in
// a directory of its own; it is stopped by its PID when the object goes.
#include <sys/types.h>

#include <string>

namespace mvtest {

class NmbdPeer {
 public:
  // interfaceAddress: the dotted address of the namespace's /24 interface nmbd serves.
  NmbdPeer(const std::string& netns, const std::string& interfaceAddress, const std::string& netbiosName);
  ~NmbdPeer();
  NmbdPeer(const NmbdPeer&) = delete;
  NmbdPeer& operator=(const NmbdPeer&) = delete;

  bool Started() const { return pid_ > 0; }
  std::string Log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace mvtest
