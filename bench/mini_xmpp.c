/* See mini_xmpp.h. Written for speed where it matters to a floor: one read, one parse, one
 * write of every answer the read produced. */
#include "mini_xmpp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <expat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum capture { capture_none, capture_body, capture_mechanism, capture_jid };

struct mx_conn {
  int fd;
  SSL_CTX *ctx;
  SSL *ssl;
  XML_Parser parser;
  int depth;           /* 1 inside <stream:stream>, 2 inside a stanza, ... */
  int restart;         /* the stanza just ended resets the stream (proceed, success) */
  enum capture capture;
  char mechanism[64];
  size_t mechanism_len;
  size_t jid_len;
  size_t body_cap;
  struct mx_stanza st;
  mx_handler handler;
  void *arg;
  char *out;
  size_t out_len, out_cap;
  char jid[320];
};

static void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("mini_xmpp: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    fprintf(stderr, "  %s\n", text);
  }
  exit(1);
}

int64_t mx_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* expat reports "namespace local"; the benchmark only needs the local part. */
static const char *local_name(const char *qualified) {
  const char *space = strrchr(qualified, ' ');
  return space ? space + 1 : qualified;
}

static void copy_bounded(char *into, size_t size, const char *from) {
  size_t n = strlen(from);
  if (n >= size) n = size - 1;
  memcpy(into, from, n);
  into[n] = '\0';
}

static void on_start(void *self, const XML_Char *qualified, const XML_Char **atts) {
  struct mx_conn *c = self;
  const char *name = local_name(qualified);
  int depth = c->depth++;
  if (depth == 1) {
    struct mx_stanza *st = &c->st;
    copy_bounded(st->name, sizeof st->name, name);
    st->from[0] = st->type[0] = st->id[0] = st->jid[0] = '\0';
    st->body_len = 0;
    st->starttls = st->plain = st->bind = 0;
    if (st->body) st->body[0] = '\0';
    c->capture = capture_none;
    c->jid_len = 0;
    for (int i = 0; atts[i]; i += 2) {
      if (strcmp(atts[i], "from") == 0) copy_bounded(st->from, sizeof st->from, atts[i + 1]);
      else if (strcmp(atts[i], "type") == 0) copy_bounded(st->type, sizeof st->type, atts[i + 1]);
      else if (strcmp(atts[i], "id") == 0) copy_bounded(st->id, sizeof st->id, atts[i + 1]);
    }
  } else if (depth == 2) {
    if (strcmp(name, "body") == 0 && strcmp(c->st.name, "message") == 0) {
      c->capture = capture_body;
      c->st.body_len = 0;
      if (!c->st.body) {
        c->body_cap = 256;
        c->st.body = malloc(c->body_cap);
      }
      c->st.body[0] = '\0';
    } else if (strcmp(name, "starttls") == 0) {
      c->st.starttls = 1;
    } else if (strcmp(name, "bind") == 0) {
      c->st.bind = 1;
    }
  } else if (depth == 3) {
    if (strcmp(name, "mechanism") == 0) {
      c->capture = capture_mechanism;
      c->mechanism_len = 0;
    } else if (strcmp(name, "jid") == 0) {
      c->capture = capture_jid;
      c->jid_len = 0;
    }
  }
}

static void on_text(void *self, const XML_Char *text, int len) {
  struct mx_conn *c = self;
  size_t n = (size_t)len;
  switch (c->capture) {
    case capture_body:
      if (c->st.body_len + n + 1 > c->body_cap) {
        while (c->st.body_len + n + 1 > c->body_cap) c->body_cap *= 2;
        c->st.body = realloc(c->st.body, c->body_cap);
      }
      memcpy(c->st.body + c->st.body_len, text, n);
      c->st.body_len += n;
      c->st.body[c->st.body_len] = '\0';
      break;
    case capture_mechanism:
      if (c->mechanism_len + n < sizeof c->mechanism) {
        memcpy(c->mechanism + c->mechanism_len, text, n);
        c->mechanism_len += n;
      }
      break;
    case capture_jid:
      if (c->jid_len + n < sizeof c->st.jid) {
        memcpy(c->st.jid + c->jid_len, text, n);
        c->jid_len += n;
        c->st.jid[c->jid_len] = '\0';
      }
      break;
    case capture_none:
      break;
  }
}

