/* lagfs: a passthrough file system that answers every request D ms late,
 * as a network file system would, and counts the requests by kind. It
 * serves requests on as many threads as arrive at once, so that updates
 * in flight at the same time wait out their delays side by side.
 *
 * usage: lagfs [-d MS] [-x MS] [-a SECONDS] [-e SECONDS] [-1] [-t SECONDS] [-s STATSFILE]
 *              [-l local|server|nfs] [-w | -W] [-c first|all|later] [-p] [-u] BACKING MOUNTPOINT
 *   -d MS        delay of every request that is answered (default 0; fractions allowed)
 *   -x MS        a write waits MS more before it is made, so that reads sent
 *                after it are answered first, as a server that answers
 *                requests out of order does
 *   -a SECONDS   no delay until SECONDS after the first open of a file or a
 *                directory, then -d: storage that gets slow under a run (a
 *                cache that runs cold, a share that gets busy)
 *   -e SECONDS   the delay ends SECONDS after the first open: a share that
 *                gets fast again (with -a, both: slow only in between)
 *   -1           one request at a time: each waits out its delay only once
 *                the one before has, as a client with one connection and no
 *                pipelining answers
 *   -t SECONDS   how long the kernel may keep names and attributes (default 0:
 *                every lookup and stat reaches the file system)
 *   -s FILE      where SIGUSR1 and the unmount write the counts
 *   -l local     flock stays in the kernel, as over sshfs
 *      server    flock is a request, as over SMB (default)
 *      nfs       as server, and an exclusive lock on a descriptor that is not
 *                open for writing is refused with EBADF, as the Linux NFS
 *                client does (a shared one needs it open for reading)
 *   -w           a file written or cut through an open file gets the time it
 *                is closed as its modification time, whatever times were set
 *                on it meanwhile, as an SMB server stamps the write time when
 *                the client closes the file (at the close's flush request,
 *                which close(2) waits for; the release comes later)
 *   -W           as -w, but at the release, which the kernel sends once close(2)
 *                has returned, without waiting for its answer (smbnetfs closes
 *                the server's file there): the stamp may come after times set
 *                through another open file, or after they were read back
 *   -c first     a cut that shortens a file through an open file is answered
 *                with success and not made, the first time for each open file
 *                (as s3fs keeps the old length when it uploads at the flush; a
 *                second cut after that is kept)
 *      all       ... every time
 *      later     made, and undone when that open file is released: the cut
 *                bytes come back, as a mount that uploads from a cache that
 *                kept them (rclone mount); no check before the close sees it
 *   -p           the listing gives every entry the placeholder inode 0xffffffff,
 *                as libfuse's path API does unless told to use the file
 *                system's own (sshfs, smbnetfs and others, by default); a
 *                lookup or stat still gives the real one
 *   -u           the listing gives no entry a type (DT_UNKNOWN), as many
 *                network and FUSE file systems do, so a program that needs
 *                one must look the name up
 * It stays in the foreground; SIGINT or SIGTERM or `fusermount3 -u` ends it.
 *
 * The kernel's page cache is dropped at every open and there is no
 * writeback cache, so each read and write of a file reaches the file
 * system, as after a network client's close-to-open check; a read does
 * not fetch the attributes first. POSIX record locks (fcntl) are not
 * offered to the kernel and stay local. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#define OPS(X)                                                                                  \
  X(lookup) X(forget) X(getattr) X(setattr) X(readlink) X(mkdir) X(unlink) X(rmdir) X(symlink) \
  X(rename) X(open) X(create) X(read) X(write) X(flush) X(release) X(fsync) X(opendir)        \
  X(readdir) X(releasedir) X(fsyncdir) X(statfs) X(flock) X(getxattr) X(listxattr) X(access)
#define AS_ENUM(name) kOp_##name,
#define AS_NAME(name) #name,
enum Op { OPS(AS_ENUM) kOps };
static const char* const kOpNames[kOps] = {OPS(AS_NAME)};

enum Locks { kLocksLocal, kLocksServer, kLocksNfs };
enum Cuts { kCutsKept, kCutsFirstDropped, kCutsDropped, kCutsLostLater };

struct Inode {
  struct Inode* next;  /* in its hash bucket */
  int fd;              /* O_PATH */
  dev_t dev;
  ino_t ino;
  uint64_t nlookup;
};

