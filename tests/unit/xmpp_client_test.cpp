// The chat client against an in-process server on loopback, over TLS and over plain TCP: one
// thread receives while another writes, and no stanza is lost, reordered or torn in either
// direction; the receiving thread writes nothing, handing the server's pings over; a receive
// goes on while a write waits for the network; Close and Abort wake the threads blocked in the
// client. Then round trips, and the address the login binds.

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

  // Waits for more from the client; false at the end of the stream, on error, on a hang. The
  // client's last bytes may come in one read with its close-notify: true for them first.
  bool readMore() {
    std::size_t had = in_.size();
    while (in_.size() == had && !closeNotify_) {
      if (!waitFor(POLLIN) || !receiveSome()) return false;
    }
    return in_.size() > had;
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

std::string serverMessage(int i) {
  return "<message from='alice@localhost/r' type='chat'><body>" + serverBody(i) +
         "</body></message>";
}

// The server's ping (XEP-0199) with `id`.
std::string serverPing(const std::string& id) {
  return "<iq type='get' id='" + id + "' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>";
}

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

// Reads the client's stanzas until `seen` has all its messages and ping results; false at one
// out of place, or when the client left first.
bool takeAll(peer& p, clientTraffic& seen) {
  for (bool open = true;;) {
    if (!seen.take(p.input())) return false;
    if (seen.messages == seen.limit && seen.pings.empty()) return true;
    if (!open) {
      ADD_FAILURE() << "server: the client left after " << seen.messages << " of its messages and "
                    << seen.answered << " ping results";
      return false;
    }
    open = p.readMore();
  }
}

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
        p.queue(serverPing(pingId(next)));
      }
      std::string m = serverMessage(next);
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

// What one thread hands another, oldest first, until the giving side closes it.
template <class T>
class mailbox {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The oldest item, waiting for one; nullopt once closed and empty.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeFront();
  }

  // The oldest item, or nullopt when none waits now.
  std::optional<T> tryTake() {
    std::lock_guard lock(mutex_);
    return takeFront();
  }

 private:
  std::optional<T> takeFront() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A Write of the writing thread; a failure is reported as that of `what`.
bool writeAll(xmpp::Client& client, std::string_view bytes, const std::string& what) {
  auto written = client.Write(bytes);
  if (!written) ADD_FAILURE() << "Write of " << what << ": " << written.error().text();
  return written.has_value();
}

// The client's message i to bob, as the server's clientTraffic expects it.
std::string clientMessage(int i) {
  auto stanza = xmpp::Client::Message("bob@localhost", "chat", clientBody(i));
  EXPECT_TRUE(stanza) << stanza.error().text();
  return stanza.value_or("");
}

std::string pingAnswer(const xmpp::Stanza& ping) {
  return xmpp::Client::PingAnswer(ping.from, ping.id);
}

