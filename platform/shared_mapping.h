#pragma once
// Named shared mappings of data files.
//
// A data file is mapped whole, read/write, with mmap(MAP_SHARED): every write through the view
// reaches the file and every other process that maps it. The shared name ("Global\\MV35_X") is
// published as a symbolic link <names dir>/Global/MV35_X to the data file, created when the mapping
// opens and removed when it closes, so another process can open the same mapping by name
// (OpenByName). The names directory is $MV_SHARED_NAMES_DIR, else $XDG_RUNTIME_DIR/moravel, else
// /run/moravel (root) or /tmp/moravel-$UID; it is created mode 0700 and refused when another user
// owns it.
//
// Thread contract: one object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mvplat {

class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Maps an existing, non-empty file and publishes sharedName for it (sharedName may be null:
  // mapped but not published). False when the file is missing or empty, cannot be mapped, or the
  // name cannot be published; then nothing is held.
  bool Open(const char* filePath, const char* sharedName);
  // Maps the file published under sharedName (what another process does).
  bool OpenByName(const char* sharedName);
  void Flush();
  void Close();

  void* View() const { return view_; }
  size_t Size() const { return size_; }
  bool IsOpen() const { return view_ != nullptr; }

 private:
  bool MapFile(const char* filePath);

  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
  std::string publishedLink_;  // empty when this object published nothing
  std::string target_;         // the data file the link points to
};

// The names directory, created 0700 if missing. Empty (and a line on stderr) when it is unusable.
std::string SharedNamesDirectory();
// Where a shared name is published: each backslash becomes '/'. Empty for a malformed name.
std::string SharedNamePath(const char* sharedName);

}  // namespace mvplat
