// The chat client against an in-process server on loopback: one thread receives while another
// sends, over TLS and over plain TCP, and no stanza is lost, reordered or torn in either
// direction; a receive goes on while a send waits for the network; Close wakes a receive that
// is blocked on another thread.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "os/unique_fd.h"
#include "temp_dir.h"
#include "xmpp/client.h"

namespace {
constexpr int hangBoundMs = 60'000;  // only a hang is this quiet
}  // namespace

// OpenSSL is not built with ThreadSanitizer, so two threads inside one SSL object go unseen.
// Every SSL call the client makes passes through these wrappers and writes one instrumented
// variable: a client SSL call made outside the client's lock is then a race the sanitizer reports.
namespace {

int clientSslTouch = 0;                   // written without synchronisation on purpose
std::atomic<long> clientSslCalls{0};      // relaxed: must add no ordering of its own

// The definition after this file's own: the library's, under any sanitizer's interceptor.
template <class Fn>
Fn nextDefinition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

struct sslEntryPoints {
  decltype(&::SSL_connect) connect = nextDefinition<decltype(&::SSL_connect)>("SSL_connect");
  decltype(&::SSL_read_ex) readEx = nextDefinition<decltype(&::SSL_read_ex)>("SSL_read_ex");
  decltype(&::SSL_write_ex) writeEx = nextDefinition<decltype(&::SSL_write_ex)>("SSL_write_ex");
  decltype(&::SSL_shutdown) shutdown = nextDefinition<decltype(&::SSL_shutdown)>("SSL_shutdown");
  decltype(&::SSL_get_error) getError = nextDefinition<decltype(&::SSL_get_error)>("SSL_get_error");
  decltype(&::SSL_get_rbio) getRbio = nextDefinition<decltype(&::SSL_get_rbio)>("SSL_get_rbio");
  decltype(&::SSL_get_wbio) getWbio = nextDefinition<decltype(&::SSL_get_wbio)>("SSL_get_wbio");
};
// Resolved before main, so no thread's first call orders it against another's.
const sslEntryPoints real;

void touch(const SSL* ssl) {
  if (SSL_is_server(ssl)) return;  // the fake server's own SSL lives on its one thread
  clientSslCalls.fetch_add(1, std::memory_order_relaxed);
  ++clientSslTouch;
}

}  // namespace

extern "C" {
int SSL_connect(SSL* ssl) {
  touch(ssl);
  return real.connect(ssl);
}
int SSL_read_ex(SSL* ssl, void* buf, size_t num, size_t* readbytes) {
  touch(ssl);
  return real.readEx(ssl, buf, num, readbytes);
}
int SSL_write_ex(SSL* ssl, const void* buf, size_t num, size_t* written) {
  touch(ssl);
  return real.writeEx(ssl, buf, num, written);
}
int SSL_shutdown(SSL* ssl) {
  touch(ssl);
  return real.shutdown(ssl);
}
int SSL_get_error(const SSL* ssl, int ret) {
  touch(ssl);
  return real.getError(ssl, ret);
}
// tls.cpp fetches a BIO right before each BIO call, so these stand for the BIO calls too.
BIO* SSL_get_rbio(const SSL* ssl) {
  touch(ssl);
  return real.getRbio(ssl);
}
BIO* SSL_get_wbio(const SSL* ssl) {
  touch(ssl);
  return real.getWbio(ssl);
}
}

// A full send window on demand, kernel-independent: while the gate is shut for one socket, a
// blocking write to it waits and a non-blocking one fails with EAGAIN, as with no room left.
namespace {

class sendGate {
 public:
  void shut(int fd) {
    std::lock_guard lock(mutex_);
    met_ = 0;
    armed_ = fd + 1;
  }

  void open() {
    {
      std::lock_guard lock(mutex_);
      armed_ = 0;
    }
    changed_.notify_all();
  }

  // True once a write has met the shut gate.
  bool awaitMet() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(hangBoundMs), [&] { return met_ > 0; });
  }

  // For the wrappers below: true when the write must fail with EAGAIN; waits while shut.
  bool refuses(int fd, int flags) {
    // armed_ is zero before construction too, so early writes never touch the mutex.
    if (fd < 0 || armed_.load(std::memory_order_relaxed) != fd + 1) return false;
    std::unique_lock lock(mutex_);
    if (armed_ != fd + 1) return false;
    ++met_;
    changed_.notify_all();
    if ((flags & MSG_DONTWAIT) || (::fcntl(fd, F_GETFL) & O_NONBLOCK)) return true;
    changed_.wait(lock, [&] { return armed_ != fd + 1; });
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int met_ = 0;
  std::atomic<int> armed_{0};  // the shut socket + 1; 0 while open
};

sendGate gate;

template <class Fn>
Fn nextLibc(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_relaxed);
  if (!fn) {
    fn = nextDefinition<Fn>(name);
    slot.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

// Spelled out: decltype would carry glibc's attributes, which a template argument drops.
std::atomic<ssize_t (*)(int, const void*, size_t, int)> realSend{nullptr};
std::atomic<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)> realSendto{
    nullptr};
std::atomic<ssize_t (*)(int, const msghdr*, int)> realSendmsg{nullptr};
std::atomic<ssize_t (*)(int, const void*, size_t)> realWrite{nullptr};
std::atomic<ssize_t (*)(int, const iovec*, int)> realWritev{nullptr};

ssize_t refused() {
  errno = EAGAIN;
  return -1;
}

}  // namespace

extern "C" {
ssize_t send(int fd, const void* buf, size_t n, int flags) {
  if (gate.refuses(fd, flags)) return refused();
  return nextLibc(realSend, "send")(fd, buf, n, flags);
}
ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t len) {
  if (gate.refuses(fd, flags)) return refused();
  return nextLibc(realSendto, "sendto")(fd, buf, n, flags, to, len);
}
ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if (gate.refuses(fd, flags)) return refused();
  return nextLibc(realSendmsg, "sendmsg")(fd, message, flags);
}
ssize_t write(int fd, const void* buf, size_t n) {
  if (gate.refuses(fd, 0)) return refused();
  return nextLibc(realWrite, "write")(fd, buf, n);
}
ssize_t writev(int fd, const iovec* iov, int count) {
  if (gate.refuses(fd, 0)) return refused();
  return nextLibc(realWritev, "writev")(fd, iov, count);
}
}

