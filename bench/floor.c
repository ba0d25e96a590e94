/* The floor: the fewest system calls that updating an archive's comment in
 * place cannot avoid, and nothing else. For each archive: open, fstat, one
 * read of the tail, one write of the length and comment, the length change,
 * the time restore, close. It checks nothing a careful tool must check (no
 * rule for which record counts, no undo); it only sets the bound that
 * welpo's cost is measured against.
 *
 * usage: welpo_floor COMMENTFILE ARCHIVE|DIRECTORY
 * A directory is read once and every *.zip in it is updated, in one process. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kTail = 22 + 65535 };
static char tail[kTail];
static char field[2 + 4096];
static size_t field_len;

static void update(int dirfd, const char* name) {
  int fd = openat(dirfd, name, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t size = st.st_size, len = size < kTail ? size : kTail, start = size - len;
    if (pread(fd, tail, (size_t)len, start) == len) {
      for (off_t p = len - 22; p >= 0; --p) {
        if (memcmp(tail + p, "PK\5\6", 4) == 0) {
          off_t at = start + p + 20;
          if (pwrite(fd, field, field_len, at) == (ssize_t)field_len) {
            ftruncate(fd, at + (off_t)field_len);
          }
          break;
        }
      }
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(fd, times);
    }
  }
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: welpo_floor COMMENTFILE ARCHIVE|DIRECTORY\n");
    return 2;
  }
  int cfd = open(argv[1], O_RDONLY);
  ssize_t n = cfd < 0 ? -1 : read(cfd, field + 2, sizeof field - 2);
  if (n < 0) return 2;
  close(cfd);
  field[0] = (char)(n & 0xff);
  field[1] = (char)(n >> 8);
  field_len = 2 + (size_t)n;

  DIR* d = opendir(argv[2]);
  if (d == NULL) {
    update(AT_FDCWD, argv[2]);
    return 0;
  }
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    size_t len = strlen(e->d_name);
    if (len > 4 && strcmp(e->d_name + len - 4, ".zip") == 0) update(dirfd(d), e->d_name);
  }
  closedir(d);
  return 0;
}
