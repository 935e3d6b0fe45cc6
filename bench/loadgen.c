// Load generator of the side-by-side bench: new tunnels per second, bulk transfer through one tunnel, and
// many idle tunnels, through an HTTP CONNECT proxy, a SOCKS5 proxy, or straight to the origin. One thread,
// non-blocking sockets on epoll, so the client costs little beside the proxy it measures.
//
//   loadgen rate --via connect|socks5|http|direct [--proxy IP:PORT] --target IP:PORT [--host NAME] [--path P]
//                [--concurrency N] [--duration S] [--close server|client] [--count N] [--ports N]
//   loadgen bulk --via ... --target IP:PORT --path /large [--streams N] [--duration S]
//   loadgen idle --via ... --target IP:PORT --path /small --count N [--concurrency N] [--duration S]
//
// Each connection: connect (to the proxy, or to the target for "direct"), open the tunnel (CONNECT and its
// 200, or the SOCKS5 greeting and request with an IPv4 destination), send one GET and read the response.
// --via http opens no tunnel: the connection is a keep-alive client of a forwarding proxy, sending GETs in
// absolute form one after another, each to the next of --ports ports from the target's.
// rate: with --close server the request asks the origin to close and the connection ends at its EOF; with
//       --close client it ends when the body is complete, closed by this side. Prints connections (for
//       --via http: requests) per second and latency percentiles (connect, or request, to end). --count
//       stops after that many connections or requests, so a run does a known amount of work.
// bulk: reads the body for --duration seconds and prints bytes and MB/s (10^6 bytes).
// idle: opens --count tunnels that each carried one exchange, prints a JSON line, then holds them until its
//       standard input closes (or a line arrives), closes them and exits. --duration bounds the opening.
// Every mode is bounded in time; the output is one JSON object per line.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum via { VIA_CONNECT, VIA_SOCKS5, VIA_HTTP, VIA_DIRECT };
enum mode { MODE_RATE, MODE_BULK, MODE_IDLE };
enum state { ST_CONNECTING, ST_PROXY_HEAD, ST_SOCKS_METHOD, ST_SOCKS_REPLY, ST_RESPONSE_HEAD, ST_BODY, ST_EOF, ST_IDLE };
enum failure { F_CONNECT, F_PROXY, F_RESPONSE, F_CLOSED, F_TIMEOUT, F_COUNT };
static const char* failure_names[F_COUNT] = {"connect", "proxy", "response", "closed", "timeout"};

struct options {
  enum mode mode;
  enum via via;
  struct sockaddr_in proxy, target;
  const char* host;
  const char* path;
  int concurrency, streams, count, ports;
  double duration;
  int server_close;
};

struct conn {
  int fd;
  enum state state;
  double started;
  size_t have;          // bytes in head[]
  long long remaining;  // body bytes still expected; -1: until EOF
  char head[4096];
};

static struct options opt;
static int epfd;
static char sink[256 * 1024];
static long long failures[F_COUNT];
static double* latencies;
static size_t latency_count, latency_capacity;
static long long body_bytes;
static unsigned requests_sent;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "loadgen: %s\n", what);
  exit(2);
}

static int parse_endpoint(const char* text, struct sockaddr_in* out) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (!colon || colon - text >= (long)sizeof host) return -1;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = 0;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, host, &out->sin_addr) == 1 ? 0 : -1;
}