enum { kBuckets = 1 << 16, kMaxThreads = 2560 };

/* What the whole mount shares. The counters are atomics, the inode table
 * is under its mutex; everything else is set before the first request. */
struct Lag {
  struct timespec delay;
  struct timespec write_delay; /* -x */
  double timeout;
  enum Locks locks;
  int placeholder_ino; /* -p */
  int untyped; /* -u */
  const char* stats_path;
  struct Inode root;
  pthread_mutex_t mutex;
  struct Inode* buckets[kBuckets];
  uint64_t counts[kOps];
  int in_flight, peak;
  uint64_t init_unique;  /* the INIT request, while its answer is due */
  int stamp_at_flush;    /* -w */
  int stamp_at_release;  /* -W */
  enum Cuts cuts;        /* -c */
  double delay_after;    /* -a */
  double delay_until;    /* -e */
  int64_t first_open_ns; /* monotonic; 0 until the first open */
  int one_at_a_time;     /* -1 */
  pthread_mutex_t serial;
  unsigned char written[1 << 16];  /* by descriptor: written since it was opened */
  unsigned char cut_dropped[1 << 16];  /* by descriptor: a shortening cut was dropped */
  struct Lost* lost[1 << 16];  /* by descriptor, -c later: what its cut took */
};

/* The bytes a cut took from a file, put back at the release (-c later). */
struct Lost {
  off_t at;
  size_t size;
  char bytes[];
};

/* Notes a write or cut through descriptor `fd`, for -w; a descriptor past
 * the table is never stamped. */
static void note_written(struct Lag* l, uint64_t fd) {
  if ((l->stamp_at_flush || l->stamp_at_release) && fd < sizeof l->written)
    __atomic_store_n(&l->written[fd], 1, __ATOMIC_RELAXED);
}

static struct Lag* lag_of(fuse_req_t req) { return fuse_req_userdata(req); }

/* Counts the request and waits out the delay. The peak of requests waiting
 * at once shows whether the client really kept several in flight. */
static int64_t monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* -a and -e: whether the delay is on. The clock starts at the first open
 * of a file or a directory. */
static int delaying(struct Lag* l, enum Op op) {
  if (l->delay_after <= 0 && l->delay_until <= 0) return 1;
  int64_t first = __atomic_load_n(&l->first_open_ns, __ATOMIC_RELAXED);
  if (first == 0) {
    if (op != kOp_open && op != kOp_opendir) return l->delay_after <= 0;
    int64_t now = monotonic_ns();
    if (__atomic_compare_exchange_n(&l->first_open_ns, &first, now, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      first = now;
    }
  }
  int64_t now = monotonic_ns();
  if (l->delay_after > 0 && now < first + (int64_t)(l->delay_after * 1e9)) return 0;
  if (l->delay_until > 0 && now >= first + (int64_t)(l->delay_until * 1e9)) return 0;
  return 1;
}

static struct timespec ms_to_timespec(const char* ms) {
  long long ns = (long long)(atof(ms) * 1e6);
  struct timespec t = {.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000};
  return t;
}

static void sleep_for(struct timespec t) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += t.tv_sec;
  until.tv_nsec += t.tv_nsec;
  if (until.tv_nsec >= 1000000000) until.tv_sec++, until.tv_nsec -= 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
}