// The writer thread writes messageCount messages, and the answers to the pings this thread
// hands it, while this thread receives all of the server's messages.
void exchangeAtOnce(xmpp::Client& client) {
  mailbox<xmpp::Stanza> pings;
  std::thread writer([&client, &pings] {
    for (int i = 1; i <= messageCount; ++i) {
      while (auto ping = pings.tryTake()) {
        if (!writeAll(client, pingAnswer(*ping), "the answer to " + ping->id)) return;
      }
      if (!writeAll(client, clientMessage(i), "message " + std::to_string(i))) return;
    }
    while (auto ping = pings.take()) {
      if (!writeAll(client, pingAnswer(*ping), "the answer to " + ping->id)) return;
    }
  });
  int messages = 0, pingsSeen = 0;
  while (messages < messageCount) {
    auto stanza = client.Receive();
    if (!stanza) {
      ADD_FAILURE() << "Receive after " << messages << " messages: " << stanza.error().text();
      break;
    }
    if (stanza->kind == xmpp::Stanza::Kind::iq) {
      std::string want = pingId((pingsSeen + 1) * pingEvery);
      if (!stanza->ping || stanza->type != "get" || stanza->from != "localhost" ||
          stanza->id != want) {
        ADD_FAILURE() << "Receive: want the ping " << want << "\n  got ping " << stanza->ping
                      << " type " << stanza->type << " from " << stanza->from << " id "
                      << printable(stanza->id);
        break;
      }
      ++pingsSeen;
      pings.put(std::move(*stanza));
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
  pings.close();
  writer.join();
  EXPECT_EQ(pingsSeen, messageCount / pingEvery);
}

// The system calls a thread waits in for bytes to read.
const std::vector<long> pollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

// The system calls a thread waits in for room to write.
const std::vector<long> sendCalls = {SYS_sendto, SYS_sendmsg, SYS_write};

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

// Close from this thread, now the writing one, while another is blocked in Receive: that
// Receive fails, and so does every later one, at once.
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

// ---- a write that waits for the network ----

constexpr int heldBackCount = 100;   // server messages the client must take while its Write waits
constexpr int gatedWriteCount = 20;  // client messages written through the gate

// Steps the test thread and the fake server wait for each other through.
class handoff {
 public:
  enum step {
    waiting = 1,  // the client waits: its write at the gate, or its receive for the network
    done = 2,     // the client's part is done
  };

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

// Once the client's Write waits at the gate, sends heldBackCount messages that must all be
// received while it still waits; then opens the gate and takes the client's messages.
void serveWhileWriteWaits(peer& p, handoff& steps, bool tls) {
  bool ok = steps.await(handoff::waiting);
  if (ok) {
    for (int i = 1; i <= heldBackCount; ++i) p.queue(serverMessage(i));
    ok = p.flush();
  }
  if (ok && !steps.await(handoff::done)) {
    ADD_FAILURE() << "server: the client received nothing while its Write waited for the network";
  }
  gate.open();  // lets a stuck client go on, so the test ends either way
  if (!ok) return;
  clientTraffic seen;
  seen.limit = gatedWriteCount;
  if (takeAll(p, seen)) awaitClose(p, tls);
}

// With the gate shut, the writer thread's Write waits on the socket; this thread must receive
// all the same. Then the gate opens and the writer's messages go out.
void receiveWhileWriteWaits(xmpp::Client& client, int serverPort, handoff& steps) {
  int fd = clientSocket(serverPort);
  ASSERT_GE(fd, 0) << "no socket of this process is connected to port " << serverPort;
  gate.shut(fd);
  std::thread writer([&client] {
    for (int i = 1; i <= gatedWriteCount; ++i) {
      if (!writeAll(client, clientMessage(i), "message " + std::to_string(i))) return;
    }
  });
  EXPECT_TRUE(gate.awaitMet()) << "the client's Write never reached its socket";
  steps.reach(handoff::waiting);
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
  steps.reach(handoff::done);
  gate.open();
  writer.join();
  client.Close();
}

// A small socket buffer, so that the kernel's defaults cannot hide a write that would wait.
void shrinkBuffer(int fd, int option) {
  int size = 16 * 1024;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size), 0) << std::strerror(errno);
}

// ---- what the receiving thread leaves to the writer ----

// Iqs from the server, and whether each is a ping (XEP-0199) for the writer to answer.
struct IqCase {
  const char* name;
  const char* stanza;
  const char* id;
  bool ping;
};

const IqCase iqCases[] = {
    {"a ping", "<iq type='get' id='p1' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>", "p1",
     true},
    {"a query of another namespace",
     "<iq type='get' id='q1' from='localhost'><query xmlns='jabber:iq:version'/></iq>", "q1",
     false},
    {"a ping element of another namespace",
     "<iq type='get' id='q2' from='localhost'><ping xmlns='urn:x'/></iq>", "q2", false},
    {"a ping with more beside it",
     "<iq type='get' id='q3' from='localhost'><ping xmlns='urn:xmpp:ping'/><x xmlns='urn:x'/></iq>",
     "q3", false},
    {"a set holding a ping",
     "<iq type='set' id='q4' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>", "q4", false},
    {"a result holding a ping",
     "<iq type='result' id='q5' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>", "q5", false},
    {"a second ping", "<iq type='get' id='p2' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>",
     "p2", true},
};

// Once the client's receive waits for the network, sends iqCases and a message; the client's
// first bytes after that must be the writer's message, then the answers to the two pings.
void serveHandedOverPings(peer& p, handoff& steps, bool tls) {
  if (!steps.await(handoff::waiting)) {
    ADD_FAILURE() << "server: the receive never told that it waits for the network";
    return;
  }
  for (const IqCase& c : iqCases) p.queue(c.stanza);
  p.queue(serverMessage(1));
  if (!p.flush()) return;
  // An answer that the receiving thread wrote itself would come before the writer's message.
  auto first = p.takeThrough("</message>");
  if (!first) return;
  EXPECT_TRUE(first->starts_with("<message to='bob@localhost' type='chat' id='"))
      << "server: the client's first bytes: " << printable(*first);
  if (p.expect("<iq to='localhost' id='p1' type='result'/><iq to='localhost' id='p2' "
               "type='result'/>")) {
    awaitClose(p, tls);
  }
}

// Receives iqCases and a message, then the writer thread writes its message and the answers
// to the pings among them, and closes.
void handOverPings(xmpp::Client& client, handoff& steps) {
  // The server sends nothing until then: a receive that waited without telling would hang.
  auto beforeWait = [&steps] { steps.reach(handoff::waiting); };
  std::vector<xmpp::Stanza> pings;
  for (const IqCase& c : iqCases) {
    SCOPED_TRACE(c.name);
    auto stanza = client.Receive(beforeWait);
    ASSERT_TRUE(stanza) << stanza.error().text();
    EXPECT_EQ(stanza->kind, xmpp::Stanza::Kind::iq);
    EXPECT_EQ(stanza->id, c.id);
    EXPECT_EQ(stanza->from, "localhost");
    EXPECT_EQ(stanza->ping, c.ping);
    if (stanza->ping) pings.push_back(*stanza);
  }
  auto message = client.Receive(beforeWait);
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->body, serverBody(1));
  std::thread writer([&] {
    std::string batch = clientMessage(1);
    for (const xmpp::Stanza& ping : pings) batch += pingAnswer(ping);
    writeAll(client, batch, "the message and the ping answers");
    client.Close();
  });
  writer.join();
}

