// The certificate check reaches Connector/C's TLS session through OpenSSL's ex-data hooks:
// OpenSSL calls a registered index's new-function for every SSL object it makes, Connector/C's
// included, before the handshake starts. Connector/C 3.3 sets no verification of its own on
// the SSL object after that (checked against 3.3.20), so what is set there holds.

#include "events_alerter/mariadb/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace events_alerter {
namespace {

// The check the next SSL object made on this thread is for; set by tlsCheckScope alone.
thread_local tlsCheck* pending = nullptr;
std::atomic<int> checkIndex{-1};

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Keeps OpenSSL's verdict and leaves it in force: the first failure is the one worth telling.
int recordVerdict(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int index = checkIndex.load(std::memory_order_acquire);
  auto* check = ssl && index >= 0 ? static_cast<tlsCheck*>(SSL_get_ex_data(ssl, index)) : nullptr;
  if (!ok && check && check->verifyError == 0) check->verifyError = X509_STORE_CTX_get_error(store);
  return ok;
}

// Subject alternative names only, and a wildcard only as a whole label, as for the chat server.
bool requireHost(SSL* ssl, const std::string& host) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, recordVerdict);
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIpLiteral(host)) {
    // RFC 6066 §3 allows no IP address as a server name indication.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// Every SSL object of the process passes here, on the thread that makes it; only one made
// inside a tlsCheckScope is touched.
void onNewSsl(void* parent, void*, CRYPTO_EX_DATA* data, int index, long, void*) {
  tlsCheck* check = pending;
  if (!check || !parent) return;
  pending = nullptr;  // one session per scope
  auto* ssl = static_cast<SSL*>(parent);
  check->armed = CRYPTO_set_ex_data(data, index, check) == 1 && requireHost(ssl, check->host);
  // A check that could not be put in place ends the handshake, before the login, all the same.
  if (!check->armed) SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
}

bool readable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

bool directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = secure_getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

std::expected<std::string, std::string> caCertificatesPem(std::string_view pem) {
  using bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return std::unexpected("cannot be read into memory");
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  int count = 0;
  bool written = true;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr)) {
    written = written && PEM_write_bio_X509(out.get(), cert) == 1;
    X509_free(cert);
    ++count;
  }
  // Reading ends at the first block that fails; only the end of the text may end it, so that
  // no root after a broken one is dropped unsaid.
  unsigned long last = ERR_peek_last_error();
  bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();  // the queue is per thread; leave nothing for the next OpenSSL caller
  char* text = nullptr;
  long size = BIO_get_mem_data(out.get(), &text);
  if (!atEnd) return std::unexpected("holds a PEM certificate that does not read");
  if (count == 0) return std::unexpected("holds no PEM certificate");
  if (!written || size <= 0) {
    return std::unexpected("holds certificates that OpenSSL cannot write out");
  }
  return std::string(text, static_cast<std::size_t>(size));
}

trustRoots systemRoots() {
  trustRoots roots;
  std::string dir = fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (directory(dir)) roots.dir = dir;
  // Debian's update-ca-certificates writes the same roots to the directory and to the file:
  // the directory yields them one at a time, the file would be parsed whole at each connection.
  std::string file = fromEnvironment(X509_get_default_cert_file_env(), "");
  if (file.empty() && roots.dir.empty()) file = X509_get_default_cert_file();
  if (readable(file)) roots.file = file;
  return roots;
}

std::string tlsCheck::failure() const {
  return verifyError == 0 ? "" : X509_verify_cert_error_string(verifyError);
}

bool registerTlsCheck() {
  int index = SSL_get_ex_new_index(0, nullptr, onNewSsl, nullptr, nullptr);
  checkIndex.store(index, std::memory_order_release);
  return index >= 0;
}

tlsCheckScope::tlsCheckScope(tlsCheck& check) {
  check.armed = false;
  check.verifyError = 0;
  pending = &check;
}

tlsCheckScope::~tlsCheckScope() {
  pending = nullptr;
  ERR_clear_error();
}

}  // namespace events_alerter