static void lag(fuse_req_t req, enum Op op) {
  struct Lag* l = lag_of(req);
  __atomic_add_fetch(&l->counts[op], 1, __ATOMIC_RELAXED);
  if (l->delay.tv_sec == 0 && l->delay.tv_nsec == 0) return;
  if (!delaying(l, op)) return;
  if (l->one_at_a_time) pthread_mutex_lock(&l->serial);
  int now = __atomic_add_fetch(&l->in_flight, 1, __ATOMIC_RELAXED);
  int peak = __atomic_load_n(&l->peak, __ATOMIC_RELAXED);
  while (now > peak && !__atomic_compare_exchange_n(&l->peak, &peak, now, 1, __ATOMIC_RELAXED,
                                                    __ATOMIC_RELAXED)) {
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += l->delay.tv_sec;
  until.tv_nsec += l->delay.tv_nsec;
  if (until.tv_nsec >= 1000000000) until.tv_sec++, until.tv_nsec -= 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
  if (l->one_at_a_time) pthread_mutex_unlock(&l->serial);
  __atomic_sub_fetch(&l->in_flight, 1, __ATOMIC_RELAXED);
}

static void dump_stats(struct Lag* l) {
  if (l->stats_path == NULL) return;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", l->stats_path);
  FILE* f = fopen(tmp, "w");
  if (f == NULL) return;
  for (int op = 0; op < kOps; ++op)
    fprintf(f, "%s %llu\n", kOpNames[op],
            (unsigned long long)__atomic_load_n(&l->counts[op], __ATOMIC_RELAXED));
  /* The peak since the last dump: each dump starts a new window. */
  fprintf(f, "peak_in_flight %d\n",
          __atomic_exchange_n(&l->peak, __atomic_load_n(&l->in_flight, __ATOMIC_RELAXED),
                              __ATOMIC_RELAXED));
  if (fclose(f) == 0) rename(tmp, l->stats_path);
}

static void* stats_on_signal(void* arg) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  for (;;) {
    int sig;
    if (sigwait(&set, &sig) == 0) dump_stats(arg);
  }
  return NULL;
}

/* Inodes ------------------------------------------------------------------ */

static struct Inode* inode_of(fuse_req_t req, fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? &lag_of(req)->root : (struct Inode*)(uintptr_t)ino;
}

static size_t bucket_of(dev_t dev, ino_t ino) {
  return (size_t)((ino * 0x9E3779B97F4A7C15ull) ^ dev) % kBuckets;
}

/* The inode for `name` in `parent`, its lookup count raised by one. */
static int find_entry(fuse_req_t req, fuse_ino_t parent, const char* name, struct fuse_entry_param* e) {
  struct Lag* l = lag_of(req);
  memset(e, 0, sizeof *e);
  e->attr_timeout = e->entry_timeout = l->timeout;
  int fd = openat(inode_of(req, parent)->fd, name, O_PATH | O_NOFOLLOW);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  size_t b = bucket_of(e->attr.st_dev, e->attr.st_ino);
  pthread_mutex_lock(&l->mutex);
  struct Inode* in = l->buckets[b];
  while (in != NULL && (in->dev != e->attr.st_dev || in->ino != e->attr.st_ino)) in = in->next;
  if (in == NULL && (in = calloc(1, sizeof *in)) != NULL) {
    in->fd = fd;
    in->dev = e->attr.st_dev;
    in->ino = e->attr.st_ino;
    in->next = l->buckets[b];
    l->buckets[b] = in;
    fd = -1;
  }
  if (in != NULL) in->nlookup++;
  pthread_mutex_unlock(&l->mutex);
  if (fd >= 0) close(fd);
  if (in == NULL) return ENOMEM;
  e->ino = (fuse_ino_t)(uintptr_t)in;
  return 0;
}

static void forget_one(struct Lag* l, fuse_ino_t ino, uint64_t nlookup) {
  if (ino == FUSE_ROOT_ID) return;
  struct Inode* in = (struct Inode*)(uintptr_t)ino;
  pthread_mutex_lock(&l->mutex);
  in->nlookup -= nlookup < in->nlookup ? nlookup : in->nlookup;
  if (in->nlookup == 0) {
    struct Inode** p = &l->buckets[bucket_of(in->dev, in->ino)];
    while (*p != in) p = &(*p)->next;
    *p = in->next;
    close(in->fd);
    free(in);
  }
  pthread_mutex_unlock(&l->mutex);
}

