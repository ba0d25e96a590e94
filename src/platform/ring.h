// Requests that the kernel answers while the thread makes another call,
// through io_uring where the kernel offers it: on a network file system
// each is a round trip, and those that depend on nothing in between need
// not wait for each other. Inside the platform layer only.
#pragma once

#include <cstddef>
#include <cstdint>

struct statx;

namespace platform::ring {

struct Request {
  enum Kind { kRead, kStatx } kind = kRead;
  int fd = -1;
  std::int64_t offset = 0;       // kRead
  void* buf = nullptr;           // kRead: the bytes; kStatx: the struct statx
  std::size_t size = 0;          // kRead
  int result = 0;                // as the system call returns it: -errno on failure
  bool done = false;             // answered
};

// Sends `n` requests at once on this thread's ring, none waiting for
// another. False where there is no ring (the kernel refuses io_uring or one
// of the requests it needs, or other threads hold as many rings as there
// may be): nothing was sent, the caller makes the calls one by one.
bool send(Request* requests, int n);

// Waits for the `n` requests that send() sent, and fills in their results.
void wait(Request* requests, int n);

}  // namespace platform::ring
