#pragma once
// The database connection's TLS, beside Connector/C's own: the roots it trusts, and the check
// of the server's certificate during the handshake. Connector/C's own check takes a subject's
// common name, or a DNS name spelt as the address, for an IP address; this one takes the
// subject alternative names only, and for an address its IP entries only (RFC 6125 §6.4.4).
// Internal to events_alerter.

#include <expected>
#include <string>
#include <string_view>

namespace events_alerter {

// The certificates the PEM text `pem` holds (every CERTIFICATE block), written out again as
// PEM, the form Connector/C reads; otherwise why it cannot serve ("holds no PEM certificate",
// "holds a PEM certificate that does not read"). Pure.
std::expected<std::string, std::string> caCertificatesPem(std::string_view pem);

// OpenSSL's default roots as Connector/C takes them, a file and a directory, either of which
// may be empty: the hashed directory (SSL_CERT_DIR or the system's) and the file SSL_CERT_FILE
// names, or the system's roots file when there is no directory. What cannot be read is left
// out, since Connector/C fails on a location it cannot load. Any thread.
struct trustRoots {
  std::string file;
  std::string dir;
};
trustRoots systemRoots();

// The check of one connection's server certificate, and what it found.
struct tlsCheck {
  std::string host;             // the name or IP address the certificate must hold
  bool armed = false;           // the check was put on the connection's TLS session
  int verifyError = 0;          // the first failure OpenSSL found (X509_V_ERR_*); 0 for none
  std::string failure() const;  // verifyError as OpenSSL words it; empty for none
};

// Makes the check known to OpenSSL; false when OpenSSL refuses. Once, before the first
// connection.
bool registerTlsCheck();

// While it lives, the TLS session that Connector/C starts on this thread verifies the server's
// certificate with `check`, in the handshake: a certificate that fails ends the handshake
// before the login is sent. Arms `check`; its end drops what OpenSSL left in this thread's
// error queue.
class tlsCheckScope {
 public:
  explicit tlsCheckScope(tlsCheck& check);
  ~tlsCheckScope();
  tlsCheckScope(const tlsCheckScope&) = delete;
  tlsCheckScope& operator=(const tlsCheckScope&) = delete;
};

}  // namespace events_alerter