static void reply_entry_or_err(fuse_req_t req, fuse_ino_t parent, const char* name) {
  struct fuse_entry_param e;
  int err = find_entry(req, parent, name, &e);
  if (err) fuse_reply_err(req, err);
  else fuse_reply_entry(req, &e);
}

/* The path by which an O_PATH descriptor can be opened or changed. */
static void proc_path(char* out, size_t size, int fd) { snprintf(out, size, "/proc/self/fd/%d", fd); }

/* The kernel link ---------------------------------------------------------- */

/* libfuse before 3.16 never tells the kernel that this file system takes
 * lookups in one directory in parallel, whatever the file system asks for.
 * Without that the kernel sends the first lookup of each name in a
 * directory one at a time, and 64 archives in flight queue behind each
 * other's lookups. So the answer to INIT is amended on its way out, where
 * the kernel offered it. */
static ssize_t io_read(int fd, void* buf, size_t len, void* userdata) {
  ssize_t n = read(fd, buf, len);
  const struct fuse_in_header* in = buf;
  if (n >= (ssize_t)(sizeof *in + sizeof(struct fuse_init_in)) && in->opcode == FUSE_INIT) {
    const struct fuse_init_in* init = (const void*)(in + 1);
    if (init->flags & FUSE_PARALLEL_DIROPS) ((struct Lag*)userdata)->init_unique = in->unique;
  }
  return n;
}

static ssize_t io_writev(int fd, struct iovec* iov, int count, void* userdata) {
  struct Lag* l = userdata;
  if (l->init_unique != 0 && count >= 2 && iov[0].iov_len >= sizeof(struct fuse_out_header) &&
      ((struct fuse_out_header*)iov[0].iov_base)->unique == l->init_unique &&
      iov[1].iov_len >= offsetof(struct fuse_init_out, flags) + sizeof(uint32_t)) {
    ((struct fuse_init_out*)iov[1].iov_base)->flags |= FUSE_PARALLEL_DIROPS;
    l->init_unique = 0;
  }
  return writev(fd, iov, count);
}

/* Requests ---------------------------------------------------------------- */

static void lag_init(void* userdata, struct fuse_conn_info* conn) {
  struct Lag* l = userdata;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  /* With attributes that are never fresh, this would make the kernel ask
   * for them again before every read. A network client checks at open,
   * and the page cache is dropped there anyway. */
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  if (l->locks != kLocksLocal && (conn->capable & FUSE_CAP_FLOCK_LOCKS)) conn->want |= FUSE_CAP_FLOCK_LOCKS;
  else conn->want &= ~FUSE_CAP_FLOCK_LOCKS;
  /* Reads of the page cache and releases go out as background requests, of
   * which the kernel lets only 12 wait by default: too few for 64 archives
   * at once, and 1024 in flight each leave a release behind. */
  conn->max_background = 4096;
  conn->congestion_threshold = 3072;
}

static void lag_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  lag(req, kOp_lookup);
  reply_entry_or_err(req, parent, name);
}

/* A forget has no answer, so nothing waits for it: it is counted, not delayed. */
static void lag_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  __atomic_add_fetch(&lag_of(req)->counts[kOp_forget], 1, __ATOMIC_RELAXED);
  forget_one(lag_of(req), ino, nlookup);
  fuse_reply_none(req);
}