static void on_end(void *self, const XML_Char *qualified) {
  struct mx_conn *c = self;
  (void)qualified;
  int depth = --c->depth;
  if (depth == 0) die("the server closed the stream");
  if (depth == 3 && c->capture == capture_mechanism) {
    if (c->mechanism_len == 5 && memcmp(c->mechanism, "PLAIN", 5) == 0) c->st.plain = 1;
    c->capture = capture_none;
  } else if (depth == 3 && c->capture == capture_jid) {
    c->capture = capture_none;
  } else if (depth == 2 && c->capture == capture_body) {
    c->capture = capture_none;
  } else if (depth == 1) {
    const char *name = c->st.name;
    /* Nothing follows these until the client acts, so the parser can stop here. */
    if (strcmp(name, "proceed") == 0 || strcmp(name, "success") == 0) {
      c->restart = 1;
      XML_StopParser(c->parser, XML_FALSE);
    }
    if (strcmp(name, "error") == 0) die("stream error from the server");
    if (c->handler) c->handler(c, &c->st, c->arg);
  }
}

static void new_parser(struct mx_conn *c) {
  if (c->parser) XML_ParserFree(c->parser);
  c->parser = XML_ParserCreateNS(NULL, ' ');
  if (!c->parser) die("out of memory");
  XML_SetUserData(c->parser, c);
  XML_SetElementHandler(c->parser, on_start, on_end);
  XML_SetCharacterDataHandler(c->parser, on_text);
  c->depth = 0;
  c->restart = 0;
  c->capture = capture_none;
}

void mx_queue(struct mx_conn *c, const char *bytes, size_t len) {
  if (c->out_len + len > c->out_cap) {
    while (c->out_len + len > c->out_cap) c->out_cap = c->out_cap ? c->out_cap * 2 : 4096;
    c->out = realloc(c->out, c->out_cap);
    if (!c->out) die("out of memory");
  }
  memcpy(c->out + c->out_len, bytes, len);
  c->out_len += len;
}

static void queue_text(struct mx_conn *c, const char *text) { mx_queue(c, text, strlen(text)); }

static void queue_escaped(struct mx_conn *c, const char *text, size_t len) {
  size_t plain = 0;
  for (size_t i = 0; i < len; ++i) {
    const char *entity = NULL;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    mx_queue(c, text + plain, i - plain);
    queue_text(c, entity);
    plain = i + 1;
  }
  mx_queue(c, text + plain, len - plain);
}

void mx_queue_message(struct mx_conn *c, const char *to, const char *id, const char *body,
                      size_t body_len) {
  queue_text(c, "<message type='chat' to='");
  queue_escaped(c, to, strlen(to));
  if (id) {
    queue_text(c, "' id='");
    queue_escaped(c, id, strlen(id));
  }
  queue_text(c, "'><body>");
  queue_escaped(c, body, body_len);
  queue_text(c, "</body></message>");
}

void mx_queue_answer(struct mx_conn *c, const char *to, const char *id, const char *body,
                     size_t body_len) {
  queue_text(c, "<message to='");
  queue_escaped(c, to, strlen(to));
  queue_text(c, "' type='chat' id='");
  queue_escaped(c, id, strlen(id));
  queue_text(c, "' xml:lang='en'><body>");
  queue_escaped(c, body, body_len);
  queue_text(c, "</body></message>");
}