// Sends the pings of messageCount messages at once, then takes the client's answers and
// messages, all written in one Write.
void serveBatch(peer& p, bool tls) {
  clientTraffic seen;
  for (int i = pingEvery; i <= messageCount; i += pingEvery) {
    seen.pings.push_back(pingId(i));
    p.queue(serverPing(pingId(i)));
  }
  if (p.flush() && takeAll(p, seen)) awaitClose(p, tls);
}

// Receives the server's pings; then the writer thread writes messageCount messages with the
// answers among them in one Write, and closes. The batch is far past a TLS record and, with
// the send buffer made small, past what the socket takes at once.
void writeOneBatch(xmpp::Client& client, int serverPort) {
  int fd = clientSocket(serverPort);
  ASSERT_GE(fd, 0) << "no socket of this process is connected to port " << serverPort;
  shrinkBuffer(fd, SO_SNDBUF);
  std::vector<xmpp::Stanza> pings;
  while (pings.size() < messageCount / pingEvery) {
    auto stanza = client.Receive();
    ASSERT_TRUE(stanza) << "Receive after " << pings.size() << " pings: " << stanza.error().text();
    ASSERT_TRUE(stanza->ping) << "not a ping: kind " << static_cast<int>(stanza->kind) << " id "
                              << printable(stanza->id);
    pings.push_back(*stanza);
  }
  std::thread writer([&] {
    std::string batch;
    for (int i = 1; i <= messageCount; ++i) {
      if (i % pingEvery == 0) batch += pingAnswer(pings[i / pingEvery - 1]);
      batch += clientMessage(i);
    }
    writeAll(client, batch, "a batch of " + std::to_string(batch.size()) + " bytes");
    client.Close();
  });
  writer.join();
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

// The server's pings come out of Receive, marked, and nothing leaves until the writer writes.
TEST(XmppClientConcurrency, TheReceivingThreadWritesNothingAndHandsOverThePings) {
  overBothLinks([](eitherLink& link) {
    handoff steps;
    fakeServer server(link.serverContext(), [&link, &steps](peer& p) {
      if (link.login(p)) serveHandedOverPings(p, steps, link.tls);
    });
    ASSERT_FALSE(server.address().empty());
    auto client = xmpp::Client::Open(link.options(server.address()));
    ASSERT_TRUE(client) << client.error().text();
    handOverPings(**client, steps);
  });
}

TEST(XmppClientConcurrency, ABatchInOneWriteArrivesWholeAndInOrder) {
  overBothLinks([](eitherLink& link) {
    fakeServer server(link.serverContext(), [&link](peer& p) {
      if (link.login(p)) serveBatch(p, link.tls);
    });
    ASSERT_FALSE(server.address().empty());
    auto client = xmpp::Client::Open(link.options(server.address()));
    ASSERT_TRUE(client) << client.error().text();
    writeOneBatch(**client, server.port());
  });
}

TEST(XmppClientConcurrency, OverTlsReceiveGoesOnWhileAWriteWaitsForTheNetwork) {
  tlsWorld world;
  ASSERT_TRUE(world.tls.error.empty()) << world.tls.error;
  handoff steps;
  fakeServer server(world.tls.ctx.get(), [&steps](peer& p) {
    if (plainLoginOverTls(p)) serveWhileWriteWaits(p, steps, true);
  });
  ASSERT_FALSE(server.address().empty());

  auto client = xmpp::Client::Open(tlsOptions(server.address()));
  ASSERT_TRUE(client) << client.error().text();
  receiveWhileWriteWaits(**client, server.port(), steps);
}

TEST(XmppClientConcurrency, OverTcpReceiveGoesOnWhileAWriteWaitsForTheNetwork) {
  envOverride env(noProxy());
  handoff steps;
  fakeServer server(nullptr, [&steps](peer& p) {
    if (anonymousLogin(p)) serveWhileWriteWaits(p, steps, false);
  });
  ASSERT_FALSE(server.address().empty());

  auto client = xmpp::Client::Open(tcpOptions(server.address()));
  ASSERT_TRUE(client) << client.error().text();
  receiveWhileWriteWaits(**client, server.port(), steps);
}

// Enough to fill the connection, its buffers made small, whatever the kernel's defaults.
constexpr std::size_t stuckBytes = 8 << 20;

// Abort from a third thread while the writer's Write is stuck on a socket the server never
// reads and the receiving thread waits for the network: both fail at once, and so does every
// later call.
TEST(XmppClientConcurrency, AbortEndsAWriteStuckOnAFullSocketAndABlockedReceive) {
  overBothLinks([](eitherLink& link) {
    handoff steps;
    fakeServer server(link.serverContext(), [&link, &steps](peer& p) {
      shrinkBuffer(p.fd(), SO_RCVBUF);
      if (link.login(p)) steps.await(handoff::done);  // reads nothing more
    });
    ASSERT_FALSE(server.address().empty());
    auto client = xmpp::Client::Open(link.options(server.address()));
    ASSERT_TRUE(client) << client.error().text();
    xmpp::Client& c = **client;
    int fd = clientSocket(server.port());
    ASSERT_GE(fd, 0);
    shrinkBuffer(fd, SO_SNDBUF);
    std::string one = clientMessage(1), bulk;
    while (bulk.size() < stuckBytes) bulk += one;

    std::atomic<pid_t> writerTid{0}, readerTid{0};
    std::atomic<bool> writerReturned{false}, readerReturned{false};
    auto written = std::async(std::launch::async, [&] {
      writerTid = ::gettid();
      auto result = c.Write(bulk);
      writerReturned = true;
      return result;
    });
    auto received = std::async(std::launch::async, [&] {
      readerTid = ::gettid();
      auto result = c.Receive();
      readerReturned = true;
      return result;
    });
    EXPECT_TRUE(awaitSleepIn(writerTid, sendCalls, writerReturned))
        << "the Write never waited for room on the socket";
    EXPECT_TRUE(awaitSleepIn(readerTid, pollCalls, readerReturned))
        << "the Receive never waited for the network";
    c.Abort();
    // Well inside the server's own bound: its leaving would end a stuck Write as well.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangBoundMs / 2);
    EXPECT_EQ(written.wait_until(deadline), std::future_status::ready)
        << "Abort left the Write stuck";
    EXPECT_EQ(received.wait_until(deadline), std::future_status::ready)
        << "Abort left the Receive blocked";
    steps.reach(handoff::done);  // the server leaves: a client still stuck goes on

    auto write = written.get();
    ASSERT_FALSE(write) << "the stuck Write succeeded";
    EXPECT_EQ(write.error().kind(), os::Error::Kind::closed) << write.error().text();
    auto receive = received.get();
    ASSERT_FALSE(receive) << "the blocked Receive returned a stanza";
    EXPECT_EQ(receive.error().kind(), os::Error::Kind::closed) << receive.error().text();

    auto laterWrite = c.Write(one);
    ASSERT_FALSE(laterWrite) << "a Write after Abort succeeded";
    EXPECT_EQ(laterWrite.error().kind(), os::Error::Kind::closed) << laterWrite.error().text();
    auto laterReceive = c.Receive();
    ASSERT_FALSE(laterReceive) << "a Receive after Abort returned a stanza";
    EXPECT_EQ(laterReceive.error().kind(), os::Error::Kind::closed) << laterReceive.error().text();
  });
}

// ---- round trips ----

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

std::string pingResultFor(const std::string& id) {
  return "<iq type='result' from='localhost' id='" + id + "'/>";
}

// A client logged in to `server` anonymously over TCP, with a thread receiving until the link
// ends and a writing thread that writes what it is handed; both end, and the client closes,
// at the end.
struct receivingClient {
  explicit receivingClient(const fakeServer& s) : server(s) {}
  ~receivingClient() {
    toWrite.close();
    if (writer.joinable()) writer.join();
    if (client) client->Close();  // this thread is the writing one now
    if (reader.joinable()) reader.join();
  }
  receivingClient(const receivingClient&) = delete;
  receivingClient& operator=(const receivingClient&) = delete;

  bool open() {
    if (server.address().empty()) return false;
    auto opened = xmpp::Client::Open(tcpOptions(server.address()));
    if (!opened) {
      error = opened.error().text();
      return false;
    }
    client = std::move(*opened);
    reader = std::thread([this] {
      for (;;) {
        auto stanza = client->Receive();
        if (stanza) {
          received.put(std::move(*stanza));
        } else if (stanza.error().kind() == os::Error::Kind::closed) {
          break;
        }
      }
      received.close();
    });
    writer = std::thread([this] {
      while (auto bytes = toWrite.take()) {
        if (!client->Write(*bytes)) break;  // the link is gone: the receive tells
      }
    });
    return true;
  }

  xmpp::Client* operator->() { return client.get(); }

  // Bytes for the writing thread.
  void write(std::string bytes) { toWrite.put(std::move(bytes)); }

  // A round trip whose request the writing thread sends.
  std::shared_ptr<xmpp::RoundTrip> ask() {
    auto trip = client->AskRoundTrip();
    write(trip->Request());
    return trip;
  }

  // Takes received stanzas up to the message with `body`; false when the link ended first.
  bool receiveThrough(const std::string& body) {
    while (auto stanza = received.take()) {
      if (stanza->kind == xmpp::Stanza::Kind::message && stanza->body == body) return true;
    }
    return false;
  }

  const fakeServer& server;
  std::unique_ptr<xmpp::Client> client;
  mailbox<xmpp::Stanza> received;
  mailbox<std::string> toWrite;
  std::thread reader, writer;
  std::string error;
};

// Await's outcome as a failure shows it.
std::string awaited(xmpp::RoundTrip& trip, std::chrono::steady_clock::time_point deadline) {
  auto answered = trip.Await(deadline);
  if (!answered) return "error: " + answered.error().text();
  return *answered ? "answered" : "not answered";
}

std::chrono::steady_clock::time_point hangDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(hangBoundMs);
}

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
      std::string answer = c.answer ? c.answer : "";
      if (c.answer) answer.replace(answer.find("ID"), 2, *id);
      // Once the client has the message after it, it has taken the answer too.
      if (p.send(answer + serverMessage(1))) awaitClose(p, false);
    });
    receivingClient client(server);
    ASSERT_TRUE(client.open()) << client.error;
    auto trip = client.ask();
    ASSERT_TRUE(client.receiveThrough(serverBody(1))) << "the link ended before the message";
    EXPECT_EQ(awaited(*trip, std::chrono::steady_clock::now()),
              c.answered ? "answered" : "not answered");
  }
}