static void lag_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  __atomic_add_fetch(&lag_of(req)->counts[kOp_forget], 1, __ATOMIC_RELAXED);
  for (size_t i = 0; i < count; ++i) forget_one(lag_of(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

static void reply_attr(fuse_req_t req, fuse_ino_t ino) {
  struct stat st;
  if (fstatat(inode_of(req, ino)->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_attr(req, &st, lag_of(req)->timeout);
}

static void lag_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  lag(req, kOp_getattr);
  reply_attr(req, ino);
}

/* -c: whether a cut of descriptor `fd` to `size` is to be answered and not
 * made; for -c later, notes what it takes so that the release puts it back. */
static int cut_dropped(struct Lag* l, uint64_t fd, off_t size) {
  if (l->cuts == kCutsKept || fd >= sizeof l->written) return 0;
  struct stat st;
  if (fstat((int)fd, &st) != 0 || size >= st.st_size) return 0;
  if (l->cuts == kCutsDropped) return 1;
  if (l->cuts == kCutsFirstDropped) return !__atomic_exchange_n(&l->cut_dropped[fd], 1, __ATOMIC_RELAXED);
  size_t n = (size_t)(st.st_size - size);
  struct Lost* lost = malloc(sizeof *lost + n);
  if (lost == NULL || pread((int)fd, lost->bytes, n, size) != (ssize_t)n) {
    free(lost);
    return 0;
  }
  lost->at = size;
  lost->size = n;
  free(__atomic_exchange_n(&l->lost[fd], lost, __ATOMIC_RELAXED));
  return 0;
}

static void lag_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid,
                        struct fuse_file_info* fi) {
  lag(req, kOp_setattr);
  int fd = inode_of(req, ino)->fd;
  char path[64];
  proc_path(path, sizeof path, fd);
  if ((valid & FUSE_SET_ATTR_MODE) && (fi ? fchmod(fi->fh, attr->st_mode) : chmod(path, attr->st_mode)) != 0)
    { fuse_reply_err(req, errno); return; }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
    gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      { fuse_reply_err(req, errno); return; }
  }
  if ((valid & FUSE_SET_ATTR_SIZE) && fi && cut_dropped(lag_of(req), fi->fh, attr->st_size)) {
    /* Answered, not made. */
  } else if ((valid & FUSE_SET_ATTR_SIZE) &&
             (fi ? ftruncate(fi->fh, attr->st_size) : truncate(path, attr->st_size)) != 0)
    { fuse_reply_err(req, errno); return; }
  if ((valid & FUSE_SET_ATTR_SIZE) && fi) note_written(lag_of(req), fi->fh);
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (valid & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    else if (valid & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
    if (valid & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    else if (valid & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
    if ((fi ? futimens(fi->fh, times) : utimensat(AT_FDCWD, path, times, 0)) != 0)
      { fuse_reply_err(req, errno); return; }
  }
  reply_attr(req, ino);
}

static void lag_readlink(fuse_req_t req, fuse_ino_t ino) {
  lag(req, kOp_readlink);
  char buf[PATH_MAX + 1];
  ssize_t n = readlinkat(inode_of(req, ino)->fd, "", buf, sizeof buf - 1);
  if (n < 0) { fuse_reply_err(req, errno); return; }
  buf[n] = '\0';
  fuse_reply_readlink(req, buf);
}

static void lag_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  lag(req, kOp_mkdir);
  if (mkdirat(inode_of(req, parent)->fd, name, mode) != 0) { fuse_reply_err(req, errno); return; }
  reply_entry_or_err(req, parent, name);
}

static void lag_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  lag(req, kOp_symlink);
  if (symlinkat(link, inode_of(req, parent)->fd, name) != 0) { fuse_reply_err(req, errno); return; }
  reply_entry_or_err(req, parent, name);
}

static void lag_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  lag(req, kOp_unlink);
  fuse_reply_err(req, unlinkat(inode_of(req, parent)->fd, name, 0) ? errno : 0);
}

static void lag_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  lag(req, kOp_rmdir);
  fuse_reply_err(req, unlinkat(inode_of(req, parent)->fd, name, AT_REMOVEDIR) ? errno : 0);
}

static void lag_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                       const char* newname, unsigned int flags) {
  lag(req, kOp_rename);
  int r = renameat2(inode_of(req, parent)->fd, name, inode_of(req, newparent)->fd, newname, flags);
  fuse_reply_err(req, r ? errno : 0);
}

static void lag_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  lag(req, kOp_open);
  char path[64];
  proc_path(path, sizeof path, inode_of(req, ino)->fd);
  /* The kernel has already refused a link where none may be followed;
   * the descriptor's own path is a link and must be. */
  int fd = open(path, fi->flags & ~O_NOFOLLOW);
  if (fd < 0) { fuse_reply_err(req, errno); return; }
  fi->fh = (uint64_t)fd;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