namespace {

constexpr int messageCount = 2000;   // each way
constexpr int pingEvery = 8;         // a ping before every 8th server message
constexpr int bigEvery = 250;        // every 250th message spans two TLS records
constexpr std::string_view nsSasl = "urn:ietf:params:xml:ns:xmpp-sasl";

template <auto fn>
struct freeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    fn(p);
  }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, freeWith<X509_free>>;
using extensionPtr = std::unique_ptr<X509_EXTENSION, freeWith<X509_EXTENSION_free>>;
using bioPtr = std::unique_ptr<BIO, freeWith<BIO_free_all>>;
using sslCtxPtr = std::unique_ptr<SSL_CTX, freeWith<SSL_CTX_free>>;
using sslPtr = std::unique_ptr<SSL, freeWith<SSL_free>>;

std::string sslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += text.empty() ? "" : "; ";
    text += buf;
  }
  return text;
}

// Wire bytes as a failure shows them: non-printing bytes escaped, long runs cut.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > 300) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}


// Sets (or with nullopt removes) environment variables and puts the old values back. Only
// while no other thread runs: glibc's environment has no lock for readers.
class envOverride {
 public:
  explicit envOverride(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~envOverride() {
    for (auto& [name, value] : saved_) set(name, value);
  }
  envOverride(const envOverride&) = delete;
  envOverride& operator=(const envOverride&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The client would tunnel even 127.0.0.1 through a proxy named in the environment.
std::vector<std::pair<std::string, std::optional<std::string>>> noProxy() {
  return {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}};
}

// ---- certificates ----

// A certificate for `key`, signed by `issuerKey` as `issuer` (itself when null).
x509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                        EVP_PKEY* issuerKey,
                        std::initializer_list<std::pair<int, const char*>> extensions) {
  x509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    extensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

struct serverTls {
  sslCtxPtr ctx;       // the fake server's context: the certificate for 127.0.0.1 and its key
  std::string caFile;  // the CA alone, for the client's trust store
  std::string error;
};

// A CA, and a server certificate for IP 127.0.0.1 that it signed.
serverTls makeServerTls(const std::string& dir) {
  serverTls out;
  pkeyPtr caKey(EVP_EC_gen("P-256"));
  pkeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return {nullptr, {}, "key generation: " + sslErrors()};
  x509Ptr ca = makeCertificate(caKey.get(), "tallybird test CA", 1, nullptr, caKey.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!ca) return {nullptr, {}, "CA certificate: " + sslErrors()};
  x509Ptr leaf = makeCertificate(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, "IP:127.0.0.1"},
                                  {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return {nullptr, {}, "server certificate: " + sslErrors()};

  out.caFile = dir + "/ca.pem";
  bioPtr file(BIO_new_file(out.caFile.c_str(), "w"));
  if (!file || PEM_write_bio_X509(file.get(), ca.get()) != 1) {
    return {nullptr, {}, "writing " + out.caFile + ": " + sslErrors()};
  }
  file.reset();

  out.ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!out.ctx || SSL_CTX_use_certificate(out.ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(out.ctx.get(), serverKey.get()) != 1) {
    return {nullptr, {}, "server context: " + sslErrors()};
  }
  return out;
}

// ---- the fake server ----

// The accepted connection, TLS over memory BIOs when a context is given, so the server can
// wait for reading and writing at once in one poll.
class peer {
 public:
  peer(os::UniqueFd fd, SSL_CTX* ctx) : fd_(std::move(fd)) {
    if (!ctx) return;
    ssl_.reset(SSL_new(ctx));
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_.get());
  }

  int fd() const { return fd_.get(); }
  std::string& input() { return in_; }
  bool outputPending() const { return !wire_.empty(); }
  std::size_t outputSize() const { return wire_.size(); }
  bool closeNotified() const { return closeNotify_; }

  bool handshake() {
    for (;;) {
      int rc = SSL_accept(ssl_.get());
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      drainTls();
      if (!flush()) return false;
      if (err == SSL_ERROR_NONE) return decrypt();  // the client's first bytes may be here already
      if (err != SSL_ERROR_WANT_READ) {
        ADD_FAILURE() << "server: TLS handshake failed: " << sslErrors();
        return false;
      }
      if (!awaitBytes()) return false;
    }
  }

  // Plaintext for the client, queued as one TLS record (or a few, when long).
  void queue(std::string_view text) {
    if (!ssl_) {
      wire_ += text;
      return;
    }
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), text.data(), text.size(), &written) != 1) {
      ADD_FAILURE() << "server: SSL_write: " << sslErrors();
    }
    drainTls();
  }

  // Everything queued, waiting as long as the client does not read.
  bool flush() {
    while (outputPending()) {
      if (!waitFor(POLLOUT) || !sendSome()) return false;
    }
    return true;
  }

  bool send(std::string_view text) {
    queue(text);
    return flush();
  }

  // As much of the queued output as the socket takes now.
  bool sendSome() {
    ssize_t n = ::send(fd_.get(), wire_.data(), wire_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      ADD_FAILURE() << "server: send: " << std::strerror(errno);
      return false;
    }
    wire_.erase(0, static_cast<std::size_t>(n));
    return true;
  }

  // What the socket has now, decrypted onto input(); false at the end of the stream or on error.
  bool receiveSome() {
    char buf[16384];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      ADD_FAILURE() << "server: recv: " << std::strerror(errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (!ssl_) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    BIO_write(SSL_get_rbio(ssl_.get()), buf, static_cast<int>(n));
    return decrypt();
  }

  // Waits for more from the client; false at the end of the stream, on error, on a hang.
  bool readMore() {
    std::size_t had = in_.size();
    while (in_.size() == had) {
      if (!waitFor(POLLIN) || !receiveSome()) return false;
      if (closeNotify_) return false;
    }
    return true;
  }

  // The client's next bytes are exactly `want`.
  bool expect(std::string_view want) {
    while (in_.size() < want.size() && want.starts_with(in_)) {
      if (!readMore()) {
        ADD_FAILURE() << "server: waited for " << printable(want) << "\n  got only "
                      << printable(in_);
        return false;
      }
    }
    if (!in_.starts_with(want)) {
      ADD_FAILURE() << "server: want " << printable(want) << "\n  got  " << printable(in_);
      return false;
    }
    in_.erase(0, want.size());
    return true;
  }

  // Reads until the client ends the connection; false on a hang or an error.
  bool awaitEnd() {
    while (!eof_) {
      if (!waitFor(POLLIN) || (!receiveSome() && !eof_)) return false;
    }
    return true;
  }

  // The client's bytes up to and including the next `end`.
  std::optional<std::string> takeThrough(std::string_view end) {
    std::size_t at;
    while ((at = in_.find(end)) == std::string::npos) {
      if (!readMore()) {
        ADD_FAILURE() << "server: waited for " << printable(end) << "\n  got only "
                      << printable(in_);
        return std::nullopt;
      }
    }
    std::string taken = in_.substr(0, at + end.size());
    in_.erase(0, taken.size());
    return taken;
  }

 private:
  bool waitFor(short events) {
    for (;;) {
      pollfd p{.fd = fd_.get(), .events = events, .revents = 0};
      int rc = ::poll(&p, 1, hangBoundMs);
      if (rc > 0) return true;
      if (rc < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "server: " << (rc == 0 ? "the client went quiet" : std::strerror(errno))
                    << "; unread input: " << printable(in_);
      return false;
    }
  }

  // Raw bytes into TLS while the handshake runs.
  bool awaitBytes() {
    if (!waitFor(POLLIN)) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) eof_ = true;
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      ADD_FAILURE() << "server: the client left during the TLS handshake";
      return false;
    }
    BIO_write(SSL_get_rbio(ssl_.get()), buf, static_cast<int>(n));
    return true;
  }

  bool decrypt() {
    for (;;) {
      char buf[16384];
      std::size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buf, sizeof buf, &got) == 1) {
        in_.append(buf, got);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), 0);
      drainTls();
      if (err == SSL_ERROR_WANT_READ) return true;
      if (err == SSL_ERROR_ZERO_RETURN) {
        closeNotify_ = true;
        return true;
      }
      ADD_FAILURE() << "server: SSL_read: " << sslErrors();
      return false;
    }
  }

  void drainTls() {
    BIO* out = SSL_get_wbio(ssl_.get());
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) wire_.append(buf, static_cast<std::size_t>(n));
  }

  os::UniqueFd fd_;
  sslPtr ssl_;
  std::string in_;    // plaintext from the client, not yet consumed
  std::string wire_;  // bytes for the socket, encrypted when TLS runs
  bool eof_ = false;
  bool closeNotify_ = false;
};