// Asked on two threads at once and answered in the other order, one answer at a time: each
// round trip counts only its own.
TEST(XmppClientRoundTrip, TwoAtOnceEachTakeTheirOwnAnswer) {
  envOverride env(noProxy());
  handoff steps;
  std::promise<std::string> answeredFirst;  // the id the server answers first
  fakeServer server(nullptr, [&steps, &answeredFirst](peer& p) {
    if (!anonymousLogin(p)) return;
    auto first = takePing(p);
    auto second = first ? takePing(p) : std::nullopt;
    if (!second) return;
    EXPECT_NE(*first, *second) << "ids are fresh per round trip";
    answeredFirst.set_value(*second);
    if (p.send(pingResultFor(*second)) && steps.await(handoff::done) &&
        p.send(pingResultFor(*first))) {
      awaitClose(p, false);
    }
  });
  receivingClient client(server);
  ASSERT_TRUE(client.open()) << client.error;
  std::shared_ptr<xmpp::RoundTrip> trips[2];
  std::barrier together(2);
  std::thread other([&] {
    together.arrive_and_wait();
    trips[1] = client.ask();
  });
  together.arrive_and_wait();
  trips[0] = client.ask();
  other.join();

  auto id = answeredFirst.get_future();
  ASSERT_EQ(id.wait_for(std::chrono::milliseconds(hangBoundMs)), std::future_status::ready)
      << "the server never had both round trips";
  std::string idAttribute = "id='" + id.get() + "'";
  bool firstIsAnswered = trips[0]->Request().find(idAttribute) != std::string::npos;
  ASSERT_NE(firstIsAnswered, trips[1]->Request().find(idAttribute) != std::string::npos)
      << idAttribute << " is in neither request or in both";
  xmpp::RoundTrip& answered = *trips[firstIsAnswered ? 0 : 1];
  xmpp::RoundTrip& unanswered = *trips[firstIsAnswered ? 1 : 0];
  EXPECT_EQ(awaited(answered, hangDeadline()), "answered");
  EXPECT_EQ(awaited(unanswered, std::chrono::steady_clock::now()), "not answered")
      << "the other round trip took that answer as its own";
  steps.reach(handoff::done);
  EXPECT_EQ(awaited(unanswered, hangDeadline()), "answered");
}