static void parse_options(int argc, char** argv) {
  if (argc < 2) die("usage: loadgen rate|bulk|idle --via connect|socks5|direct [--proxy IP:PORT] --target IP:PORT ...");
  if (!strcmp(argv[1], "rate")) opt.mode = MODE_RATE;
  else if (!strcmp(argv[1], "bulk")) opt.mode = MODE_BULK;
  else if (!strcmp(argv[1], "idle")) opt.mode = MODE_IDLE;
  else die("mode must be rate, bulk or idle");
  opt.via = VIA_DIRECT;
  opt.path = "/";
  opt.concurrency = 50;
  opt.streams = 1;
  opt.count = 0;  // idle: 1000; rate: no limit
  opt.ports = 1;
  opt.duration = 10;
  opt.server_close = 1;
  int have_proxy = 0, have_target = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const char *name = argv[i], *value = argv[i + 1];
    if (!strcmp(name, "--via")) {
      if (!strcmp(value, "connect")) opt.via = VIA_CONNECT;
      else if (!strcmp(value, "socks5")) opt.via = VIA_SOCKS5;
      else if (!strcmp(value, "http")) opt.via = VIA_HTTP;
      else if (!strcmp(value, "direct")) opt.via = VIA_DIRECT;
      else die("--via must be connect, socks5, http or direct");
    } else if (!strcmp(name, "--proxy")) {
      if (parse_endpoint(value, &opt.proxy)) die("--proxy must be IPv4:port");
      have_proxy = 1;
    } else if (!strcmp(name, "--target")) {
      if (parse_endpoint(value, &opt.target)) die("--target must be IPv4:port");
      have_target = 1;
    } else if (!strcmp(name, "--host")) opt.host = value;
    else if (!strcmp(name, "--path")) opt.path = value;
    else if (!strcmp(name, "--concurrency")) opt.concurrency = atoi(value);
    else if (!strcmp(name, "--streams")) opt.streams = atoi(value);
    else if (!strcmp(name, "--count")) opt.count = atoi(value);
    else if (!strcmp(name, "--ports")) opt.ports = atoi(value);
    else if (!strcmp(name, "--duration")) opt.duration = atof(value);
    else if (!strcmp(name, "--close")) opt.server_close = strcmp(value, "client") != 0;
    else die("unknown option");
  }
  if (!have_target) die("--target is required");
  if (opt.via != VIA_DIRECT && !have_proxy) die("--proxy is required unless --via direct");
  if (opt.mode == MODE_IDLE && opt.count == 0) opt.count = 1000;
  if (opt.concurrency < 1 || opt.streams < 1 || opt.count < 0 || opt.ports < 1 || opt.duration <= 0)
    die("counts and duration must be positive");
  if (opt.via == VIA_HTTP && opt.mode != MODE_RATE) die("--via http is for rate only");
}

static void target_text(char* out, size_t size, unsigned port_offset) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &opt.target.sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, ntohs(opt.target.sin_port) + port_offset);
}

static int send_all(int fd, const void* data, size_t size) {
  // Every message here is small and goes out on a socket whose send buffer is empty.
  return send(fd, data, size, MSG_NOSIGNAL) == (ssize_t)size ? 0 : -1;
}

static void watch(struct conn* c, uint32_t events, int op) {
  struct epoll_event ev = {.events = events, .data.ptr = c};
  if (epoll_ctl(epfd, op, c->fd, &ev)) die("epoll_ctl");
}

static int start(struct conn* c) {
  memset(c, 0, offsetof(struct conn, head));
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return -1;
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const struct sockaddr_in* to = opt.via == VIA_DIRECT ? &opt.target : &opt.proxy;
  c->started = now();
  c->state = ST_CONNECTING;
  if (connect(c->fd, (const struct sockaddr*)to, sizeof *to) && errno != EINPROGRESS) {
    close(c->fd);
    c->fd = -1;
    return -1;
  }
  watch(c, EPOLLOUT, EPOLL_CTL_ADD);
  return 0;
}

static int send_request(struct conn* c) {
  char request[1024], target[64], authority[128];
  target_text(target, sizeof target, requests_sent++ % (unsigned)opt.ports);
  // A name given by --host goes with the port chosen, as a client of a forwarding proxy names its origin.
  if (opt.host && opt.via == VIA_HTTP) snprintf(authority, sizeof authority, "%s%s", opt.host, strchr(target, ':'));
  else snprintf(authority, sizeof authority, "%s", opt.host ? opt.host : target);
  int close_it = opt.mode == MODE_RATE && opt.server_close && opt.via != VIA_HTTP;
  int n = snprintf(request, sizeof request, "GET %s%s%s HTTP/1.1\r\nHost: %s\r\n%s\r\n",
                   opt.via == VIA_HTTP ? "http://" : "", opt.via == VIA_HTTP ? authority : "", opt.path,
                   authority, close_it ? "Connection: close\r\n" : "");
  c->have = 0;
  c->state = ST_RESPONSE_HEAD;
  return send_all(c->fd, request, (size_t)n);
}

