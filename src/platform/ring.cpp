// io_uring through its raw system calls: one small ring per thread, set up
// the first time the thread sends requests together, and never where the
// kernel refuses it (then every caller makes its calls one by one).
#include "platform/ring.h"

#if defined(__linux__) && __has_include(<linux/io_uring.h>)

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::ring {

namespace {

constexpr unsigned kEntries = 4;  // a request at a time
// Rings alive at once, at most; threads beyond them make their calls one
// by one. Each ring costs its set-up and kernel workers of its thread's
// own: worth it while few archives are in flight, each waiting for its
// round trips, while with hundreds in flight their number keeps the link
// busy. A ring for every thread took twice the time over 2,000 archives at
// 5 ms with 1,024 in flight; 32 at most, as long as none.
constexpr int kMostRings = 32;
std::atomic<int> rings{0};

class Ring {
  int fd_ = -1;
  void* sq_ = MAP_FAILED;
  void* cq_ = MAP_FAILED;
  io_uring_sqe* sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
  std::size_t sq_len_ = 0, cq_len_ = 0, sqes_len_ = 0;
  unsigned *sq_head_ = nullptr, *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
  unsigned sq_entries_ = 0;
  unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
  bool counted_ = false;  // among the rings alive

  static unsigned* at(void* base, unsigned offset) {
    return reinterpret_cast<unsigned*>(static_cast<char*>(base) + offset);
  }

  // Every request the program sends this way, known to this kernel.
  bool offers_all() {
    constexpr unsigned kOps = 256;
    const std::size_t len = sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op);
    std::unique_ptr<void, decltype(&std::free)> mem(std::calloc(1, len), &std::free);
    if (!mem) return false;
    auto* probe = static_cast<io_uring_probe*>(mem.get());
    if (::syscall(__NR_io_uring_register, fd_, IORING_REGISTER_PROBE, probe, kOps) < 0) return false;
    for (unsigned op : {IORING_OP_READ, IORING_OP_STATX}) {
      if (op > probe->last_op || (probe->ops[op].flags & IO_URING_OP_SUPPORTED) == 0) return false;
    }
    return true;
  }

  void set_up() {
    if (rings.fetch_add(1) >= kMostRings) {
      rings.fetch_sub(1);
      return;
    }
    counted_ = true;
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd_ < 0) return tear_down();
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    sq_ = ::mmap(nullptr, sq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                 IORING_OFF_SQ_RING);
    if (sq_ != MAP_FAILED) {
      cq_ = single ? sq_
                   : ::mmap(nullptr, cq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                            fd_, IORING_OFF_CQ_RING);
    }
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    if (cq_ != MAP_FAILED) {
      sqes_ = static_cast<io_uring_sqe*>(::mmap(nullptr, sqes_len_, PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES));
    }
    if (sqes_ == MAP_FAILED || !offers_all()) return tear_down();
    sq_head_ = at(sq_, p.sq_off.head);
    sq_tail_ = at(sq_, p.sq_off.tail);
    sq_mask_ = at(sq_, p.sq_off.ring_mask);
    sq_array_ = at(sq_, p.sq_off.array);
    sq_entries_ = p.sq_entries;
    cq_head_ = at(cq_, p.cq_off.head);
    cq_tail_ = at(cq_, p.cq_off.tail);
    cq_mask_ = at(cq_, p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(static_cast<char*>(cq_) + p.cq_off.cqes);
  }

  void tear_down() {
    if (counted_) rings.fetch_sub(1);
    counted_ = false;
    if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqes_len_);
    if (cq_ != MAP_FAILED && cq_ != sq_) ::munmap(cq_, cq_len_);
    if (sq_ != MAP_FAILED) ::munmap(sq_, sq_len_);
    sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
    sq_ = cq_ = MAP_FAILED;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Takes every answer that has come, each into its request.
  void reap() {
    unsigned head = *cq_head_;
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe& cqe = cqes_[head & *cq_mask_];
      auto* request = reinterpret_cast<Request*>(cqe.user_data);
      request->result = cqe.res;
      request->done = true;
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }

  void wait_for_one() {
    if (::syscall(__NR_io_uring_enter, fd_, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0 &&
        errno != EINTR && errno != EAGAIN && errno != EBUSY) {
      // The ring itself failed: nothing more will come through it.
      std::abort();
    }
    reap();
  }

  // Puts `n` entries in the queue (filled by `fill`) and submits them;
  // false, with nothing sent, where the kernel took none.
  template <typename Fill>
  bool submit(unsigned n, Fill fill) {
    const unsigned tail = *sq_tail_;
    if (tail + n - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE) > sq_entries_) return false;
    for (unsigned i = 0; i < n; ++i) {
      const unsigned index = (tail + i) & *sq_mask_;
      io_uring_sqe& sqe = sqes_[index];
      std::memset(&sqe, 0, sizeof sqe);
      fill(i, sqe);
      sq_array_[index] = index;
    }
    __atomic_store_n(sq_tail_, tail + n, __ATOMIC_RELEASE);
    unsigned sent = 0;
    while (sent < n) {
      const long got = ::syscall(__NR_io_uring_enter, fd_, n - sent, 0, 0, nullptr, 0);
      if (got > 0) {
        sent += static_cast<unsigned>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (sent == 0 && __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE) == tail) {
        // Not one taken: the entries are withdrawn, and the caller makes
        // its calls itself.
        __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
        return false;
      }
      // Some taken, the rest refused for now (no memory): their answers
      // are waited for first, then the rest goes again.
      if (got < 0 && errno != EAGAIN && errno != EBUSY) std::abort();
      wait_for_one();
    }
    return true;
  }

 public:
  Ring() { set_up(); }
  ~Ring() { tear_down(); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ready() const { return fd_ >= 0; }

  bool send(Request* requests, int n) {
    reap();
    return submit(static_cast<unsigned>(n), [&](unsigned i, io_uring_sqe& sqe) {
      Request& r = requests[i];
      r.done = false;
      sqe.fd = r.fd;
      sqe.user_data = reinterpret_cast<std::uint64_t>(&r);
      switch (r.kind) {
        case Request::kRead:
          sqe.opcode = IORING_OP_READ;
          sqe.addr = reinterpret_cast<std::uint64_t>(r.buf);
          sqe.len = static_cast<unsigned>(r.size);
          sqe.off = static_cast<std::uint64_t>(r.offset);
          break;
        case Request::kStatx:
          sqe.opcode = IORING_OP_STATX;
          sqe.addr = reinterpret_cast<std::uint64_t>("");
          sqe.len = STATX_BASIC_STATS;
          sqe.statx_flags = AT_EMPTY_PATH;
          sqe.off = reinterpret_cast<std::uint64_t>(r.buf);  // addr2: where the answer goes
          break;
      }
    });
  }

  void wait(Request* requests, int n) {
    for (;;) {
      reap();
      bool all = true;
      for (int i = 0; i < n; ++i) all = all && requests[i].done;
      if (all) return;
      wait_for_one();
    }
  }
};

Ring* mine() {
  thread_local Ring ring;
  return ring.ready() ? &ring : nullptr;
}

}  // namespace

bool send(Request* requests, int n) {
  // Each request must fit one read of the ring's own.
  for (int i = 0; i < n; ++i) {
    if (requests[i].size > 0x7ffff000u) return false;
  }
  Ring* ring = mine();
  return ring != nullptr && ring->send(requests, n);
}

void wait(Request* requests, int n) {
  if (Ring* ring = mine()) ring->wait(requests, n);
}


}  // namespace platform::ring

#else

namespace platform::ring {

bool send(Request*, int) { return false; }
void wait(Request*, int) {}

}  // namespace platform::ring

#endif
