/* The chat user of the benchmark: one client connection that sends "echo N" and matches each
 * answer "N " by its body, so that answers may come back in any order. Driven by one command
 * per line on standard input; each command prints one line of results on standard output.
 *
 * usage: loadgen PORT USER@DOMAIN PASSWORD CA_FILE
 *   await BARE SECONDS          "waiting" at once, then "presence NS" (CLOCK_MONOTONIC) when
 *                               BARE's available presence arrives, or "presence-timeout"
 *   latency TO COUNT            COUNT round trips one after another:
 *                               "latency lost=L dup=D stale=S samples=US,US,..."
 *   throughput TO COUNT WINDOW  COUNT commands with at most WINDOW unanswered:
 *                               "throughput answered=A lost=L dup=D stale=S errors=E wall_s=W
 *                                cpu_s=C"
 *   quit
 * TO is a bare address, or "self" for this connection's own full address (one pass through
 * the server, no robot). Sequence numbers never repeat within a run, so a late answer from an
 * earlier command shows as stale rather than as an answer. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "mini_xmpp.h"

#define ANSWER_BOUND_MS 10000 /* a command without an answer for this long is lost */
#define DUP_WATCH_MS 300      /* after the last answer, how long a second answer is waited for */

struct phase {
  uint64_t base;           /* first sequence number of the command */
  uint64_t count;
  unsigned char *seen;     /* answers per sequence number, saturating */
  int64_t *answered_at;
  uint64_t answered, dup, stale, errors;
  int64_t last_answer_ns;
  /* await */
  const char *await_bare;
  int64_t presence_ns;
};

static struct phase ph;
static uint64_t next_seq = 1;

static int bare_equals(const char *from, const char *bare) {
  size_t n = strcspn(from, "/");
  return strlen(bare) == n && memcmp(from, bare, n) == 0;
}

/* "echo N" (self) or "N " (robot) -> N; 0 when the body is neither. */
static uint64_t sequence_of(const char *body, size_t len) {
  if (len >= 5 && memcmp(body, "echo ", 5) == 0) {
    body += 5;
    len -= 5;
  } else if (len && body[len - 1] == ' ') {
    len -= 1;
  } else {
    return 0;
  }
  if (len == 0 || len > 19) return 0;
  uint64_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (body[i] < '0' || body[i] > '9') return 0;
    n = n * 10 + (uint64_t)(body[i] - '0');
  }
  return n;
}

static void on_stanza(struct mx_conn *c, const struct mx_stanza *s, void *arg) {
  (void)c;
  (void)arg;
  if (strcmp(s->name, "presence") == 0) {
    if (ph.await_bare && !s->type[0] && bare_equals(s->from, ph.await_bare) && !ph.presence_ns) {
      ph.presence_ns = mx_now_ns();
    }
    return;
  }
  if (strcmp(s->name, "message") != 0) return;
  if (strcmp(s->type, "error") == 0) {
    ph.errors++;
    return;
  }
  if (!s->body) return;
  uint64_t seq = sequence_of(s->body, s->body_len);
  if (seq < ph.base || seq >= ph.base + ph.count) {
    ph.stale++;
    return;
  }
  uint64_t i = seq - ph.base;
  if (ph.seen[i]++ == 0) {
    ph.answered++;
    ph.last_answer_ns = ph.answered_at[i] = mx_now_ns();
  } else {
    ph.dup++;
    if (ph.seen[i] == 0) ph.seen[i] = 255;
  }
}

static void begin(uint64_t count) {
  free(ph.seen);
  free(ph.answered_at);
  memset(&ph, 0, sizeof ph);
  ph.base = next_seq;
  ph.count = count;
  next_seq += count;
  ph.seen = calloc(count ? count : 1, 1);
  ph.answered_at = calloc(count ? count : 1, sizeof *ph.answered_at);
}

/* Reads whatever already waits, so it is not charged to the next command. */
static void drain(struct mx_conn *c) {
  while (mx_pump(c, 0, on_stanza, NULL)) {
  }
}

static void send_command(struct mx_conn *c, const char *to, uint64_t seq) {
  char body[32], id[32];
  int n = snprintf(body, sizeof body, "echo %" PRIu64, seq);
  snprintf(id, sizeof id, "l%" PRIu64, seq);
  mx_queue_message(c, to, id, body, (size_t)n);
}