// Listens on a free loopback port and plays `script` on its own thread with the first client.
class fakeServer {
 public:
  fakeServer(SSL_CTX* tls, std::function<void(peer&)> script) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    address_ = "127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this, tls, script = std::move(script)] {
      pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, hangBoundMs) != 1) {
        ADD_FAILURE() << "server: no client connected";
        return;
      }
      os::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        ADD_FAILURE() << "server: accept: " << std::strerror(errno);
        return;
      }
      peer client(std::move(conn), tls);
      script(client);
    });
  }
  ~fakeServer() {
    if (thread_.joinable()) thread_.join();
  }
  fakeServer(const fakeServer&) = delete;
  fakeServer& operator=(const fakeServer&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  os::UniqueFd listener_;
  int port_ = 0;
  std::string address_;
  std::thread thread_;
};

// ---- the dialogue ----

constexpr std::string_view serverHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client'"
    " xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'>";

bool expectStreamHeader(peer& p) {
  auto header = p.takeThrough("version='1.0'>");
  if (!header) return false;
  if (!header->starts_with("<?xml version='1.0'?><stream:stream to='")) {
    ADD_FAILURE() << "server: not a stream header: " << printable(*header);
    return false;
  }
  return true;
}

// Stream, SASL with the one `mechanism` offered (the client's <auth/> must be `auth`), restart,
// and the bind request answered with the address `jid` (none at all when null): the login as
// the client runs it, up to the initial presence.
bool serveBind(peer& p, std::string_view mechanism, std::string_view auth,
               std::optional<std::string_view> jid) {
  std::string features = std::string(serverHeader) +
                         "<stream:features><mechanisms xmlns='" + std::string(nsSasl) +
                         "'><mechanism>" + std::string(mechanism) +
                         "</mechanism></mechanisms></stream:features>";
  if (!expectStreamHeader(p) || !p.send(features) || !p.expect(auth) ||
      !p.send("<success xmlns='" + std::string(nsSasl) + "'/>") || !expectStreamHeader(p) ||
      !p.send(std::string(serverHeader) +
              "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
              "</stream:features>") ||
      !p.expect("<iq type='set' id='")) {
    return false;
  }
  auto id = p.takeThrough("'");
  if (!id || !p.expect("><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>")) return false;
  id->pop_back();
  std::string bind = "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'";
  bind += jid ? "><jid>" + std::string(*jid) + "</jid></bind>" : "/>";
  return p.send("<iq type='result' id='" + *id + "'>" + bind + "</iq>");
}

constexpr std::string_view initialPresence =
    "<presence xml:lang='en'><show></show><status></status></presence>";

// The whole login, initial presence included.
bool serveLogin(peer& p, std::string_view mechanism, std::string_view auth) {
  return serveBind(p, mechanism, auth, "tally@localhost/r1") && p.expect(initialPresence);
}

std::string serverBody(int i) {
  std::string body = "m-" + std::to_string(i);
  if (i % bigEvery == 0) body += "-" + std::string(20000, 'z');
  return body;
}

std::string clientBody(int i) {
  std::string body = "s-" + std::to_string(i);
  if (i % bigEvery == 0) body += "-" + std::string(20000, 'y');
  return body;
}

std::string pingId(int i) { return "p" + std::to_string(i); }

// What the server expects of the client's traffic, in order.
struct clientTraffic {
  int limit = messageCount;        // messages to come
  int messages = 0;                // seen whole and right
  std::deque<std::string> pings;   // sent, not yet answered, oldest first
  int answered = 0;
  std::unordered_set<std::string> ids;

  // Consumes the complete stanzas at the front of `in`; false at the first one out of place.
  bool take(std::string& in) {
    constexpr std::string_view iqHead = "<iq ", messageHead = "<message ";
    for (;;) {
      if (in.starts_with(iqHead)) {
        std::size_t end = in.find("/>");
        if (end == std::string::npos) return true;
        if (!takePingResult(std::string_view(in).substr(0, end + 2))) return false;
        in.erase(0, end + 2);
      } else if (in.starts_with(messageHead)) {
        std::size_t end = in.find("</message>");
        if (end == std::string::npos) return true;
        if (!takeMessage(std::string_view(in).substr(0, end + 10))) return false;
        in.erase(0, end + 10);
      } else if (iqHead.starts_with(in) || messageHead.starts_with(in)) {
        return true;  // empty, or a head cut short
      } else {
        ADD_FAILURE() << "server: unexpected bytes from the client: " << printable(in);
        return false;
      }
    }
  }

