#pragma once
// Named shared mappings of data files.
//
// A data file is mapped whole, read/write, with mmap(MAP_SHARED): every write through the view
// reaches the file and every other process that maps it. The shared name ("Global\\MV35_X") is
// published as a symbolic link <names dir>/Global/MV35_X to the data file, created when the mapping
// opens and removed when it closes, so another process can open the same mapping by name
// (OpenByName). The names directory is $MV_SHARED_NAMES_DIR, else $XDG_RUNTIME_DIR/moravel, else
// /run/moravel (root) or /tmp/moravel-$UID; it is created mode 0700 and refused when another user
// owns it. A name is withdrawn at close only while it still names the very file that was mapped
// (same device and inode).
//
// Each view is guarded (platform/mapping_guard.h): when another program shrinks the file, the lost
// part reads zeros instead of raising SIGBUS, and Shrunk() says so.
//
// Thread contract: one object is used by one thread at a time; Shrunk and ValidSize may be asked
// from any thread while the view is mapped.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace mvplat {

class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;

  // Maps an existing, non-empty file and publishes sharedName for it (sharedName may be null:
  // mapped but not published). False when the file is missing or empty, cannot be mapped, or the
  // name cannot be published; then nothing is held.
  bool Open(const char* filePath, const char* sharedName);
  // Maps the file published under sharedName (what another process does).
  bool OpenByName(const char* sharedName);
  // The same for a reader: the file is opened and mapped read-only, so no write through the view
  // can reach it (one faults instead).
  bool OpenByNameReadOnly(const char* sharedName);
  void Flush();
  void Close();
  // Keeps the view but gives up the shared name: closing it later leaves the name alone (another
  // object has published the same name since).
  void DisownName();

  void* View() const { return view_; }
  size_t Size() const { return size_; }
  bool IsOpen() const { return view_ != nullptr; }
  // True once another program has shrunk the file under the view (see mapping_guard.h).
  bool Shrunk() const;
  // Bytes of the view that still have their file behind them (Size() until it shrank).
  size_t ValidSize() const;

 private:
  bool MapFile(const char* filePath, bool writable = true);

  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
  bool guarded_ = false;
  std::string publishedLink_;  // empty when this object published nothing
  dev_t fileDevice_ = 0;       // identity of the mapped file, to know our own link
  ino_t fileInode_ = 0;
};

// The names directory, created 0700 if missing, when it can be used; otherwise empty, with why not
// in *problem ("not a directory", "belongs to another user", or the reason it cannot be made) and
// the directory in *dir.
std::string SharedNamesDirectory(std::string* problem, std::string* dir);
// The same; a line on stderr when it cannot be used.
std::string SharedNamesDirectory();
// Where a shared name is published: each backslash becomes '/'. Empty for a malformed name.
std::string SharedNamePath(const char* sharedName);

}  // namespace mvplat
