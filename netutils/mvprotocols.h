#pragma once
// The protocol choices of the crawlers, read from moravel.ini: the SMB dialects the client may
// negotiate (SmbMinProtocol, SmbMaxProtocol) and how FTP listings reach the console (FtpMode).
#include <cstddef>

// How an FTP site's listings come: active (the server connects back, after PORT), passive (the
// console connects, after EPSV or PASV), or auto (active, and passive for the rest of a site's walk
// once a listing's data connection does not come).
enum class MvFtpMode { Active, Passive, Auto };

constexpr size_t kSmbProtocolSize = 8;

struct MvProtocolSettings {
  // libsmbclient's names ("NT1", "SMB2", "SMB3"); empty: the library's own choice.
  char smbMinProtocol[kSmbProtocolSize] = "";
  char smbMaxProtocol[kSmbProtocolSize] = "";
  MvFtpMode ftpMode = MvFtpMode::Active;
};

// A dialect name as the operator may write it (NT1, SMB2, SMB3, in any case) into its canonical
// form; false for anything else.
bool ParseSmbProtocol(const char* text, char (&protocol)[kSmbProtocolSize]);
// "active", "passive" or "auto", in any case; false for anything else.
bool ParseFtpMode(const char* text, MvFtpMode* mode);
