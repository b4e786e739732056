// SMB login list: read whole into a wiped buffer, checked, and searched for one machine.
#include "netutils/mvsmblogins.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/file_handle.h"
#include "store/mvfilenames.h"

namespace {

constexpr size_t kListLimit = 1 << 20;  // far beyond any LAN's list; a larger file is refused
// A line of at most 254 bytes fits each 256-byte field of MvSmbLogin with room for its terminating
// NUL, which the copies in FindSmbLogin rely on.
constexpr size_t kLineLimit = kSmbLoginFieldSize - 2;

// The file's bytes, wiped when they go.
struct SecretText {
  std::vector<char> bytes;
  ~SecretText() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// A position in the list and its line number, for the problem texts.
struct LineReader {
  // Held by reference, and the lines handed out point into it without a terminating NUL, so the
  // text must outlive the reader and stay unchanged.
  const SecretText& text;
  size_t at = 0;
  int line = 0;
  // The next line without its line end (LF or CR LF); false at the end or on a line too long.
  bool Next(const char** start, size_t* length, bool* tooLong) {
    *tooLong = false;
    if (at >= text.bytes.size()) return false;
    ++line;
    const char* begin = text.bytes.data() + at;
    const size_t left = text.bytes.size() - at;
    const void* lf = std::memchr(begin, '\n', left);
    size_t len = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : left;
    // The position moves past the LF before a CR is taken off: for "ab\r\n" len is 3, the position
    // advances by 4 and the line comes out as 2 bytes.
    at += lf != nullptr ? len + 1 : len;
    if (len > 0 && begin[len - 1] == '\r') --len;
    *start = begin;
    *length = len;
    // Measured after the CR is gone, so 254 characters with CR LF still pass. The line is already
    // counted by then, and tooLong is how callers tell this false from the end of the text.
    if (len > kLineLimit) *tooLong = true;
    return !*tooLong;
  }
};

std::string LineProblem(int line, const char* what) {
  return std::string(kSmbLoginsName) + " line " + std::to_string(line) + ": " + what + "; the list is not used";
}

// The whole file, when it is a regular file that only its owner may use.
MvSmbLoginLookup ReadList(const char* path, SecretText* text, std::string* problem) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a named
  // pipe from holding the open.
  mvplat::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.IsOpen()) {
    if (errno == ENOENT) return MvSmbLoginLookup::NotListed;
    *problem = std::string(kSmbLoginsName) + " cannot be opened (" + std::strerror(errno) + ")";
    return MvSmbLoginLookup::Unreadable;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = std::string(kSmbLoginsName) + " is not a regular file";
    return MvSmbLoginLookup::Unreadable;
  }
  // A single permission bit of group or others refuses the list before a byte is read: 0640 & 077
  // is 040, while 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *problem = std::string(kSmbLoginsName) + " holds passwords but has mode " + mode +
               ", so it is not used: set its mode to 0600 (chmod 600 data/SmbLogins.txt)";
    return MvSmbLoginLookup::Unsafe;
  }
  if (static_cast<uint64_t>(st.st_size) > kListLimit) {
    *problem = std::string(kSmbLoginsName) + " is larger than 1 MiB; the list is not used";
    return MvSmbLoginLookup::Malformed;
  }
  // Sized once before reading; the later resize only shrinks, so no reallocation leaves an unwiped
  // copy of the text behind.
  text->bytes.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text->bytes.size()) {
    const ssize_t got = read(fd.Get(), text->bytes.data() + done, text->bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  text->bytes.resize(done);  // a file that shrank meanwhile is taken as it was read
  return MvSmbLoginLookup::Found;
}

struct Entry {
  std::string key;
  std::string domain;
  std::string user;
  // An offset into SecretText::bytes, so no ordinary string holds a copy that would be freed
  // unwiped; it is usable only while that text lives.
  size_t passwordAt = 0;  // the password stays in the secret text
  size_t passwordLength = 0;
};

// Every entry of the list (passwords by position), or the first problem.
bool ParseList(const SecretText& text, std::vector<Entry>* entries, std::string* problem) {
  LineReader reader{text};
  const char* start = nullptr;
  size_t length = 0;
  bool tooLong = false;
  if (!reader.Next(&start, &length, &tooLong)) {
    *problem = LineProblem(1, tooLong ? "line too long" : "the number of entries is missing");
    return false;
  }
  const std::string countText(start, length);
  char* end = nullptr;
  errno = 0;
  const long count = std::strtol(countText.c_str(), &end, 10);
  // An empty line needs its own test because strtol then leaves end on the terminating NUL, as it
  // does after a good number. "12x" stops at the x, overflow shows in errno, and a count of 0 is a
  // valid empty list.
  if (countText.empty() || *end != '\0' || errno != 0 || count < 0 || count > 100000) {
    *problem = LineProblem(1, "the first line is not the number of entries");
    return false;
  }
  static const char* const kField[] = {"key", "domain", "user", "password"};
  for (long n = 0; n < count; ++n) {
    Entry entry;
    for (int field = 0; field < 4; ++field) {
      if (!reader.Next(&start, &length, &tooLong)) {
        const std::string what = tooLong ? std::string("line too long")
                                         : "the list ends before the " + std::string(kField[field]) + " of entry " +
                                               std::to_string(n + 1);
        *problem = LineProblem(reader.line + (tooLong ? 0 : 1), what.c_str());
        return false;
      }
      if (std::memchr(start, '\0', length) != nullptr) {
        *problem = LineProblem(reader.line, "a NUL byte");
        return false;
      }
      if (field == 0) entry.key.assign(start, length);
      if (field == 1) entry.domain.assign(start, length);
      if (field == 2) entry.user.assign(start, length);
      if (field == 3) {
        entry.passwordAt = static_cast<size_t>(start - text.bytes.data());
        entry.passwordLength = length;
      }
      if ((field == 0 || field == 2) && length == 0) {
        *problem = LineProblem(reader.line, field == 0 ? "empty key" : "empty user name");
        return false;
      }
    }
    entries->push_back(std::move(entry));
  }
  // Nothing may follow the last entry but blank line ends.
  while (reader.Next(&start, &length, &tooLong)) {
    if (length != 0) {
      *problem = LineProblem(reader.line, "more lines than the first line's number of entries");
      return false;
    }
  }
  // Next returns false both at the end and on a line too long, so the loop above can stop at a
  // surplus line that is not yet reported.
  if (tooLong) {
    *problem = LineProblem(reader.line, "more lines than the first line's number of entries");
    return false;
  }
  return true;
}

std::string ListPath(const char* dataDirectory) { return DataFilePath(dataDirectory, kSmbLoginsFile); }

}  // namespace

