/* The floor of the chat benchmark: an echo robot with no logic at all. It answers every message
 * at once, to the sender's bare address, with the body minus "echo " and each word followed
 * by a space ("echo a b" -> "a b "), all answers of one read in one write. The answers have
 * the robot's wire form (a 16-digit id, xml:lang), so the server's share of a round trip is
 * the same for both.
 *
 * usage: instant_echo PORT USER@DOMAIN PASSWORD CA_FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mini_xmpp.h"

static char *answer;
static size_t answer_cap;
static unsigned long long answers;

static void on_stanza(struct mx_conn *c, const struct mx_stanza *s, void *arg) {
  (void)arg;
  if (strcmp(s->name, "message") != 0 || !s->body || strcmp(s->type, "error") == 0) return;
  const char *words = s->body;
  size_t len = s->body_len;
  if (len >= 5 && memcmp(words, "echo ", 5) == 0) {
    words += 5;
    len -= 5;
  } else if (len == 4 && memcmp(words, "echo", 4) == 0) {
    len = 0;
  }
  if (len + 2 > answer_cap) {
    answer_cap = len + 64;
    answer = realloc(answer, answer_cap);
  }
  memcpy(answer, words, len);
  if (len) answer[len++] = ' ';
  char bare[256];
  size_t n = strcspn(s->from, "/");
  memcpy(bare, s->from, n);
  bare[n] = '\0';
  char id[17];
  snprintf(id, sizeof id, "%016llx", ++answers);
  mx_queue_answer(c, bare, id, answer, len);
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
  printf("online %s\n", mx_jid(c));
  fflush(stdout);
  for (;;) mx_pump(c, -1, on_stanza, NULL);
}
