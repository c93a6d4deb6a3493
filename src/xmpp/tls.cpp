// TLS over any transport, with OpenSSL. The SSL object talks to memory BIOs only, and this
// file moves bytes between them and the inner transport: so TLS can run over TCP or over
// another TLS layer, and neither the reader waiting for the network nor the writer waiting for
// the peer to take its bytes holds the SSL lock. Only the writing thread takes records out of
// the write BIO and writes them, so they reach the wire in the order TLS made them.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "xmpp/net.h"
#include "xmpp/scram.h"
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

// The system's roots file as a lookup of last resort: read whole into the store the first time
// no directory has the issuer sought. Read at once, its 140-odd roots stay parsed for the
// connection's life (0.9 MiB of heap); the hashed directory yields one root at a time.
struct rootsFile {
  std::string path;
  bool read = false;
};

int findInRootsFile(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* ret) {
  auto* roots = static_cast<rootsFile*>(X509_LOOKUP_get_method_data(lookup));
  if (!roots || roots->read) return 0;  // what it holds is in the store's cache, searched first
  roots->read = true;
  ERR_set_mark();  // a missing file is no error, as with OpenSSL's own default paths
  X509_load_cert_crl_file(lookup, roots->path.c_str(), X509_FILETYPE_PEM);
  ERR_pop_to_mark();
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  // The caller takes a reference of its own: `ret` only borrows the store's, as OpenSSL's
  // lookups leave it.
  int ok = 0;
  if (found && type == X509_LU_X509) {
    X509* cert = X509_OBJECT_get0_X509(found);
    ok = X509_OBJECT_set1_X509(ret, cert);
    if (ok) X509_free(cert);
  } else if (found && type == X509_LU_CRL) {
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(found);
    ok = X509_OBJECT_set1_X509_CRL(ret, crl);
    if (ok) X509_CRL_free(crl);
  }
  X509_STORE_unlock(store);
  return ok;
}

void freeRootsFile(X509_LOOKUP* lookup) {
  delete static_cast<rootsFile*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* rootsFileMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("roots file on demand");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, findInRootsFile);
      X509_LOOKUP_meth_set_free(m, freeRootsFile);
    }
    return m;
  }();
  return method;
}

// The roots of OpenSSL's default paths, the same ones: a file named by SSL_CERT_FILE is read
// at once, as OpenSSL reads it; otherwise the directories (SSL_CERT_DIR or the system's) come
// first and the system's roots file only after them. Debian's update-ca-certificates writes
// the same roots to both.
void trustDefaultRoots(SSL_CTX* ctx) {
  if (secure_getenv(X509_get_default_cert_file_env())) {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  }
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
    X509_LOOKUP_add_store(uri, nullptr);
  }
  X509_LOOKUP_METHOD* method = rootsFileMethod();
  if (X509_LOOKUP* file = method ? X509_STORE_add_lookup(store, method) : nullptr) {
    auto roots = std::make_unique<rootsFile>();
    roots->path = X509_get_default_cert_file();
    if (X509_LOOKUP_set_method_data(file, roots.get()) == 1) roots.release();
  }
  ERR_clear_error();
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
    for (;;) {
      std::unique_lock lock(mutex_);
      int rc = SSL_connect(ssl_.get());
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      long verify = SSL_get_verify_result(ssl_.get());
      std::string records = takeRecords();
      lock.unlock();
      if (auto sent = inner_->write(records); !sent) return sent;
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
      if (auto filled = fill(); !filled) return filled;
    }
  }

  // What reading makes TLS answer (a key update) waits in the write BIO for the next write:
  // RFC 8446 §4.6.3 asks it before the next application data, and this thread writes nothing.
  std::expected<std::size_t, os::Error> read(char* buf, std::size_t size) override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl_.get(), buf, size, &got);
        int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_NONE) return got;
        if (err == SSL_ERROR_ZERO_RETURN) return 0;  // close-notify
        if (err != SSL_ERROR_WANT_READ) {
          return std::unexpected(
              os::Error("tls: read failed: " + sslErrors(), os::Error::Kind::closed));
        }
      }
      if (auto filled = fill(); !filled) {
        if (filled.error().kind() == os::Error::Kind::closed) return std::unexpected(filled.error());
        return 0;
      }
    }
  }

  std::expected<void, os::Error> write(std::string_view bytes) override {
    std::string records;
    {
      std::lock_guard lock(mutex_);
      std::size_t written = 0;
      if (!bytes.empty() && SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) {
        return std::unexpected(
            os::Error("tls: write failed: " + sslErrors(), os::Error::Kind::closed));
      }
      records = takeRecords();
    }
    return inner_->write(records);
  }

  // What the inner transport holds, and records handed to TLS but not yet read.
  std::size_t pending() const override {
    std::size_t waiting = inner_->pending();
    std::lock_guard lock(mutex_);
    return waiting + BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) +
           static_cast<std::size_t>(SSL_pending(ssl_.get()));
  }

  void close(std::string_view last) override {
    std::string records;
    {
      std::lock_guard lock(mutex_);
      std::size_t written = 0;
      if (!last.empty()) SSL_write_ex(ssl_.get(), last.data(), last.size(), &written);
      SSL_shutdown(ssl_.get());
      records = takeRecords();
      ERR_clear_error();
    }
    inner_->close(records);
  }

  void abort() override { inner_->abort(); }

  bool encrypted() const override { return true; }

  std::string channelBinding() const override {
    std::lock_guard lock(mutex_);
    if (SSL_version(ssl_.get()) != TLS1_3_VERSION) return {};
    std::string out(TlsExporterSize, '\0');
    // An empty context, not none: the same in TLS 1.3 (RFC 8446 §7.5), as RFC 9266 §2 asks.
    if (SSL_export_keying_material(ssl_.get(), reinterpret_cast<unsigned char*>(out.data()),
                                   out.size(), TlsExporterLabel.data(), TlsExporterLabel.size(),
                                   nullptr, 0, 1) != 1) {
      ERR_clear_error();
      return {};
    }
    return out;
  }

 private:
  // Under mutex_: the records TLS made so far, in the order it made them.
  std::string takeRecords() {
    BIO* wire = SSL_get_wbio(ssl_.get());
    std::string records;
    char buf[16384];
    while (BIO_ctrl_pending(wire) > 0) {
      int n = BIO_read(wire, buf, sizeof buf);
      if (n <= 0) break;
      records.append(buf, static_cast<std::size_t>(n));
    }
    return records;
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
  // Every call on ssl_: the reading thread's SSL_read and the writing thread's SSL_write,
  // which OpenSSL forbids at once on one SSL. Never held across a wait for the network.
  mutable std::mutex mutex_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, os::Error> startTls(std::unique_ptr<Transport> inner,
                                                              const std::string& serverName) {
  std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(os::Error("tls: " + sslErrors()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  trustDefaultRoots(ctx.get());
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