MvSmbLogin::~MvSmbLogin() { Wipe(); }

// Clears the object as raw bytes, which is valid only while its members are plain char arrays; a
// member such as std::string would be corrupted.
void MvSmbLogin::Wipe() { explicit_bzero(this, sizeof *this); }

std::string MvSmbLogin::Who() const {
  return domain[0] != '\0' ? std::string(domain) + "\\" + user : std::string(user);
}

MvSmbLoginLookup FindSmbLogin(const char* dataDirectory, const char* address, const char* machineName,
                              MvSmbLogin* login, std::string* problem) {
  SecretText text;
  const MvSmbLoginLookup read = ReadList(ListPath(dataDirectory).c_str(), &text, problem);
  if (read != MvSmbLoginLookup::Found) return read;
  std::vector<Entry> entries;
  if (!ParseList(text, &entries, problem)) return MvSmbLoginLookup::Malformed;
  const Entry* chosen = nullptr;
  // The order of these keys decides, not the order of the list: an entry for the address wins even
  // when "*" stands above it. Among entries with the same key the first wins.
  for (const char* key : {address, machineName, "*"}) {
    if (key == nullptr || key[0] == '\0') continue;
    for (const Entry& e : entries)
      if (strcasecmp(e.key.c_str(), key) == 0) {
        chosen = &e;
        break;
      }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) return MvSmbLoginLookup::NotListed;
  // Zeroing first supplies the terminating NULs that the copies below do not write and removes the
  // rest of a longer earlier account. On every other result login stays untouched.
  login->Wipe();
  std::memcpy(login->domain, chosen->domain.data(), chosen->domain.size());
  std::memcpy(login->user, chosen->user.data(), chosen->user.size());
  std::memcpy(login->password, text.bytes.data() + chosen->passwordAt, chosen->passwordLength);
  return MvSmbLoginLookup::Found;
}

// Runs the same ReadList and ParseList as FindSmbLogin, so both accept the same lists.
MvSmbLoginCheck CheckSmbLogins(const char* path) {
  MvSmbLoginCheck check;
  SecretText text;
  const MvSmbLoginLookup read = ReadList(path, &text, &check.problem);
  if (read == MvSmbLoginLookup::NotListed) {
    check.missing = true;
    check.problem = std::string(kSmbLoginsName) + " does not exist";
    return check;
  }
  if (read != MvSmbLoginLookup::Found) return check;
  std::vector<Entry> entries;
  if (!ParseList(text, &entries, &check.problem)) return check;
  for (const Entry& e : entries)
    check.entries.push_back(e.key + "  " + (e.domain.empty() ? e.user : e.domain + "\\" + e.user));
  check.ok = true;
  return check;
}
