/*
 * Matches setting words without regard to case and writes the output only on a match, so refused
 * text leaves the caller's value unchanged.
 */
#include "netutils/mvprotocols.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

bool ParseSmbProtocol(const char* text, char (&protocol)[kSmbProtocolSize]) {
  for (const char* name : {"NT1", "SMB2", "SMB3"}) {
    if (strcasecmp(text, name) == 0) {
      // The list's spelling is stored, so "smb2" becomes "SMB2"; the longest name takes 5 of the 8
      // bytes.
      std::strcpy(protocol, name);
      return true;
    }
  }
  return false;
}

bool ParseFtpMode(const char* text, MvFtpMode* mode) {
  if (strcasecmp(text, "active") == 0) *mode = MvFtpMode::Active;
  else if (strcasecmp(text, "passive") == 0) *mode = MvFtpMode::Passive;
  else if (strcasecmp(text, "auto") == 0) *mode = MvFtpMode::Auto;
  else return false;
  return true;
}