  bool takePingResult(std::string_view stanza) {
    if (pings.empty()) {
      ADD_FAILURE() << "server: a result with no ping outstanding: " << printable(stanza);
      return false;
    }
    std::string want = "<iq to='localhost' id='" + pings.front() + "' type='result'/>";
    if (stanza != want) {
      ADD_FAILURE() << "server: want " << want << "\n  got  " << printable(stanza);
      return false;
    }
    pings.pop_front();
    ++answered;
    return true;
  }

  bool takeMessage(std::string_view stanza) {
    constexpr std::string_view head = "<message to='bob@localhost' type='chat' id='";
    std::string tail = "' xml:lang='en'><body>" + clientBody(messages + 1) + "</body></message>";
    std::string_view id = stanza.substr(std::min(head.size(), stanza.size()), 16);
    bool hex = id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (messages == limit || !stanza.starts_with(head) || !hex ||
        stanza.substr(head.size() + 16) != tail) {
      ADD_FAILURE() << "server: message " << messages + 1 << " from the client, want " << head
                    << "<16 hex>" << printable(tail) << "\n  got  " << printable(stanza);
      return false;
    }
    if (!ids.emplace(id).second) {
      ADD_FAILURE() << "server: message " << messages + 1 << " repeats the id " << id;
      return false;
    }
    ++messages;
    return true;
  }
};

// Streams messageCount messages with pings among them while taking the client's messages and
// ping results, reading and writing in one poll loop so neither side's window stalls the other.
bool serveTraffic(peer& p) {
  clientTraffic seen;
  if (!seen.take(p.input())) return false;  // the client may have started before the loop
  int next = 1;  // the next server message to queue
  auto complete = [&] {
    return next > messageCount && !p.outputPending() && seen.pings.empty() &&
           seen.messages == messageCount;
  };
  while (!complete()) {
    while (next <= messageCount && p.outputSize() < 64 * 1024) {
      if (next % pingEvery == 0) {
        seen.pings.push_back(pingId(next));
        p.queue("<iq type='get' id='" + pingId(next) +
                "' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>");
      }
      std::string m = "<message from='alice@localhost/r' type='chat'><body>" + serverBody(next) +
                      "</body></message>";
      if (next % 7 == 3) {
        // A stanza cut across two records: the client's parser must join them.
        p.queue(std::string_view(m).substr(0, m.size() / 2));
        p.queue(std::string_view(m).substr(m.size() / 2));
      } else {
        p.queue(m);
      }
      ++next;
    }
    pollfd pfd{.fd = p.fd(),
               .events = static_cast<short>(POLLIN | (p.outputPending() ? POLLOUT : 0)),
               .revents = 0};
    int rc = ::poll(&pfd, 1, hangBoundMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      ADD_FAILURE() << "server: traffic stalled: queued " << next - 1 << " messages, got "
                    << seen.messages << " messages and " << seen.answered << " ping results ("
                    << seen.pings.size() << " outstanding); unread: " << printable(p.input());
      return false;
    }
    if ((pfd.revents & POLLOUT) && !p.sendSome()) return false;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      bool open = p.receiveSome() && !p.closeNotified();
      if (!seen.take(p.input())) return false;
      // The client may close as soon as it has everything; its last stanzas come first.
      if (!open && !complete()) {
        ADD_FAILURE() << "server: the client left after " << seen.messages << " of its messages";
        return false;
      }
      if (!open) break;
    }
  }
  EXPECT_EQ(seen.answered, messageCount / pingEvery);
  return true;
}

// After the traffic the client only closes: the stream ends with nothing more from it, with a
// TLS close-notify first when `tls`.
void awaitClose(peer& p, bool tls) {
  EXPECT_TRUE(p.awaitEnd()) << "server: the client did not end the connection";
  EXPECT_EQ(p.input(), "") << "server: bytes from the client after its last stanza";
  if (tls) {
    EXPECT_TRUE(p.closeNotified()) << "server: the client closed without close-notify";
  }
}

// ---- the client's side ----

// The sender thread sends messageCount messages while this thread receives all of the
// server's, answering pings on the way.
void exchangeAtOnce(xmpp::Client& client) {
  std::thread sender([&client] {
    for (int i = 1; i <= messageCount; ++i) {
      auto sent = client.Send("bob@localhost", "chat", clientBody(i));
      if (!sent) {
        ADD_FAILURE() << "Send of message " << i << ": " << sent.error().text();
        return;
      }
    }
  });
  int messages = 0, pings = 0;
  while (messages < messageCount) {
    auto stanza = client.Receive();
    if (!stanza) {
      ADD_FAILURE() << "Receive after " << messages << " messages: " << stanza.error().text();
      break;
    }
    if (stanza->kind == xmpp::Stanza::Kind::iq) {
      EXPECT_EQ(stanza->type, "get");
      EXPECT_EQ(stanza->from, "localhost");
      ++pings;
      continue;
    }
    std::string want = serverBody(messages + 1);
    if (stanza->kind != xmpp::Stanza::Kind::message || stanza->from != "alice@localhost/r" ||
        stanza->type != "chat" || stanza->body != want) {
      ADD_FAILURE() << "Receive: want message " << messages + 1 << " " << printable(want)
                    << "\n  got kind " << static_cast<int>(stanza->kind) << " from "
                    << stanza->from << " type " << stanza->type << " body "
                    << printable(stanza->body);
      break;
    }
    ++messages;
  }
  sender.join();
  EXPECT_EQ(pings, messageCount / pingEvery);
}

// The system calls a thread waits in for bytes to read.
const std::vector<long> pollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

// True while thread `tid` of this process sleeps in one of `calls`.
bool sleepsIn(pid_t tid, const std::vector<long>& calls) {
  if (tid == 0) return false;
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running"
  return std::ranges::find(calls, number) != calls.end();
}

