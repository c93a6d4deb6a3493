// TLS over any transport, with OpenSSL. The SSL object talks to memory BIOs only, and this
// file moves bytes between them and the inner transport: so TLS can run over TCP or over
// another TLS layer, and neither the reader waiting for the network nor a writer waiting for
// the peer to take its bytes holds the SSL lock. OpenSSL forbids concurrent calls on one SSL,
// so every call on it is made under `mutex_`, which is never held across a wait; the records
// go to the inner transport's held bytes under that lock, so they reach the wire in the order
// TLS made them, and the inner transport decides who sends them and when.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <mutex>

#include "xmpp/net.h"
#include "xmpp/transport.h"

namespace xmpp {
namespace {

struct sslCtxDeleter {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct sslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// The queued OpenSSL errors as one text, oldest first; the queue is left empty.
std::string sslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

bool isIpLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

class tlsTransport final : public Transport {
 public:
  tlsTransport(std::unique_ptr<Transport> inner, std::unique_ptr<SSL, sslDeleter> ssl)
      : inner_(std::move(inner)), ssl_(std::move(ssl)) {}

  // Open only, before any other thread has the transport.
  std::expected<void, os::Error> handshake() {
    std::unique_lock lock(mutex_);
    for (;;) {
      int rc = SSL_connect(ssl_.get());
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      long verify = SSL_get_verify_result(ssl_.get());
      passRecords();
      lock.unlock();
      if (auto flushed = inner_->flush(); !flushed) return flushed;
      if (err == SSL_ERROR_NONE) return {};
      if (err != SSL_ERROR_WANT_READ) {
        if (verify != X509_V_OK) {
          return std::unexpected(
              os::Error(std::string("tls: certificate verify failed: ") +
                        X509_verify_cert_error_string(verify)));
        }
        std::string detail = sslErrors();
        return std::unexpected(os::Error("tls: handshake failed" +
                                         (detail.empty() ? "" : ": " + detail)));
      }
      auto filled = fill();
      lock.lock();
      if (!filled) return filled;
    }
  }

  std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::size_t got = 0;
      int rc = SSL_read_ex(ssl_.get(), buf, size, &got);
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_NONE) return got;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;  // close-notify
      if (err != SSL_ERROR_WANT_READ) {
        return std::unexpected(os::Error("tls: read failed: " + sslErrors(), os::Error::Kind::closed));
      }
      // Before waiting: the held text, and what reading made TLS answer (key updates), go
      // down as records; the inner read sends them as the network takes them.
      if (auto sealed = sealHeld(); !sealed) return std::unexpected(sealed.error());
      passRecords();
      lock.unlock();
      auto filled = fill();
      lock.lock();
      if (!filled) {
        if (filled.error().kind() == os::Error::Kind::closed) return std::unexpected(filled.error());
        return 0;
      }
    }
  }

  std::expected<void, os::Error> write(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (!held_.empty()) {
        held_ += bytes;
        bytes = held_;
      }
      auto sealed = seal(bytes);
      held_.clear();
      if (!sealed) return sealed;
      passRecords();
    }
    return inner_->flush();
  }

  // Held as plain text, so that what is held together is sealed in one record.
  void hold(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }

  std::expected<void, os::Error> flush() override {
    {
      std::lock_guard lock(mutex_);
      if (auto sealed = sealHeld(); !sealed) return sealed;
      passRecords();
    }
    return inner_->flush();
  }

  std::expected<bool, os::Error> flushNow() override {
    {
      std::lock_guard lock(mutex_);
      if (auto sealed = sealHeld(); !sealed) return std::unexpected(sealed.error());
      passRecords();
    }
    return inner_->flushNow();
  }

  bool backlogged() const override { return inner_->backlogged(); }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      (void)sealHeld();
      SSL_shutdown(ssl_.get());
      passRecords();
    }
    inner_->close();
  }

  bool encrypted() const override { return true; }

 private:
  // Under mutex_.
  std::expected<void, os::Error> seal(std::string_view bytes) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) {
      return std::unexpected(os::Error("tls: write failed: " + sslErrors(), os::Error::Kind::closed));
    }
    return {};
  }

  // Under mutex_.
  std::expected<void, os::Error> sealHeld() {
    if (held_.empty()) return {};
    auto sealed = seal(held_);
    held_.clear();
    return sealed;
  }

  // Under mutex_: the records TLS made go to the inner transport's held bytes, in the order
  // they were made; whoever sends there sends them in that order.
  void passRecords() {
    BIO* wire = SSL_get_wbio(ssl_.get());
    char buf[16384];
    while (BIO_ctrl_pending(wire) > 0) {
      int n = BIO_read(wire, buf, sizeof buf);
      if (n <= 0) break;
      inner_->hold({buf, static_cast<std::size_t>(n)});
    }
  }

  // Waits for bytes from the wire and hands them to TLS. Not under mutex_ while waiting.
  std::expected<void, os::Error> fill() {
    char buf[16384];
    auto got = inner_->read(buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(os::Error("EOF"));
    std::lock_guard lock(mutex_);
    BIO_write(SSL_get_rbio(ssl_.get()), buf, static_cast<int>(*got));
    return {};
  }

  std::unique_ptr<Transport> inner_;
  std::unique_ptr<SSL, sslDeleter> ssl_;
  std::mutex mutex_;  // every call on ssl_, and held_; never held across a wait
  std::string held_;  // plain text waiting for the next record
};

}  // namespace

std::expected<std::unique_ptr<Transport>, os::Error> startTls(std::unique_ptr<Transport> inner,
                                                              const std::string& serverName) {
  std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(os::Error("tls: " + sslErrors()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // The system's roots, or the file named by SSL_CERT_FILE.
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // With no name OpenSSL would check none, and accept any certificate the roots vouch for.
  if (serverName.empty()) {
    return std::unexpected(os::Error("tls: no server name to verify the certificate against"));
  }
  std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return std::unexpected(os::Error("tls: " + sslErrors()));
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  // Subject alternative names only (RFC 6125 §6.4.4), and a wildcard only as a whole label.
  SSL_set_hostflags(ssl.get(),
                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named;
  if (isIpLiteral(serverName)) {
    // OpenSSL's host check ignores IP entries, and RFC 6066 allows no IP address in SNI.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) == 1 &&
            SSL_set1_host(ssl.get(), serverName.c_str()) == 1;
  }
  if (!named) {
    return std::unexpected(
        os::Error("tls: cannot check the certificate for \"" + serverName + "\": " + sslErrors()));
  }
  auto tls = std::make_unique<tlsTransport>(std::move(inner), std::move(ssl));
  if (auto done = tls->handshake(); !done) return std::unexpected(done.error());
  return tls;
}

}  // namespace xmpp