void mx_flush(struct mx_conn *c) {
  size_t done = 0;
  while (done < c->out_len) {
    if (c->ssl) {
      size_t written = 0;
      if (SSL_write_ex(c->ssl, c->out + done, c->out_len - done, &written) != 1) {
        die("TLS write failed");
      }
      done += written;
    } else {
      ssize_t n = write(c->fd, c->out + done, c->out_len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("write failed: %s", strerror(errno));
      done += (size_t)n;
    }
  }
  c->out_len = 0;
}

int mx_pump(struct mx_conn *c, int timeout_ms, mx_handler handler, void *arg) {
  if (!(c->ssl && SSL_pending(c->ssl) > 0)) {
    struct pollfd p = {.fd = c->fd, .events = POLLIN};
    int ready;
    do ready = poll(&p, 1, timeout_ms); while (ready < 0 && errno == EINTR);
    if (ready < 0) die("poll: %s", strerror(errno));
    if (ready == 0) return 0;
  }
  char buf[16384];
  size_t got = 0;
  if (c->ssl) {
    int rc = SSL_read_ex(c->ssl, buf, sizeof buf, &got);
    if (rc != 1) {
      int err = SSL_get_error(c->ssl, 0);
      /* A record that held no data (a session ticket, say): nothing to parse yet. */
      if (err == SSL_ERROR_WANT_READ) return 1;
      die("the TLS stream ended (%d)", err);
    }
  } else {
    ssize_t n;
    do n = read(c->fd, buf, sizeof buf); while (n < 0 && errno == EINTR);
    if (n <= 0) die("the connection ended");
    got = (size_t)n;
  }
  c->handler = handler;
  c->arg = arg;
  if (XML_Parse(c->parser, buf, (int)got, XML_FALSE) != XML_STATUS_OK && !c->restart) {
    die("XML: %s", XML_ErrorString(XML_GetErrorCode(c->parser)));
  }
  c->handler = NULL;
  if (c->out_len) mx_flush(c);
  return 1;
}

/* The login steps wait for one named stanza and keep a copy of it. */
struct awaited {
  const char *name;
  const char *id;
  int done;
  struct mx_stanza got;
};

static void await_handler(struct mx_conn *c, const struct mx_stanza *s, void *arg) {
  (void)c;
  struct awaited *w = arg;
  if (strcmp(s->name, "failure") == 0) die("<failure/> while waiting for <%s/>", w->name);
  if (w->done || strcmp(s->name, w->name) != 0) return;
  if (w->id && strcmp(s->id, w->id) != 0) return;
  w->got = *s;
  w->got.body = NULL;
  w->done = 1;
}

static struct mx_stanza await_stanza(struct mx_conn *c, const char *name, const char *id) {
  struct awaited w = {.name = name, .id = id};
  while (!w.done) {
    if (mx_pump(c, 20000, await_handler, &w) == 0) die("no <%s/> within 20 s", name);
  }
  return w.got;
}

static void open_stream(struct mx_conn *c, const char *domain) {
  new_parser(c);
  queue_text(c, "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' to='");
  queue_text(c, domain);
  queue_text(c, "'>");
  mx_flush(c);
}

static void start_tls(struct mx_conn *c, const char *domain, const char *ca_file) {
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!c->ctx) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(c->ctx, ca_file, NULL) != 1) die("cannot load %s", ca_file);
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, NULL);
  /* Without this a blocking read that meets a record without data waits for the next one,
   * past any poll timeout. */
  SSL_CTX_clear_mode(c->ctx, SSL_MODE_AUTO_RETRY);
  c->ssl = SSL_new(c->ctx);
  SSL_set_tlsext_host_name(c->ssl, domain);
  SSL_set1_host(c->ssl, domain);
  SSL_set_fd(c->ssl, c->fd);
  if (SSL_connect(c->ssl) != 1) die("TLS handshake failed");
}

struct mx_conn *mx_login(int port, const char *user, const char *domain, const char *password,
                         const char *ca_file) {
  struct mx_conn *c = calloc(1, sizeof *c);
  if (!c) die("out of memory");
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c->fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    die("connect 127.0.0.1:%d: %s", port, strerror(errno));
  }
  int on = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  open_stream(c, domain);
  struct mx_stanza features = await_stanza(c, "features", NULL);
  if (!features.starttls) die("the server offers no STARTTLS");
  queue_text(c, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  mx_flush(c);
  await_stanza(c, "proceed", NULL);
  start_tls(c, domain, ca_file);

  open_stream(c, domain);
  features = await_stanza(c, "features", NULL);
  if (!features.plain) die("the server offers no PLAIN");
  size_t ulen = strlen(user), plen = strlen(password);
  unsigned char *raw = malloc(ulen + plen + 2);
  raw[0] = '\0';
  memcpy(raw + 1, user, ulen);
  raw[1 + ulen] = '\0';
  memcpy(raw + 2 + ulen, password, plen);
  size_t rawlen = ulen + plen + 2;
  unsigned char *b64 = malloc(4 * ((rawlen + 2) / 3) + 1);
  EVP_EncodeBlock(b64, raw, (int)rawlen);
  queue_text(c, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>");
  queue_text(c, (const char *)b64);
  queue_text(c, "</auth>");
  free(raw);
  free(b64);
  mx_flush(c);
  struct mx_stanza outcome = await_stanza(c, "success", NULL);
  (void)outcome;

  open_stream(c, domain);
  features = await_stanza(c, "features", NULL);
  if (!features.bind) die("the server offers no resource binding");
  queue_text(c, "<iq type='set' id='bind1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
  mx_flush(c);
  struct mx_stanza bound = await_stanza(c, "iq", "bind1");
  if (strcmp(bound.type, "result") != 0) die("bind failed");
  copy_bounded(c->jid, sizeof c->jid, bound.jid);
  queue_text(c, "<presence/>");
  mx_flush(c);
  return c;
}

const char *mx_jid(const struct mx_conn *c) { return c->jid; }