static void lag_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       struct fuse_file_info* fi) {
  lag(req, kOp_create);
  int fd = openat(inode_of(req, parent)->fd, name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode);
  if (fd < 0) { fuse_reply_err(req, errno); return; }
  struct fuse_entry_param e;
  int err = find_entry(req, parent, name, &e);
  if (err) {
    close(fd);
    { fuse_reply_err(req, err); return; }
  }
  fi->fh = (uint64_t)fd;
  fuse_reply_create(req, &e, fi);
}

static void lag_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)ino;
  lag(req, kOp_read);
  char* buf = malloc(size ? size : 1);
  if (buf == NULL) { fuse_reply_err(req, ENOMEM); return; }
  ssize_t n = pread(fi->fh, buf, size, off);
  if (n < 0) fuse_reply_err(req, errno);
  else fuse_reply_buf(req, buf, (size_t)n);
  free(buf);
}

static void lag_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                      struct fuse_file_info* fi) {
  (void)ino;
  lag(req, kOp_write);
  sleep_for(lag_of(req)->write_delay);
  ssize_t n = pwrite(fi->fh, buf, size, off);
  if (n > 0) note_written(lag_of(req), fi->fh);
  if (n < 0) fuse_reply_err(req, errno);
  else fuse_reply_write(req, (size_t)n);
}

static void lag_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  struct Lag* l = lag_of(req);
  lag(req, kOp_flush);
  if (l->stamp_at_flush && fi->fh < sizeof l->written &&
      __atomic_exchange_n(&l->written[fi->fh], 0, __ATOMIC_RELAXED)) {
    const struct timespec stamp[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(fi->fh, stamp);
  }
  fuse_reply_err(req, 0);
}

/* Closing the descriptor also drops a flock taken through it, and the
 * note of a write (-w): the number may serve another file next. */
static void lag_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  struct Lag* l = lag_of(req);
  lag(req, kOp_release);
  if (fi->fh < sizeof l->written) {
    struct Lost* lost = __atomic_exchange_n(&l->lost[fi->fh], NULL, __ATOMIC_RELAXED);
    if (lost != NULL) {
      if (pwrite((int)fi->fh, lost->bytes, lost->size, lost->at) != (ssize_t)lost->size) {
        /* Nothing to tell: the release has no answer that anyone reads. */
      }
      free(lost);
    }
    if (__atomic_exchange_n(&l->written[fi->fh], 0, __ATOMIC_RELAXED) && l->stamp_at_release) {
      const struct timespec stamp[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      futimens(fi->fh, stamp);
    }
    __atomic_store_n(&l->cut_dropped[fi->fh], 0, __ATOMIC_RELAXED);
  }
  close(fi->fh);
  fuse_reply_err(req, 0);
}

static void lag_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  lag(req, kOp_fsync);
  fuse_reply_err(req, (datasync ? fdatasync(fi->fh) : fsync(fi->fh)) ? errno : 0);
}

static void lag_flock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, int op) {
  (void)ino;
  lag(req, kOp_flock);
  if (lag_of(req)->locks == kLocksNfs && (op & (LOCK_EX | LOCK_SH))) {
    int mode = fcntl(fi->fh, F_GETFL) & O_ACCMODE;
    if ((op & LOCK_EX) ? mode == O_RDONLY : mode == O_WRONLY) { fuse_reply_err(req, EBADF); return; }
  }
  fuse_reply_err(req, flock(fi->fh, op) ? errno : 0);
}

/* What libfuse's path API lists for every entry when the file system's
 * own numbers are not asked for (FUSE_UNKNOWN_INO). */
enum { kPlaceholderIno = 0xffffffff };

struct Dir {
  DIR* dp;
  off_t offset;
  struct dirent* pending;  /* read but not yet sent: it did not fit */
};