// Two requests in one Write, again and again, answered together: both round trips end
// answered, each time.
TEST(XmppClientRoundTrip, TwoRequestsInOneWriteAreBothAnswered) {
  constexpr int rounds = 300;
  envOverride env(noProxy());
  fakeServer server(nullptr, [](peer& p) {
    if (!anonymousLogin(p)) return;
    for (int round = 0; round < rounds; ++round) {
      auto first = takePing(p);
      auto second = first ? takePing(p) : std::nullopt;
      if (!second || !p.send(pingResultFor(*first) + pingResultFor(*second))) return;
    }
    awaitClose(p, false);
  });
  receivingClient client(server);
  ASSERT_TRUE(client.open()) << client.error;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = client->AskRoundTrip();
    auto second = client->AskRoundTrip();
    client.write(first->Request() + second->Request());
    ASSERT_EQ(awaited(*first, hangDeadline()), "answered");
    ASSERT_EQ(awaited(*second, hangDeadline()), "answered");
  }
}

TEST(XmppClientRoundTrip, ALinkThatIsGoneEndsTheWaitAtOnce) {
  envOverride env(noProxy());
  fakeServer server(nullptr, [](peer& p) {
    if (anonymousLogin(p) && takePing(p)) p.send("</stream:stream>");
  });
  receivingClient client(server);
  ASSERT_TRUE(client.open()) << client.error;
  auto started = std::chrono::steady_clock::now();
  auto trip = client.ask()->Await(hangDeadline());
  ASSERT_FALSE(trip) << "the round trip ended " << (*trip ? "answered" : "unanswered");
  EXPECT_EQ(trip.error().kind(), os::Error::Kind::closed) << trip.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(hangBoundMs / 2))
      << "the wait went on after the stream ended";

  // One asked after the link is gone, as a link watch would, ends at once too.
  started = std::chrono::steady_clock::now();
  auto late = client->AskRoundTrip()->Await(hangDeadline());
  ASSERT_FALSE(late) << "the late round trip ended " << (*late ? "answered" : "unanswered");
  EXPECT_EQ(late.error().kind(), os::Error::Kind::closed) << late.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(hangBoundMs / 2))
      << "a round trip asked after the stream ended waited";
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
