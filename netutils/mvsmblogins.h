#pragma once
// The operator's SMB login list, data/SmbLogins.txt: accounts for machines that refuse guests.
// Line 1 is the number of entries N; then four lines per entry: key (the machine's address as in the
// machine map, its name, or "*" for every machine), domain or workgroup (may be empty), user,
// password. A CR LF line end reads as one line end; a line holds at most 254 characters.
//
// The list holds passwords, so it is read only when no one but its owner may read or write it (as ssh
// treats a private key), and every buffer that held its text is wiped once read. The password of a
// found entry lives in an MvSmbLogin, which wipes it when it goes.
#include <cstdint>
#include <string>
#include <vector>

constexpr int kSmbLoginFieldSize = 256;

// One account. Wiped on destruction; never copied.
struct MvSmbLogin {
  char domain[kSmbLoginFieldSize] = {};
  char user[kSmbLoginFieldSize] = {};
  char password[kSmbLoginFieldSize] = {};

  MvSmbLogin() = default;
  ~MvSmbLogin();
  MvSmbLogin(const MvSmbLogin&) = delete;
  MvSmbLogin& operator=(const MvSmbLogin&) = delete;
  void Wipe();
  // "DOMAIN\user", or "user" without a domain: how the account is named on the console.
  std::string Who() const;
};

enum class MvSmbLoginLookup {
  Found,
  NotListed,   // no list, or no entry for the machine
  Unsafe,      // group or others may use the file: not read
  Malformed,   // not in the format above: not used
  Unreadable,  // there, but it cannot be read
};

// The list's path below the data directory, as the operator names it.
constexpr const char* kSmbLoginsName = "data\\SmbLogins.txt";

// Looks the machine up: an entry keyed by its address, else one keyed by its name (both compared
// ignoring case), else the "*" entry. problem receives the console text of Unsafe, Malformed and
// Unreadable results (without colour codes or a line break).
MvSmbLoginLookup FindSmbLogin(const char* dataDirectory, const char* address, const char* machineName,
                              MvSmbLogin* login, std::string* problem);

// What a syntax check of the list reports: each entry's key and account (never a password), or the
// problem.
struct MvSmbLoginCheck {
  bool ok = false;
  bool missing = false;
  std::string problem;
  std::vector<std::string> entries;  // "KEY  DOMAIN\user"
};
MvSmbLoginCheck CheckSmbLogins(const char* path);
