/* A peer echo robot on libstrophe: answers "echo a b" with "a b " to the sender's bare
 * address, the way an author of a small libstrophe robot would write it.
 *
 * usage: strophe_echo PORT USER@DOMAIN PASSWORD CA_FILE */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <strophe.h>

static int on_message(xmpp_conn_t *conn, xmpp_stanza_t *stanza, void *userdata) {
  xmpp_ctx_t *ctx = userdata;
  const char *type = xmpp_stanza_get_type(stanza);
  const char *from = xmpp_stanza_get_from(stanza);
  if ((type && strcmp(type, "error") == 0) || !from) return 1;
  char *body = xmpp_message_get_body(stanza);
  if (!body) return 1;
  const char *words = body;
  if (strncmp(words, "echo ", 5) == 0) words += 5;
  else if (strcmp(words, "echo") == 0) words = "";
  size_t len = strlen(words);
  char *text = malloc(len + 2);
  memcpy(text, words, len);
  if (len) text[len++] = ' ';
  text[len] = '\0';

  char *bare = xmpp_jid_bare(ctx, from);
  xmpp_stanza_t *reply = xmpp_message_new(ctx, "chat", bare, NULL);
  xmpp_message_set_body(reply, text);
  xmpp_send(conn, reply);
  xmpp_stanza_release(reply);
  xmpp_free(ctx, bare);
  xmpp_free(ctx, body);
  free(text);
  return 1;
}

static void on_connection(xmpp_conn_t *conn, xmpp_conn_event_t status, int error,
                          xmpp_stream_error_t *stream_error, void *userdata) {
  (void)error;
  (void)stream_error;
  xmpp_ctx_t *ctx = userdata;
  if (status != XMPP_CONN_CONNECT) {
    fprintf(stderr, "strophe_echo: disconnected\n");
    xmpp_stop(ctx);
    return;
  }
  xmpp_handler_add(conn, on_message, NULL, "message", NULL, ctx);
  xmpp_stanza_t *presence = xmpp_presence_new(ctx);
  xmpp_send(conn, presence);
  xmpp_stanza_release(presence);
  printf("online\n");
  fflush(stdout);
}

/* Small stanzas back and forth: Nagle's algorithm would hold each answer for an ACK. */
static int no_delay(xmpp_conn_t *conn, void *sock) {
  (void)conn;
  int on = 1;
  return setsockopt(*(int *)sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PORT USER@DOMAIN PASSWORD CA_FILE\n", argv[0]);
    return 2;
  }
  xmpp_initialize();
  xmpp_ctx_t *ctx = xmpp_ctx_new(NULL, NULL);
  /* The library's loop wakes every millisecond by default; a robot waits for its socket. */
  xmpp_ctx_set_timeout(ctx, 1000);
  xmpp_conn_t *conn = xmpp_conn_new(ctx);
  xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS);
  xmpp_conn_set_jid(conn, argv[2]);
  xmpp_conn_set_pass(conn, argv[3]);
  xmpp_conn_set_cafile(conn, argv[4]);
  xmpp_conn_set_sockopt_callback(conn, no_delay);
  /* An address as the alternative domain: no SRV or host-name lookup. */
  if (xmpp_connect_client(conn, "127.0.0.1", (unsigned short)atoi(argv[1]), on_connection,
                          ctx) != XMPP_EOK) {
    fprintf(stderr, "strophe_echo: cannot connect\n");
    return 3;
  }
  xmpp_run(ctx);
  xmpp_conn_release(conn);
  xmpp_ctx_free(ctx);
  xmpp_shutdown();
  return 3;
}