// Polls until thread `tid` sleeps in one of `calls`, or `gaveUp` turns true, or the hang bound.
bool awaitSleepIn(const std::atomic<pid_t>& tid, const std::vector<long>& calls,
                  const std::atomic<bool>& gaveUp) {
  for (int i = 0; i < hangBoundMs && !gaveUp; ++i) {
    if (sleepsIn(tid, calls)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Close from this thread while another is blocked in Receive: that Receive fails, and so does
// every later one, at once.
void closeWhileReceiving(xmpp::Client& client) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::optional<std::expected<xmpp::Stanza, os::Error>> blocked;
  std::thread receiver([&] {
    tid = ::gettid();
    blocked = client.Receive();
    returned = true;
  });
  // Waits until the receive is really blocked, not merely started.
  EXPECT_TRUE(awaitSleepIn(tid, pollCalls, returned)) << "Receive did not block with nothing to read";
  client.Close();
  receiver.join();
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(*blocked) << "the blocked Receive returned a stanza after Close";
  EXPECT_EQ(blocked->error().kind(), os::Error::Kind::closed) << blocked->error().text();

  auto later = client.Receive();
  ASSERT_FALSE(later) << "a Receive after Close returned a stanza";
  EXPECT_EQ(later.error().kind(), os::Error::Kind::closed) << later.error().text();
}

// ---- a send that waits for the network ----

constexpr int heldBackCount = 100;  // server messages the client must take while its Send waits
constexpr int gatedSendCount = 20;  // client messages sent through the gate

// Steps the test thread and the fake server wait for each other through.
class handoff {
 public:
  enum step { sendWaiting = 1, allReceived = 2 };

  void reach(step s) {
    {
      std::lock_guard lock(mutex_);
      reached_ = std::max(reached_, static_cast<int>(s));
    }
    changed_.notify_all();
  }

  bool await(step s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(hangBoundMs),
                             [&] { return reached_ >= s; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;
};

// The client's end of the connection to `port`: the one socket of this process whose peer it is.
int clientSocket(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peerAddr{};
    socklen_t len = sizeof peerAddr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddr), &len) == 0 &&
        peerAddr.sin_family == AF_INET && ntohs(peerAddr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Once the client's Send waits at the gate, sends heldBackCount messages that must all be
// received while it still waits; then opens the gate and takes the client's messages.
void serveWhileSendWaits(peer& p, handoff& steps, bool tls) {
  bool ok = steps.await(handoff::sendWaiting);
  if (ok) {
    for (int i = 1; i <= heldBackCount; ++i) {
      p.queue("<message from='alice@localhost/r' type='chat'><body>" + serverBody(i) +
              "</body></message>");
    }
    ok = p.flush();
  }
  if (ok && !steps.await(handoff::allReceived)) {
    ADD_FAILURE() << "server: the client received nothing while its Send waited for the network";
  }
  gate.open();  // lets a stuck client go on, so the test ends either way
  if (!ok) return;
  clientTraffic seen;
  seen.limit = gatedSendCount;
  bool open = true;
  while (seen.take(p.input()) && seen.messages < seen.limit) {
    if (!open) {
      ADD_FAILURE() << "server: the client left after " << seen.messages << " of its messages";
      return;
    }
    open = p.readMore();
  }
  if (seen.messages == seen.limit) awaitClose(p, tls);
}

// With the gate shut, a sender thread's Send waits on the socket; this thread must receive all
// the same. Then the gate opens and the sender's messages go out.
void receiveWhileSendWaits(xmpp::Client& client, int serverPort, handoff& steps) {
  int fd = clientSocket(serverPort);
  ASSERT_GE(fd, 0) << "no socket of this process is connected to port " << serverPort;
  gate.shut(fd);
  std::thread sender([&client] {
    for (int i = 1; i <= gatedSendCount; ++i) {
      if (auto sent = client.Send("bob@localhost", "chat", clientBody(i)); !sent) {
        ADD_FAILURE() << "Send of message " << i << ": " << sent.error().text();
        return;
      }
    }
  });
  EXPECT_TRUE(gate.awaitMet()) << "the client's Send never reached its socket";
  steps.reach(handoff::sendWaiting);
  for (int i = 1; i <= heldBackCount; ++i) {
    auto stanza = client.Receive();
    if (!stanza) {
      ADD_FAILURE() << "Receive after " << i - 1 << " messages: " << stanza.error().text();
      break;
    }
    if (stanza->body != serverBody(i)) {
      ADD_FAILURE() << "Receive: want " << serverBody(i) << ", got " << printable(stanza->body);
      break;
    }
  }
  steps.reach(handoff::allReceived);
  gate.open();
  sender.join();
  client.Close();
}

// ---- replies made on the receiving thread ----

std::string serverMessage(int i) {
  return "<message from='alice@localhost/r' type='chat'><body>" + serverBody(i) +
         "</body></message>";
}

// Three messages in one write; their three replies must come in one write too. Then one more
// reply is held while another thread sends: both come, the held one first.
void serveHeldAnswers(peer& p, bool tls) {
  for (int i = 1; i <= 3; ++i) p.queue(serverMessage(i));
  if (!p.flush()) return;
  clientTraffic seen;
  seen.limit = 5;
  int reads = 0;
  while (seen.messages < 3) {
    if (!p.readMore()) {
      ADD_FAILURE() << "server: the answers made on the receiving thread never came";
      return;
    }
    ++reads;
    if (!seen.take(p.input())) return;
  }
  EXPECT_EQ(reads, 1) << "answers to one read left in several writes";
  if (!p.send(serverMessage(4))) return;
  while (seen.messages < 5) {
    if (!p.readMore() || !seen.take(p.input())) return;
  }
  if (p.send(serverMessage(5))) awaitClose(p, tls);
}

void answerOnTheReceivingThread(xmpp::Client& client) {
  auto receive = [&client](int i) {
    auto stanza = client.Receive();
    ASSERT_TRUE(stanza) << "Receive of message " << i << ": " << stanza.error().text();
    EXPECT_EQ(stanza->body, serverBody(i));
  };
  auto reply = [&client](int i) {
    auto held = client.Reply("bob@localhost", "chat", clientBody(i));
    EXPECT_TRUE(held) << held.error().text();
  };
  for (int i = 1; i <= 3; ++i) {
    receive(i);
    reply(i);
  }
  receive(4);  // reads from the network, so the three held replies must be out
  reply(4);
  std::thread([&] {
    auto sent = client.Send("bob@localhost", "chat", clientBody(5));
    EXPECT_TRUE(sent) << sent.error().text();
  }).join();
  EXPECT_FALSE(client.Backlogged());
  receive(5);
  client.Close();
}

// ---- setups ----

// A CA file in a temp dir, named by SSL_CERT_FILE, and the server context it vouches for.
struct tlsWorld {
  TempDir dir{"tallybird-xmpp-client"};
  serverTls tls = makeServerTls(dir.path());
  envOverride env{[this] {
    auto vars = noProxy();
    vars.emplace_back("SSL_CERT_FILE", tls.caFile);
    return vars;
  }()};
};

// "\0tally\0secret" in base64.
constexpr std::string_view plainAuth =
    "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AHRhbGx5AHNlY3JldA==</auth>";
constexpr std::string_view anonymousAuth =
    "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS'/>";

bool plainLoginOverTls(peer& p) { return p.handshake() && serveLogin(p, "PLAIN", plainAuth); }

bool anonymousLogin(peer& p) { return serveLogin(p, "ANONYMOUS", anonymousAuth); }

xmpp::Options tlsOptions(const std::string& address) {
  xmpp::Options options;
  options.server = address;
  options.user = "tally@localhost";
  options.password = "secret";
  return options;
}

xmpp::Options tcpOptions(const std::string& address) {
  xmpp::Options options;
  options.server = address;
  options.noTls = true;  // and no credentials: an anonymous login
  return options;
}

// A test's link either way: TLS with a CA of its own, or plain TCP past any proxy.
struct eitherLink {
  explicit eitherLink(bool overTls) : tls(overTls) {
    if (tls) {
      world.emplace();
    } else {
      env.emplace(noProxy());
    }
  }
  std::string error() const { return tls ? world->tls.error : ""; }
  SSL_CTX* serverContext() const { return tls ? world->tls.ctx.get() : nullptr; }
  bool login(peer& p) const { return tls ? plainLoginOverTls(p) : anonymousLogin(p); }
  xmpp::Options options(const std::string& address) const {
    return tls ? tlsOptions(address) : tcpOptions(address);
  }
  // The login up to the answer to the bind request, which names `jid`.
  bool bind(peer& p, std::optional<std::string_view> jid) const {
    if (!tls) return serveBind(p, "ANONYMOUS", anonymousAuth, jid);
    return p.handshake() && serveBind(p, "PLAIN", plainAuth, jid);
  }

  bool tls;
  std::optional<tlsWorld> world;
  std::optional<envOverride> env;
};

// Runs `test` over TLS and over TCP, each on a link of its own.
void overBothLinks(const std::function<void(eitherLink&)>& test) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "over TLS" : "over TCP");
    eitherLink link(tls);
    ASSERT_EQ(link.error(), "");
    test(link);
  }
}

TEST(XmppClientConcurrency, OverTlsNothingIsLostEitherWayAndCloseWakesTheReader) {
  tlsWorld world;
  ASSERT_TRUE(world.tls.error.empty()) << world.tls.error;
  fakeServer server(world.tls.ctx.get(), [](peer& p) {
    if (plainLoginOverTls(p) && serveTraffic(p)) awaitClose(p, true);
  });
  ASSERT_FALSE(server.address().empty());

  long sslCallsBefore = clientSslCalls.load();
  auto client = xmpp::Client::Open(tlsOptions(server.address()));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->BoundAddress(), "tally@localhost/r1");  // the server's, from the bind
  exchangeAtOnce(**client);
  if (HasFailure()) return;  // what is left in the stream would only muddle the next check
  closeWhileReceiving(**client);
  // The race probe saw the client's SSL calls; without them it would prove nothing.
  EXPECT_GE(clientSslCalls.load() - sslCallsBefore, messageCount);
}