static void watch_for_duplicates(struct mx_conn *c) {
  int64_t until = mx_now_ns() + (int64_t)DUP_WATCH_MS * 1000000;
  for (int64_t now; (now = mx_now_ns()) < until;) {
    mx_pump(c, (int)((until - now) / 1000000) + 1, on_stanza, NULL);
  }
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

static void run_await(struct mx_conn *c, const char *bare, double seconds) {
  drain(c);
  begin(0);
  ph.await_bare = bare;
  puts("waiting");
  fflush(stdout);
  int64_t until = mx_now_ns() + (int64_t)(seconds * 1e9);
  while (!ph.presence_ns && mx_now_ns() < until) mx_pump(c, 100, on_stanza, NULL);
  if (ph.presence_ns) {
    printf("presence %" PRId64 "\n", ph.presence_ns);
  } else {
    puts("presence-timeout");
  }
}

static void run_latency(struct mx_conn *c, const char *to, uint64_t count) {
  drain(c);
  begin(count);
  int64_t *sent_at = calloc(count ? count : 1, sizeof *sent_at);
  uint64_t lost = 0;
  for (uint64_t i = 0; i < count; ++i) {
    send_command(c, to, ph.base + i);
    sent_at[i] = mx_now_ns();
    mx_flush(c);
    int64_t until = sent_at[i] + (int64_t)ANSWER_BOUND_MS * 1000000;
    while (!ph.seen[i] && mx_now_ns() < until) mx_pump(c, 100, on_stanza, NULL);
    if (!ph.seen[i]) lost++;
  }
  watch_for_duplicates(c);
  printf("latency lost=%" PRIu64 " dup=%" PRIu64 " stale=%" PRIu64 " errors=%" PRIu64 " samples=",
         lost, ph.dup, ph.stale, ph.errors);
  int first = 1;
  for (uint64_t i = 0; i < count; ++i) {
    if (!ph.answered_at[i]) continue;
    printf(first ? "%.1f" : ",%.1f", (double)(ph.answered_at[i] - sent_at[i]) / 1000.0);
    first = 0;
  }
  putchar('\n');
  free(sent_at);
}

static void run_throughput(struct mx_conn *c, const char *to, uint64_t count, uint64_t window) {
  drain(c);
  begin(count);
  double cpu0 = cpu_seconds();
  int64_t start = mx_now_ns();
  int64_t progress_at = start;
  uint64_t sent = 0, seen_answered = 0;
  while (ph.answered < count) {
    while (sent < count && sent - ph.answered < window) send_command(c, to, ph.base + sent++);
    mx_flush(c);
    mx_pump(c, 100, on_stanza, NULL);
    int64_t now = mx_now_ns();
    if (ph.answered != seen_answered) {
      seen_answered = ph.answered;
      progress_at = now;
    } else if (now - progress_at > (int64_t)ANSWER_BOUND_MS * 1000000) {
      break;  /* the rest is lost */
    }
  }
  int64_t end = ph.last_answer_ns ? ph.last_answer_ns : mx_now_ns();
  double cpu = cpu_seconds() - cpu0;
  watch_for_duplicates(c);
  printf("throughput answered=%" PRIu64 " lost=%" PRIu64 " dup=%" PRIu64 " stale=%" PRIu64
         " errors=%" PRIu64 " wall_s=%.6f cpu_s=%.6f\n",
         ph.answered, count - ph.answered, ph.dup, ph.stale, ph.errors,
         (double)(end - start) / 1e9, cpu);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PORT USER@DOMAIN PASSWORD CA_FILE\n", argv[0]);
    return 2;
  }
  char user[256];
  const char *at = strchr(argv[2], '@');
  if (!at || (size_t)(at - argv[2]) >= sizeof user) return 2;
  memcpy(user, argv[2], (size_t)(at - argv[2]));
  user[at - argv[2]] = '\0';
  struct mx_conn *c = mx_login(atoi(argv[1]), user, at + 1, argv[3], argv[4]);
  printf("ready %s\n", mx_jid(c));
  fflush(stdout);

  char line[1024];
  while (fgets(line, sizeof line, stdin)) {
    char cmd[32], to[512];
    unsigned long long a = 0, b = 0;
    double seconds = 0;
    int n = sscanf(line, "%31s %511s", cmd, to);
    if (n < 1) continue;
    const char *target = (n == 2 && strcmp(to, "self") == 0) ? mx_jid(c) : to;
    if (strcmp(cmd, "quit") == 0) break;
    if (strcmp(cmd, "await") == 0 && sscanf(line, "%*s %*s %lf", &seconds) == 1) {
      run_await(c, to, seconds);
    } else if (strcmp(cmd, "latency") == 0 && sscanf(line, "%*s %*s %llu", &a) == 1) {
      run_latency(c, target, a);
    } else if (strcmp(cmd, "throughput") == 0 &&
               sscanf(line, "%*s %*s %llu %llu", &a, &b) == 2 && b > 0) {
      run_throughput(c, target, a, b);
    } else {
      printf("error unknown command: %s", line);
    }
    fflush(stdout);
  }
  return 0;
}