// After connect: the first message of the tunnel set-up, or the request itself.
static int connected(struct conn* c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) || err) return -1;
  watch(c, EPOLLIN, EPOLL_CTL_MOD);
  if (opt.via == VIA_CONNECT) {
    char request[256], target[64];
    target_text(target, sizeof target, 0);
    int n = snprintf(request, sizeof request, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target);
    c->state = ST_PROXY_HEAD;
    return send_all(c->fd, request, (size_t)n);
  }
  if (opt.via == VIA_SOCKS5) {
    static const unsigned char greeting[] = {5, 1, 0};
    c->state = ST_SOCKS_METHOD;
    return send_all(c->fd, greeting, sizeof greeting);
  }
  return send_request(c);
}

// Reads into head[] until `want` bytes are there (want 0: until the end of an HTTP head). Returns 1 when
// complete, 0 when more is needed, -1 on EOF or error.
static int read_head(struct conn* c, size_t want) {
  for (;;) {
    if (want ? c->have >= want : (c->have >= 4 && memmem(c->head, c->have, "\r\n\r\n", 4))) return 1;
    size_t room = want ? want - c->have : sizeof c->head - 1 - c->have;
    if (room == 0) return -1;
    ssize_t n = recv(c->fd, c->head + c->have, room, 0);
    if (n > 0) {
      c->have += (size_t)n;
      c->head[c->have] = 0;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

static int response_head(struct conn* c) {
  if (strncmp(c->head, "HTTP/1.", 7) || strncmp(c->head + 8, " 200", 4)) return -1;
  char* end = memmem(c->head, c->have, "\r\n\r\n", 4) + 4;
  size_t extra = c->have - (size_t)(end - c->head);
  const char* length = strcasestr(c->head, "\r\ncontent-length:");
  c->remaining = length ? atoll(length + 17) : -1;
  if (c->remaining >= 0) c->remaining -= (long long)extra;
  body_bytes += (long long)extra;
  c->state = ST_BODY;
  return 0;
}

static void record(double latency) {
  if (latency_count == latency_capacity) {
    latency_capacity = latency_capacity ? 2 * latency_capacity : 65536;
    latencies = realloc(latencies, latency_capacity * sizeof *latencies);
    if (!latencies) die("out of memory");
  }
  latencies[latency_count++] = latency;
}

static void finish(struct conn* c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
}

static void fail(struct conn* c, enum failure why) {
  failures[why]++;
  finish(c);
}

// Reads the body; for bulk it runs until the caller stops it. Returns 1 when the exchange is over.
static int read_body(struct conn* c) {
  for (;;) {
    size_t want = sizeof sink;
    if (c->remaining >= 0 && (long long)want > c->remaining) want = (size_t)c->remaining;
    if (want == 0) return 1;
    ssize_t n = recv(c->fd, sink, want, 0);
    if (n > 0) {
      body_bytes += n;
      if (c->remaining >= 0) c->remaining -= n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return c->remaining < 0 && n == 0 ? 1 : -1;
  }
}

// Advances one connection on readiness. Returns 1 when its exchange completed, 0 while it goes on,
// -1 after it failed (already counted and closed).
static int advance(struct conn* c, uint32_t events) {
  int r;
  switch (c->state) {
    case ST_CONNECTING:
      if (connected(c)) return fail(c, F_CONNECT), -1;
      return 0;
    case ST_PROXY_HEAD:
      r = read_head(c, 0);
      if (r < 0) return fail(c, F_PROXY), -1;
      if (r == 0) return 0;
      if (strncmp(c->head + 8, " 200", 4)) return fail(c, F_PROXY), -1;
      return send_request(c) ? (fail(c, F_PROXY), -1) : 0;
    case ST_SOCKS_METHOD:
      r = read_head(c, 2);
      if (r < 0 || (r == 1 && (c->head[0] != 5 || c->head[1] != 0))) return fail(c, F_PROXY), -1;
      if (r == 0) return 0;
      {
        unsigned char request[10] = {5, 1, 0, 1};
        memcpy(request + 4, &opt.target.sin_addr, 4);
        memcpy(request + 8, &opt.target.sin_port, 2);
        c->have = 0;
        c->state = ST_SOCKS_REPLY;
        if (send_all(c->fd, request, sizeof request)) return fail(c, F_PROXY), -1;
      }
      return 0;
    case ST_SOCKS_REPLY:
      // The reply to an IPv4 request is 10 bytes when the bound address is IPv4, as every peer here answers.
      r = read_head(c, 10);
      if (r < 0 || (r == 1 && (c->head[0] != 5 || c->head[1] != 0 || c->head[3] != 1))) return fail(c, F_PROXY), -1;
      if (r == 0) return 0;
      return send_request(c) ? (fail(c, F_PROXY), -1) : 0;
    case ST_RESPONSE_HEAD:
      r = read_head(c, 0);
      if (r < 0) return fail(c, F_RESPONSE), -1;
      if (r == 0) return 0;
      if (response_head(c)) return fail(c, F_RESPONSE), -1;
      /* fall through */
    case ST_BODY:
      r = read_body(c);
      if (r < 0) return fail(c, opt.mode == MODE_BULK ? F_CLOSED : F_RESPONSE), -1;
      if (r == 0) return 0;
      if (opt.mode == MODE_RATE && opt.server_close && opt.via != VIA_HTTP && c->remaining >= 0) {
        c->state = ST_EOF;
        return advance(c, events);
      }
      return 1;
    case ST_EOF: {
      ssize_t n = recv(c->fd, sink, sizeof sink, 0);
      if (n == 0) return 1;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return fail(c, F_CLOSED), -1;
    }
    case ST_IDLE:
      // Anything on an idle tunnel (data or its end) means the peer dropped it.
      return fail(c, F_CLOSED), -1;
  }
  return 0;
}

static double percentile(double p) {
  if (latency_count == 0) return 0;
  size_t i = (size_t)(p * (double)(latency_count - 1) + 0.5);
  return latencies[i];
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void print_failures(void) {
  printf("\"failures\": {");
  for (int i = 0; i < F_COUNT; i++) printf("%s\"%s\": %lld", i ? ", " : "", failure_names[i], failures[i]);
  printf("}");
}

static long long units_started;

// Whether another connection (or, for --via http, request) may begin: before the deadline and the count.
static int may_begin(double deadline) {
  if (now() >= deadline || (opt.count > 0 && units_started >= opt.count)) return 0;
  units_started++;
  return 1;
}

// The next unit after one completed: for --via http the next request on the same connection.
static void next_unit(struct conn* c, double deadline) {
  if (opt.via == VIA_HTTP && c->fd >= 0) {
    if (!may_begin(deadline)) return finish(c);
    c->started = now();
    if (send_request(c)) fail(c, F_RESPONSE);
    return;
  }
  finish(c);
  if (may_begin(deadline) && start(c)) fail(c, F_CONNECT);
}

static void run_rate(void) {
  struct conn* conns = calloc((size_t)opt.concurrency, sizeof *conns);
  struct epoll_event events[256];
  double begin = now(), deadline = begin + opt.duration;
  for (int i = 0; i < opt.concurrency; i++) {
    conns[i].fd = -1;
    if (may_begin(deadline) && start(&conns[i])) fail(&conns[i], F_CONNECT);
  }
  long long completed = 0;
  int open = 1;
  while (now() < deadline && open) {
    int n = epoll_wait(epfd, events, 256, 50);
    for (int i = 0; i < n; i++) {
      struct conn* c = events[i].data.ptr;
      int r = advance(c, events[i].events);
      if (r == 0) continue;
      if (r == 1) {
        record(now() - c->started);
        completed++;
        next_unit(c, deadline);
      } else if (may_begin(deadline) && start(c)) {
        fail(c, F_CONNECT);
      }
    }
    // A connection that failed to start is retried on the next turn rather than spinning here.
    open = 0;
    for (int i = 0; i < opt.concurrency; i++) {
      if (conns[i].fd < 0 && may_begin(deadline) && start(&conns[i])) failures[F_CONNECT]++;
      open |= conns[i].fd >= 0;
    }
  }
  double elapsed = now() - begin;
  for (int i = 0; i < opt.concurrency; i++) finish(&conns[i]);
  qsort(latencies, latency_count, sizeof *latencies, by_value);
  printf("{\"mode\": \"rate\", \"seconds\": %.3f, \"completed\": %lld, \"per_second\": %.1f, "
         "\"p50_ms\": %.3f, \"p99_ms\": %.3f, ",
         elapsed, completed, (double)completed / elapsed, percentile(0.50) * 1e3, percentile(0.99) * 1e3);
  print_failures();
  printf("}\n");
}

static void run_bulk(void) {
  struct conn* conns = calloc((size_t)opt.streams, sizeof *conns);
  struct epoll_event events[64];
  double begin = now(), deadline = begin + opt.duration, first_byte = 0;
  for (int i = 0; i < opt.streams; i++)
    if (start(&conns[i])) fail(&conns[i], F_CONNECT);
  int open = opt.streams;
  while (open > 0 && now() < deadline) {
    int n = epoll_wait(epfd, events, 64, 50);
    for (int i = 0; i < n; i++) {
      struct conn* c = events[i].data.ptr;
      long long before = body_bytes;
      int r = advance(c, events[i].events);
      if (first_byte == 0 && body_bytes > before) first_byte = now();
      if (r != 0) {
        if (r == 1) finish(c);
        open--;
      }
    }
  }
  double end = now();
  double moving = first_byte ? end - first_byte : 0;
  for (int i = 0; i < opt.streams; i++) finish(&conns[i]);
  printf("{\"mode\": \"bulk\", \"seconds\": %.3f, \"bytes\": %lld, \"mb_per_second\": %.1f, ", moving, body_bytes,
         moving > 0 ? (double)body_bytes / moving / 1e6 : 0.0);
  print_failures();
  printf("}\n");
}

static void run_idle(void) {
  struct conn* conns = calloc((size_t)opt.count, sizeof *conns);
  struct epoll_event events[256];
  double begin = now(), deadline = begin + opt.duration;
  int next = 0, pending = 0, held = 0;
  while ((next < opt.count || pending > 0) && now() < deadline) {
    while (next < opt.count && pending < opt.concurrency) {
      if (start(&conns[next])) fail(&conns[next], F_CONNECT);
      else pending++;
      next++;
    }
    int n = epoll_wait(epfd, events, 256, 50);
    for (int i = 0; i < n; i++) {
      struct conn* c = events[i].data.ptr;
      int was_pending = c->state != ST_IDLE;
      int r = advance(c, events[i].events);
      if (r == 0) continue;
      if (was_pending) pending--;
      else held--;
      if (r == 1) {
        c->state = ST_IDLE;
        held++;
      }
    }
  }
  for (int i = 0; i < opt.count; i++)
    if (conns[i].fd >= 0 && conns[i].state != ST_IDLE) fail(&conns[i], F_TIMEOUT);
  printf("{\"mode\": \"idle\", \"seconds\": %.3f, \"open\": %d, ", now() - begin, held);
  print_failures();
  printf("}\n");
  fflush(stdout);
  // Hold until told; a tunnel the peer drops meanwhile is counted when the second line is printed.
  struct pollfd in = {.fd = STDIN_FILENO, .events = POLLIN};
  for (;;) {
    if (poll(&in, 1, 50) != 0) break;
    int n = epoll_wait(epfd, events, 256, 0);
    for (int i = 0; i < n; i++) {
      struct conn* c = events[i].data.ptr;
      if (c->fd >= 0) {
        advance(c, events[i].events);
        held--;
      }
    }
  }
  printf("{\"mode\": \"idle\", \"still_open\": %d}\n", held);
  fflush(stdout);
  for (int i = 0; i < opt.count; i++) finish(&conns[i]);
}

int main(int argc, char** argv) {
  parse_options(argc, argv);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) die("epoll_create1");
  switch (opt.mode) {
    case MODE_RATE: run_rate(); break;
    case MODE_BULK: run_bulk(); break;
    case MODE_IDLE: run_idle(); break;
  }
  return 0;
}