TEST(XmppClientConcurrency, OverTcpNothingIsLostEitherWayAndCloseWakesTheReader) {
  envOverride env(noProxy());
  fakeServer server(nullptr, [](peer& p) {
    if (anonymousLogin(p) && serveTraffic(p)) awaitClose(p, false);
  });
  ASSERT_FALSE(server.address().empty());

  auto client = xmpp::Client::Open(tcpOptions(server.address()));
  ASSERT_TRUE(client) << client.error().text();
  exchangeAtOnce(**client);
  if (HasFailure()) return;
  closeWhileReceiving(**client);
}

TEST(XmppClientConcurrency, RepliesOfTheReceivingThreadLeaveTogetherAndInOrder) {
  overBothLinks([](eitherLink& link) {
    fakeServer server(link.serverContext(), [&link](peer& p) {
      if (link.login(p)) serveHeldAnswers(p, link.tls);
    });
    ASSERT_FALSE(server.address().empty());
    auto client = xmpp::Client::Open(link.options(server.address()));
    ASSERT_TRUE(client) << client.error().text();
    answerOnTheReceivingThread(**client);
  });
}

TEST(XmppClientConcurrency, OverTlsReceiveGoesOnWhileASendWaitsForTheNetwork) {
  tlsWorld world;
  ASSERT_TRUE(world.tls.error.empty()) << world.tls.error;
  handoff steps;
  fakeServer server(world.tls.ctx.get(), [&steps](peer& p) {
    if (plainLoginOverTls(p)) serveWhileSendWaits(p, steps, true);
  });
  ASSERT_FALSE(server.address().empty());

  auto client = xmpp::Client::Open(tlsOptions(server.address()));
  ASSERT_TRUE(client) << client.error().text();
  receiveWhileSendWaits(**client, server.port(), steps);
}

TEST(XmppClientConcurrency, OverTcpReceiveGoesOnWhileASendWaitsForTheNetwork) {
  envOverride env(noProxy());
  handoff steps;
  fakeServer server(nullptr, [&steps](peer& p) {
    if (anonymousLogin(p)) serveWhileSendWaits(p, steps, false);
  });
  ASSERT_FALSE(server.address().empty());

  auto client = xmpp::Client::Open(tcpOptions(server.address()));
  ASSERT_TRUE(client) << client.error().text();
  receiveWhileSendWaits(**client, server.port(), steps);
}