static void lag_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  lag(req, kOp_opendir);
  struct Dir* d = calloc(1, sizeof *d);
  int fd = openat(inode_of(req, ino)->fd, ".", O_RDONLY | O_DIRECTORY);
  if (d == NULL || fd < 0 || (d->dp = fdopendir(fd)) == NULL) {
    int err = d == NULL ? ENOMEM : errno;
    if (fd >= 0) close(fd);
    free(d);
    { fuse_reply_err(req, err); return; }
  }
  fi->fh = (uint64_t)(uintptr_t)d;
  fuse_reply_open(req, fi);
}

static void lag_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)ino;
  lag(req, kOp_readdir);
  struct Dir* d = (struct Dir*)(uintptr_t)fi->fh;
  char* buf = malloc(size);
  if (buf == NULL) { fuse_reply_err(req, ENOMEM); return; }
  if (off != d->offset) {
    seekdir(d->dp, off);
    d->offset = off;
    d->pending = NULL;
  }
  size_t used = 0;
  for (;;) {
    if (d->pending == NULL) {
      errno = 0;
      if ((d->pending = readdir(d->dp)) == NULL) {
        if (errno && used == 0) {
          int err = errno;
          free(buf);
          { fuse_reply_err(req, err); return; }
        }
        break;
      }
    }
    struct stat st = {.st_ino = lag_of(req)->placeholder_ino ? kPlaceholderIno : d->pending->d_ino,
                      .st_mode = lag_of(req)->untyped ? 0 : (mode_t)d->pending->d_type << 12};
    size_t n = fuse_add_direntry(req, buf + used, size - used, d->pending->d_name, &st, d->pending->d_off);
    if (n > size - used) break;
    used += n;
    d->offset = d->pending->d_off;
    d->pending = NULL;
  }
  fuse_reply_buf(req, buf, used);
  free(buf);
}

static void lag_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  lag(req, kOp_releasedir);
  struct Dir* d = (struct Dir*)(uintptr_t)fi->fh;
  closedir(d->dp);
  free(d);
  fuse_reply_err(req, 0);
}

static void lag_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  lag(req, kOp_fsyncdir);
  int fd = dirfd(((struct Dir*)(uintptr_t)fi->fh)->dp);
  fuse_reply_err(req, (datasync ? fdatasync(fd) : fsync(fd)) ? errno : 0);
}

static void lag_statfs(fuse_req_t req, fuse_ino_t ino) {
  lag(req, kOp_statfs);
  struct statvfs sv;
  if (fstatvfs(inode_of(req, ino)->fd, &sv) != 0) { fuse_reply_err(req, errno); return; }
  fuse_reply_statfs(req, &sv);
}

/* Extended attributes and access checks are not offered: the kernel asks
 * once, is told so, and asks no more. Counted to show that it did. */
static void lag_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  (void)ino, (void)name, (void)size;
  lag(req, kOp_getxattr);
  fuse_reply_err(req, ENOSYS);
}

static void lag_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  (void)ino, (void)size;
  lag(req, kOp_listxattr);
  fuse_reply_err(req, ENOSYS);
}

static void lag_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  (void)ino, (void)mask;
  lag(req, kOp_access);
  fuse_reply_err(req, ENOSYS);
}

static const struct fuse_lowlevel_ops kOps_table = {
    .init = lag_init,
    .lookup = lag_lookup,
    .forget = lag_forget,
    .forget_multi = lag_forget_multi,
    .getattr = lag_getattr,
    .setattr = lag_setattr,
    .readlink = lag_readlink,
    .mkdir = lag_mkdir,
    .symlink = lag_symlink,
    .unlink = lag_unlink,
    .rmdir = lag_rmdir,
    .rename = lag_rename,
    .open = lag_open,
    .create = lag_create,
    .read = lag_read,
    .write = lag_write,
    .flush = lag_flush,
    .release = lag_release,
    .fsync = lag_fsync,
    .flock = lag_flock,
    .opendir = lag_opendir,
    .readdir = lag_readdir,
    .releasedir = lag_releasedir,
    .fsyncdir = lag_fsyncdir,
    .statfs = lag_statfs,
    .getxattr = lag_getxattr,
    .listxattr = lag_listxattr,
    .access = lag_access,
};

