// FIFOs for the tests that need one: POSIX systems only.
#include <sys/stat.h>

#include <stdexcept>

#include "testkit/temp_dir.h"

namespace testkit {

void make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make fifo " + path);
}

}  // namespace testkit