// A reply the network refuses waits in the client while receiving goes on; the next Send,
// from another thread, writes it first.
TEST(XmppClientConcurrency, ARefusedReplyWaitsWithoutStoppingTheReceive) {
  overBothLinks([](eitherLink& link) {
    handoff steps;
    fakeServer server(link.serverContext(), [&link, &steps](peer& p) {
      if (!link.login(p) || !p.send(serverMessage(1))) return;
      if (!steps.await(handoff::sendWaiting)) return;  // the gate is shut
      p.queue(serverMessage(2));
      p.queue(serverMessage(3));
      if (!p.flush() || !steps.await(handoff::allReceived)) return;
      clientTraffic seen;
      seen.limit = 2;  // the reply, then the send, in that order
      bool open = true;
      do {
        open = p.readMore();
      } while (seen.take(p.input()) && seen.messages < seen.limit && open);
      EXPECT_EQ(seen.messages, 2);
      awaitClose(p, link.tls);
    });
    ASSERT_FALSE(server.address().empty());
    auto client = xmpp::Client::Open(link.options(server.address()));
    ASSERT_TRUE(client) << client.error().text();
    xmpp::Client& c = **client;
    auto first = c.Receive();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(c.Reply("bob@localhost", "chat", clientBody(1)));
    gate.shut(clientSocket(server.port()));
    steps.reach(handoff::sendWaiting);
    for (int i = 2; i <= 3; ++i) {
      auto next = c.Receive();  // would hang here if the reply's write waited for room
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_EQ(next->body, serverBody(i));
    }
    EXPECT_TRUE(c.Backlogged());
    std::thread sender([&c] { EXPECT_TRUE(c.Send("bob@localhost", "chat", clientBody(2))); });
    EXPECT_TRUE(gate.awaitMet());
    gate.open();
    sender.join();
    EXPECT_FALSE(c.Backlogged());
    steps.reach(handoff::allReceived);
    c.Close();
  });
}

// Close while a sender thread's Send is stuck on a socket that takes nothing: Close returns
// without waiting for that writer, and the writer's Send ends once the gate opens.
TEST(XmppClientConcurrency, CloseDoesNotWaitForASendStuckOnTheNetwork) {
  overBothLinks([](eitherLink& link) {
    handoff steps;
    fakeServer server(link.serverContext(), [&link, &steps](peer& p) {
      if (link.login(p)) steps.await(handoff::allReceived);
    });
    ASSERT_FALSE(server.address().empty());
    auto client = xmpp::Client::Open(link.options(server.address()));
    ASSERT_TRUE(client) << client.error().text();
    int fd = clientSocket(server.port());
    ASSERT_GE(fd, 0);

    gate.shut(fd);
    std::thread sender([&client] { (void)(*client)->Send("bob@localhost", "chat", "stuck"); });
    EXPECT_TRUE(gate.awaitMet()) << "the client's Send never reached its socket";
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([&] {
      (*client)->Close();
      closed.set_value();
    });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(hangBoundMs)), std::future_status::ready)
        << "Close waited for a writer stuck on the socket";
    gate.open();  // the stuck writer goes on into a socket that is shut down
    closer.join();
    sender.join();
    steps.reach(handoff::allReceived);
  });
}

}  // namespace

namespace {

// The id of a round trip the client sent: "<iq type='get' to='localhost' id='ID'>...".
std::optional<std::string> takePing(peer& p) {
  auto ping = p.takeThrough("</iq>");
  if (!ping) return std::nullopt;
  constexpr std::string_view head = "<iq type='get' to='localhost' id='";
  constexpr std::string_view tail = "'><ping xmlns='urn:xmpp:ping'/></iq>";
  if (!ping->starts_with(head) || !ping->ends_with(tail)) {
    ADD_FAILURE() << "server: not a round trip: " << printable(*ping);
    return std::nullopt;
  }
  return ping->substr(head.size(), ping->size() - head.size() - tail.size());
}

// A client logged in to `server` anonymously over TCP, with a thread receiving until the link
// ends; closed and joined at the end.
struct receivingClient {
  explicit receivingClient(const fakeServer& s) : server(s) {}
  ~receivingClient() {
    if (client) client->Close();
    if (reader.joinable()) reader.join();
  }
  bool open() {
    if (server.address().empty()) return false;
    auto opened = xmpp::Client::Open(tcpOptions(server.address()));
    if (!opened) {
      error = opened.error().text();
      return false;
    }
    client = std::move(*opened);
    reader = std::thread([this] {
      while (client->Receive()) {
      }
    });
    return true;
  }
  xmpp::Client* operator->() { return client.get(); }

  const fakeServer& server;
  std::unique_ptr<xmpp::Client> client;
  std::thread reader;
  std::string error;
};

// The answers a server may give to a round trip ("ID" stands for the ping's id); true when
// the client must count it answered.
struct RoundTripCase {
  const char* name;
  const char* answer;  // null: none at all
  bool answered;
};

TEST(XmppClientRoundTrip, OnlyTheServersAnswerToThatPingCounts) {
  const RoundTripCase cases[] = {
      {"result", "<iq type='result' from='localhost' id='ID'/>", true},
      {"error: a server without pings",
       "<iq type='error' from='localhost' id='ID'><error type='cancel'><service-unavailable "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       true},
      {"result without from", "<iq type='result' id='ID'/>", true},
      {"another id", "<iq type='result' from='localhost' id='xID'/>", false},
      {"a chat user's forgery", "<iq type='result' from='mallory@localhost/r' id='ID'/>", false},
      {"a get with that id", "<iq type='get' from='localhost' id='ID'><query xmlns='urn:x'/></iq>",
       false},
      {"no answer", nullptr, false},
  };
  envOverride env(noProxy());
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeServer server(nullptr, [&c](peer& p) {
      if (!anonymousLogin(p)) return;
      auto id = takePing(p);
      if (!id) return;
      if (c.answer) {
        std::string answer = c.answer;
        answer.replace(answer.find("ID"), 2, *id);
        if (!p.send(answer)) return;
      }
      awaitClose(p, false);
    });
    receivingClient client(server);
    ASSERT_TRUE(client.open()) << client.error;
    auto trip = client->RoundTrip(std::chrono::milliseconds(c.answered ? hangBoundMs : 1500));
    if (c.answered) {
      EXPECT_TRUE(trip) << trip.error().text();
    } else {
      ASSERT_FALSE(trip);
      EXPECT_EQ(trip.error().kind(), os::Error::Kind::failure);
      EXPECT_EQ(trip.error().text(), "xmpp: the server did not answer a ping in 1 s");
    }
  }
}

TEST(XmppClientRoundTrip, TwoAtOnceEachTakeTheirOwnAnswer) {
  envOverride env(noProxy());
  fakeServer server(nullptr, [](peer& p) {
    if (!anonymousLogin(p)) return;
    auto first = takePing(p);
    auto second = first ? takePing(p) : std::nullopt;
    if (!second) return;
    EXPECT_NE(*first, *second) << "ids are fresh per round trip";
    // Answered in the other order.
    if (p.send("<iq type='result' from='localhost' id='" + *second + "'/>") &&
        p.send("<iq type='result' from='localhost' id='" + *first + "'/>")) {
      awaitClose(p, false);
    }
  });
  receivingClient client(server);
  ASSERT_TRUE(client.open()) << client.error;
  std::expected<void, os::Error> results[2] = {std::unexpected(os::Error("not run")),
                                               std::unexpected(os::Error("not run"))};
  std::thread other([&] { results[1] = client->RoundTrip(std::chrono::milliseconds(hangBoundMs)); });
  results[0] = client->RoundTrip(std::chrono::milliseconds(hangBoundMs));
  other.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
}