static int usage(void) {
  fprintf(stderr, "usage: lagfs [-d MS] [-x MS] [-a SECONDS] [-e SECONDS] [-1] [-t SECONDS] [-s STATSFILE] [-l local|server|nfs]\n"
                  "             [-w | -W] [-c first|all|later] [-p] [-u] BACKING MOUNTPOINT\n");
  return 2;
}

int main(int argc, char** argv) {
  static struct Lag l = {.locks = kLocksServer, .mutex = PTHREAD_MUTEX_INITIALIZER,
                         .serial = PTHREAD_MUTEX_INITIALIZER};
  int opt;
  while ((opt = getopt(argc, argv, "d:x:a:e:1t:s:l:wWc:pu")) != -1) {
    switch (opt) {
      case 'd': {
        double ms = atof(optarg);
        long long ns = (long long)(ms * 1e6);
        l.delay.tv_sec = ns / 1000000000;
        l.delay.tv_nsec = ns % 1000000000;
        break;
      }
      case 'x': l.write_delay = ms_to_timespec(optarg); break;
      case 'a': l.delay_after = atof(optarg); break;
      case 'e': l.delay_until = atof(optarg); break;
      case '1': l.one_at_a_time = 1; break;
      case 't': l.timeout = atof(optarg); break;
      case 's': l.stats_path = optarg; break;
      case 'w': l.stamp_at_flush = 1; break;
      case 'W': l.stamp_at_release = 1; break;
      case 'c':
        if (strcmp(optarg, "first") == 0) l.cuts = kCutsFirstDropped;
        else if (strcmp(optarg, "all") == 0) l.cuts = kCutsDropped;
        else if (strcmp(optarg, "later") == 0) l.cuts = kCutsLostLater;
        else return usage();
        break;
      case 'l':
        if (strcmp(optarg, "local") == 0) l.locks = kLocksLocal;
        else if (strcmp(optarg, "server") == 0) l.locks = kLocksServer;
        else if (strcmp(optarg, "nfs") == 0) l.locks = kLocksNfs;
        else return usage();
        break;
      case 'p': l.placeholder_ino = 1; break;
      case 'u': l.untyped = 1; break;
      default: return usage();
    }
  }
  if (argc - optind != 2) return usage();
  const char* backing = argv[optind];
  const char* mountpoint = argv[optind + 1];
  if ((l.root.fd = open(backing, O_PATH | O_DIRECTORY)) < 0) {
    perror(backing);
    return 1;
  }
  l.root.nlookup = 2;

  /* A sleep of 1 ms must not become 1.05: the default timer slack is 50 us,
   * inherited by every thread the loop starts. */
  prctl(PR_SET_TIMERSLACK, 1UL);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, NULL);
  pthread_t stats_thread;
  pthread_create(&stats_thread, NULL, stats_on_signal, &l);

  char fsname[4200];
  snprintf(fsname, sizeof fsname, "-ofsname=lagfs:%s,subtype=lagfs", backing);
  char* fuse_argv[] = {argv[0], fsname, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(2, fuse_argv);
  struct fuse_session* se = fuse_session_new(&args, &kOps_table, sizeof kOps_table, &l);
  if (se == NULL) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    static const struct fuse_custom_io io = {.read = io_read, .writev = io_writev};
    if (fuse_session_mount(se, mountpoint) == 0) {
      /* The same descriptor, read and written through the hooks above. */
      if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) == 0) {
        struct fuse_loop_config* cfg = fuse_loop_cfg_create();
        /* Threads enough for every archive in flight and then some, kept
         * when idle: starting one per burst would add to every delay. With
         * 1024 archives in flight, each waits for one request while the
         * releases of those just closed are held too. */
        fuse_loop_cfg_set_max_threads(cfg, kMaxThreads);
        fuse_loop_cfg_set_idle_threads(cfg, kMaxThreads);
        /* A signal that ends the loop is the ordinary way to stop. */
        status = fuse_session_loop_mt(se, cfg) < 0;
        fuse_loop_cfg_destroy(cfg);
      }
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  dump_stats(&l);
  return status;
}
