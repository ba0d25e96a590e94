/* delayrelay: a TCP relay on loopback that holds every byte D/2 ms in each
 * direction, so that a client and a server on this machine talk as over a
 * link with a round trip of D ms. The order of the bytes is kept and a
 * stream is never held back by the one before it: what arrives while
 * earlier bytes wait goes out D/2 ms after its own arrival.
 *
 * usage: delayrelay [-d MS] LISTEN_PORT TARGET_PORT
 *   -d MS   round trip added (default 0; fractions allowed), half each way
 * Every connection made to 127.0.0.1:LISTEN_PORT gets one of its own to
 * 127.0.0.1:TARGET_PORT. It runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct timespec half;  /* the delay of one direction */

struct Chunk {
  struct Chunk* next;
  struct timespec due;
  size_t len;
  char data[];
};

/* One direction: a reader that stamps what it gets and a writer that sends
 * it when due. The queue is under the mutex; `closed` says the reader met
 * the end, after which the writer sends what is left and shuts its side. */
struct Pipe {
  int from, to;
  pthread_mutex_t mutex;
  pthread_cond_t ready;
  struct Chunk *head, *tail;
  int closed;
};

static struct timespec later(struct timespec t, struct timespec by) {
  t.tv_sec += by.tv_sec;
  t.tv_nsec += by.tv_nsec;
  if (t.tv_nsec >= 1000000000) t.tv_sec++, t.tv_nsec -= 1000000000;
  return t;
}

static void* reader(void* arg) {
  struct Pipe* p = arg;
  for (;;) {
    struct Chunk* c = malloc(sizeof *c + 65536);
    if (c == NULL) break;
    ssize_t n;
    while ((n = read(p->from, c->data, 65536)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
      free(c);
      break;
    }
    clock_gettime(CLOCK_MONOTONIC, &c->due);
    c->due = later(c->due, half);
    c->len = (size_t)n;
    c->next = NULL;
    pthread_mutex_lock(&p->mutex);
    if (p->tail) p->tail->next = c;
    else p->head = c;
    p->tail = c;
    pthread_cond_signal(&p->ready);
    pthread_mutex_unlock(&p->mutex);
  }
  pthread_mutex_lock(&p->mutex);
  p->closed = 1;
  pthread_cond_signal(&p->ready);
  pthread_mutex_unlock(&p->mutex);
  return NULL;
}

static void* writer(void* arg) {
  struct Pipe* p = arg;
  for (;;) {
    pthread_mutex_lock(&p->mutex);
    while (p->head == NULL && !p->closed) pthread_cond_wait(&p->ready, &p->mutex);
    struct Chunk* c = p->head;
    if (c != NULL && (p->head = c->next) == NULL) p->tail = NULL;
    pthread_mutex_unlock(&p->mutex);
    if (c == NULL) break;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &c->due, NULL) == EINTR) {
    }
    for (size_t off = 0; off < c->len;) {
      ssize_t n = write(p->to, c->data + off, c->len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        free(c);
        shutdown(p->from, SHUT_RD);
        goto done;
      }
      off += (size_t)n;
    }
    free(c);
  }
done:
  shutdown(p->to, SHUT_WR);
  return NULL;
}

static int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

struct Link {
  int client, target;
};

/* Both directions of one connection; the sockets close once both end. */
static void* serve(void* arg) {
  struct Link* link = arg;
  struct Pipe pipes[2] = {{.from = link->client, .to = link->target}, {.from = link->target, .to = link->client}};
  pthread_t threads[4];
  for (int i = 0; i < 2; ++i) {
    pthread_mutex_init(&pipes[i].mutex, NULL);
    pthread_cond_init(&pipes[i].ready, NULL);
    pthread_create(&threads[2 * i], NULL, reader, &pipes[i]);
    pthread_create(&threads[2 * i + 1], NULL, writer, &pipes[i]);
  }
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  close(link->client);
  close(link->target);
  free(link);
  return NULL;
}

int main(int argc, char** argv) {
  double ms = 0;
  int opt;
  while ((opt = getopt(argc, argv, "d:")) != -1) {
    if (opt != 'd') goto usage;
    ms = atof(optarg);
  }
  if (argc - optind != 2) goto usage;
  long long ns = (long long)(ms * 1e6 / 2);
  half.tv_sec = ns / 1000000000;
  half.tv_nsec = ns % 1000000000;
  int listen_port = atoi(argv[optind]), target_port = atoi(argv[optind + 1]);

  /* A sleep of 2.5 ms must not become 2.55: the default timer slack is 50 us. */
  prctl(PR_SET_TIMERSLACK, 1UL);
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)listen_port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 16) != 0) {
    perror("delayrelay: listen");
    return 1;
  }
  for (;;) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) {
      if (errno == EINTR) continue;
      perror("delayrelay: accept");
      return 1;
    }
    int t = connect_to(target_port);
    if (t < 0) {
      perror("delayrelay: connect");
      close(c);
      continue;
    }
    /* Each chunk goes out when due, not when Nagle's rule would send it. */
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct Link* link = malloc(sizeof *link);
    if (link == NULL) {
      close(c);
      close(t);
      continue;
    }
    *link = (struct Link){c, t};
    pthread_t th;
    if (pthread_create(&th, NULL, serve, link) != 0) {
      close(c);
      close(t);
      free(link);
      continue;
    }
    pthread_detach(th);
  }
usage:
  fprintf(stderr, "usage: delayrelay [-d MS] LISTEN_PORT TARGET_PORT\n");
  return 2;
}