// Two threads that ping at the same moment, again and again, while the receiving thread is
// idle (the server answers only once it has both): neither ping may be left held for a later
// write to carry, or its round trip waits for its whole time limit.
TEST(XmppClientRoundTrip, PingsSentAtOnceBothLeave) {
  constexpr int rounds = 300;
  envOverride env(noProxy());
  fakeServer server(nullptr, [](peer& p) {
    if (!anonymousLogin(p)) return;
    for (int round = 0; round < rounds; ++round) {
      auto first = takePing(p);
      auto second = first ? takePing(p) : std::nullopt;
      if (!second || !p.send("<iq type='result' from='localhost' id='" + *first + "'/>" +
                             "<iq type='result' from='localhost' id='" + *second + "'/>")) {
        return;
      }
    }
    awaitClose(p, false);
  });
  receivingClient client(server);
  ASSERT_TRUE(client.open()) << client.error;
  std::atomic<int> late = 0;
  std::barrier together(2);
  auto pinger = [&] {
    for (int round = 0; round < rounds && late == 0; ++round) {
      together.arrive_and_wait();
      if (!client->RoundTrip(std::chrono::seconds(2))) ++late;
    }
  };
  std::thread other(pinger);
  pinger();
  other.join();
  EXPECT_EQ(late, 0) << "a ping stayed held until its time ran out";
}

TEST(XmppClientRoundTrip, ALinkThatIsGoneEndsTheWaitAtOnce) {
  envOverride env(noProxy());
  fakeServer server(nullptr, [](peer& p) {
    if (anonymousLogin(p) && takePing(p)) p.send("</stream:stream>");
  });
  receivingClient client(server);
  ASSERT_TRUE(client.open()) << client.error;
  auto started = std::chrono::steady_clock::now();
  auto trip = client->RoundTrip(std::chrono::milliseconds(hangBoundMs));
  ASSERT_FALSE(trip);
  EXPECT_EQ(trip.error().kind(), os::Error::Kind::closed) << trip.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(hangBoundMs / 2))
      << "the wait went on after the stream ended";
}

// The bound address names the robot in its output and in its status to a service manager.
// Only a full address of the account itself is taken (over TLS, as tally@localhost); for an
// anonymous login (over TCP), which the server names, one of the server's own domain. Any
// other ends the login before presence, with one line.
struct BindCase {
  const char* name;
  bool tls;
  std::optional<std::string> jid;  // as the server writes it; nullopt: no <jid/> at all
  std::string want;                // Open's error; empty: logged in as `jid`
};

TEST(XmppClientLogin, OnlyAnAddressOfTheAccountItselfIsBound) {
  const std::string resource1023(1023, 'r');
  const std::string invalid = "xmpp: bind: the server bound an invalid address: ";
  const BindCase cases[] = {
      {"the account's own", true, "tally@localhost/r1", ""},
      {"the account's own, other case", true, "TALLY@LocalHost/r1", ""},
      {"a resource of 1023 bytes", true, "tally@localhost/" + resource1023, ""},
      {"another account", true, "mallory@localhost/r1",
       "xmpp: bind: the server bound \"mallory@localhost/r1\", not an address of tally@localhost"},
      {"the account's name in another domain", true, "tally@evil.example/r1",
       "xmpp: bind: the server bound \"tally@evil.example/r1\", not an address of "
       "tally@localhost"},
      {"assignments for a service manager", true,
       "tally&#10;WATCHDOG=trigger&#10;STATUS=forged@localhost/x",
       invalid + R"("tally\nWATCHDOG=trigger\nSTATUS=forged@localhost/x")"},
      {"a line feed in the resource", true, "tally@localhost/r&#10;STATUS=x",
       invalid + R"("tally@localhost/r\nSTATUS=x")"},
      {"a DEL", true, "tally@localhost/r&#127;", invalid + R"("tally@localhost/r\x7f")"},
      {"a C1 control", true, "tally@localhost/r&#x85;", invalid + R"("tally@localhost/r\u0085")"},
      {"a space", true, "tally@localhost/r 1", invalid + R"("tally@localhost/r 1")"},
      {"no resource", true, "tally@localhost", invalid + R"("tally@localhost")"},
      {"a resource of 1024 bytes", true, "tally@localhost/r" + resource1023,
       invalid + "\"tally@localhost/r" + resource1023 + "\""},
      {"no address", true, std::nullopt, "xmpp: bind: the server named no bound address"},
      {"anonymous, the server's domain", false, "anon-1@localhost/r", ""},
      {"anonymous, the server's domain, other case", false, "anon-1@LOCALHOST/r", ""},
      {"anonymous, another domain", false, "anon-1@evil.example/r",
       "xmpp: bind: the server bound \"anon-1@evil.example/r\" outside its domain "
       "\"localhost\""},
      {"anonymous, no local part", false, "localhost/r", invalid + R"("localhost/r")"},
      {"anonymous, a line feed", false, "anon&#10;READY=1@localhost/r",
       invalid + R"("anon\nREADY=1@localhost/r")"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    eitherLink link(c.tls);
    ASSERT_EQ(link.error(), "");
    std::promise<void> presence;
    fakeServer server(link.serverContext(), [&](peer& p) {
      if (!link.bind(p, c.jid)) return;
      if (c.want.empty()) {
        if (!p.expect(initialPresence)) return;
        presence.set_value();
      }
      awaitClose(p, c.tls);  // refused: nothing more, not even a presence
    });
    auto client = xmpp::Client::Open(link.options(server.address()));
    if (c.want.empty()) {
      ASSERT_TRUE(client) << client.error().text();
      EXPECT_EQ((*client)->BoundAddress(), *c.jid);
      // Closed once the server has read the presence, so that it sees the close on its own.
      presence.get_future().wait_for(std::chrono::milliseconds(hangBoundMs));
      (*client)->Close();
    } else if (client) {
      ADD_FAILURE() << "logged in as " << (*client)->BoundAddress();
      (*client)->Close();
    } else {
      EXPECT_EQ(client.error().text(), c.want);
    }
  }
}

}  // namespace
