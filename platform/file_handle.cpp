#include "platform/file_handle.h"

#include <unistd.h>

namespace mvplat {

bool CloseFile(UniqueFile& file) {
  FILE* open = file.release();
  return open != nullptr && std::fclose(open) == 0;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) (void)close(fd_);
  fd_ = fd;
}

off_t FileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(file);
  rewind(file);
  return size < 0 ? 0 : size;
}

}  // namespace mvplat
