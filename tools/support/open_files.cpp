// Counting the process's open files: the entries of /proc/self/fd, or on Windows the C
// runtime's descriptors in use (every stream has one; the system's own handle count is
// 0 under Wine, and Wine opens handles of its own as it goes).
#include "tools/support/open_files.hpp"

#if defined(_WIN32)
#include <io.h>
#else
#include <dirent.h>
#endif

namespace testimg {

int open_file_count() {
  int count = 0;
#if defined(_WIN32)
  for (int fd = 0; fd < 2048; ++fd)
    if (::_get_osfhandle(fd) != -1) ++count;
#else
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
#endif
  return count;
}

}  // namespace testimg
