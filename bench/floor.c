/* The floor: the fewest system calls that updating an archive's comment in
 * place cannot avoid, and nothing else. For each archive: open, fstat, one
 * read of the tail, one write of the length and comment, the length change
 * where the comment shrank, the flush to storage, the time restore and its
 * flush, close.
 * It checks nothing a careful tool must check (no rule for which record
 * counts, no lock, no undo); it only sets the bound that welpo's cost is
 * measured against.
 *
 * usage: welpo_floor [-j K] COMMENTFILE ARCHIVE|DIRECTORY
 * A directory is read once and every *.zip in it is updated, in one process;
 * with -j K, K threads update K archives at once (default 1: one after the
 * other, on the main thread alone). A thread refused is said on standard
 * error and the run ends with status 3 once the others are done, so that
 * a timing of fewer threads than asked for is not taken for K's. */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kTail = 22 + 65535, kMaxJobs = 1024 };
static char field[2 + 4096];
static size_t field_len;

static void update(int dirfd, const char* name, char* tail) {
  int fd = openat(dirfd, name, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t size = st.st_size, len = size < kTail ? size : kTail, start = size - len;
    if (pread(fd, tail, (size_t)len, start) == len) {
      for (off_t p = len - 22; p >= 0; --p) {
        if (memcmp(tail + p, "PK\5\6", 4) == 0) {
          off_t at = start + p + 20, end = at + (off_t)field_len;
          if (pwrite(fd, field, field_len, at) == (ssize_t)field_len && end < size) ftruncate(fd, end);
          fdatasync(fd);
          break;
        }
      }
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      /* The times must last a power cut as the bytes do, so they are
       * flushed too, as welpo flushes them before it says it is ready. */
      if (futimens(fd, times) == 0) fsync(fd);
    }
  }
  close(fd);
}

/* The archives of a directory, handed out to the threads one at a time. */
struct Queue {
  int dirfd;
  char** names;
  size_t count;
  atomic_size_t next;
};

static void* worker(void* arg) {
  struct Queue* q = arg;
  char* tail = malloc(kTail);
  if (tail == NULL) return NULL;
  for (size_t i; (i = atomic_fetch_add(&q->next, 1)) < q->count;) update(q->dirfd, q->names[i], tail);
  free(tail);
  return NULL;
}

static int usage(void) {
  fprintf(stderr, "usage: welpo_floor [-j K] COMMENTFILE ARCHIVE|DIRECTORY\n");
  return 2;
}

int main(int argc, char** argv) {
  int jobs = 1;
  if (argc > 1 && strcmp(argv[1], "-j") == 0) {
    if (argc < 3 || (jobs = atoi(argv[2])) < 1 || jobs > kMaxJobs) return usage();
    argv += 2, argc -= 2;
  }
  if (argc != 3) return usage();
  int cfd = open(argv[1], O_RDONLY);
  ssize_t n = cfd < 0 ? -1 : read(cfd, field + 2, sizeof field - 2);
  if (n < 0) return 2;
  close(cfd);
  field[0] = (char)(n & 0xff);
  field[1] = (char)(n >> 8);
  field_len = 2 + (size_t)n;

  static char tail[kTail];
  DIR* d = opendir(argv[2]);
  if (d == NULL) {
    update(AT_FDCWD, argv[2], tail);
    return 0;
  }
  struct Queue q = {.dirfd = dirfd(d)};
  size_t capacity = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    size_t len = strlen(e->d_name);
    if (len <= 4 || strcmp(e->d_name + len - 4, ".zip") != 0) continue;
    if (q.count == capacity && (q.names = realloc(q.names, (capacity = capacity * 2 + 64) * sizeof *q.names)) == NULL)
      return 1;
    if ((q.names[q.count++] = strdup(e->d_name)) == NULL) return 1;
  }
  if (jobs == 1) {
    for (size_t i = 0; i < q.count; ++i) update(q.dirfd, q.names[i], tail);
  } else {
    static pthread_t threads[kMaxJobs];
    /* The tail is on the heap, so a small stack will do; 1024 threads of
     * the default 8 MiB would reserve 8 GiB of address space. */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    int started = 0;
    while (started < jobs && pthread_create(&threads[started], &attr, worker, &q) == 0) ++started;
    pthread_attr_destroy(&attr);
    if (started == 0) return 1;
    for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    if (started < jobs) {
      fprintf(stderr, "welpo_floor: %d of %d threads started\n", started, jobs);
      closedir(d);
      return 3;
    }
  }
  closedir(d);
  return 0;
}
