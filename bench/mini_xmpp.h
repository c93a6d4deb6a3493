/* A minimal blocking XMPP client for the benchmark tools: one connection, STARTTLS and SASL
 * PLAIN, resource binding, and the few stanza fields an echo or a load generator needs.
 * Single-threaded; OpenSSL for TLS, expat for the stream. */
#ifndef MINI_XMPP_H
#define MINI_XMPP_H

#include <stddef.h>
#include <stdint.h>

/* What the stream reader keeps of one top-level stanza. */
struct mx_stanza {
  char name[32];   /* local name: message, presence, iq, features, ... */
  char from[256];
  char type[32];
  char id[64];
  char *body;      /* NUL-terminated, unescaped; NULL when the stanza has no <body/> */
  size_t body_len;
  int starttls;    /* <features/> offer STARTTLS */
  int plain;       /* <features/> offer PLAIN */
  int bind;        /* <features/> offer resource binding */
  char jid[320];   /* the address in a bind result */
};

struct mx_conn;

typedef void (*mx_handler)(struct mx_conn *c, const struct mx_stanza *s, void *arg);

/* Dials 127.0.0.1:port, upgrades with STARTTLS (certificate verified for `domain` against
 * `ca_file`), authenticates `user` with PLAIN, binds a resource and sends initial presence.
 * Exits the process with a message on any failure. */
struct mx_conn *mx_login(int port, const char *user, const char *domain, const char *password,
                         const char *ca_file);

/* The full address the server bound. */
const char *mx_jid(const struct mx_conn *c);

/* Queues bytes for the server; nothing leaves before mx_flush. */
void mx_queue(struct mx_conn *c, const char *bytes, size_t len);
/* Queues <message to type=chat><body/></message> with `body` escaped. */
void mx_queue_message(struct mx_conn *c, const char *to, const char *id, const char *body,
                      size_t body_len);
/* Queues an answer in the robot's own wire form, attribute for attribute:
 * <message to type=chat id xml:lang=en><body/></message>, so the server parses and routes the
 * same bytes whichever of the two sent them. */
void mx_queue_answer(struct mx_conn *c, const char *to, const char *id, const char *body,
                     size_t body_len);
/* Writes everything queued; exits on a write failure. */
void mx_flush(struct mx_conn *c);

/* Waits up to timeout_ms (-1: forever) for bytes, feeds them to the parser and calls the
 * handler once per complete stanza. Returns 1 when bytes were read, 0 on a timeout, and
 * exits when the stream ends or breaks. */
int mx_pump(struct mx_conn *c, int timeout_ms, mx_handler handler, void *arg);

/* Monotonic clock in nanoseconds (CLOCK_MONOTONIC, the clock Python's time.monotonic reads). */
int64_t mx_now_ns(void);

#endif
