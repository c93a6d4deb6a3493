// The reminders' settings, read from the environment.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "events_alerter/events_alerter.h"
#include "events_alerter/mariadb/auth.h"
#include "events_alerter/mariadb/tls.h"
#include "os/error.h"
#include "os/file.h"
#include "os/number.h"
#include "os/quote.h"
#include "os/unique_fd.h"

namespace events_alerter {
namespace {

// The variable's value; nullopt when it is unset or empty, as systemd's `Environment=NAME=`
// leaves it when a setting is blanked.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The whole file at `path`; the errno of the failed open or read, EFBIG past `limit` bytes.
// Non-blocking, so that a FIFO in its place cannot hold up the start.
std::expected<std::string, int> readSmallFile(const std::string& path, std::size_t limit) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::unexpected(EFBIG);
  }
}

// The RSA key pinned by the file at `path`, as PEM; why the file cannot serve otherwise.
std::expected<std::string, std::string> pinnedServerKey(const std::string& path) {
  // A PEM RSA public key takes under 2 KiB even at 8192 bits.
  auto pem = readSmallFile(path, 64 * 1024);
  if (!pem) return std::unexpected("cannot read " + path + ": " + os::ErrnoText(pem.error()));
  auto key = rsaPublicKeyPem(*pem);
  if (!key) return std::unexpected(path + " " + key.error());
  return key;
}

// The certificates the file at `path` holds, as PEM; why the file cannot serve otherwise.
std::expected<std::string, std::string> trustedCertificates(const std::string& path) {
  // Room for a whole system bundle (Debian's holds 140-odd roots in about 200 KiB).
  auto pem = readSmallFile(path, 4 * 1024 * 1024);
  if (!pem) return std::unexpected("cannot read " + path + ": " + os::ErrnoText(pem.error()));
  auto certs = caCertificatesPem(*pem);
  if (!certs) return std::unexpected(path + " " + certs.error());
  return certs;
}

// TALLYBIRD_DB_TLS and, with TLS, the roots it is verified against; the reason otherwise.
std::expected<void, std::string> loadTls(DbRequester& db) {
  auto mode = environment("TALLYBIRD_DB_TLS");
  if (!mode || *mode == "off") return {};
  if (*mode != "verify") {
    return std::unexpected("TALLYBIRD_DB_TLS: want off or verify, got " + os::Quote(*mode));
  }
  db.tls = dbTls::verify;
  if (auto path = environment("TALLYBIRD_DB_TLS_CA")) {
    auto certs = trustedCertificates(*path);
    if (!certs) return std::unexpected("TALLYBIRD_DB_TLS_CA: " + certs.error());
    db.tlsCa = std::move(*certs);
  }
  return {};
}

}  // namespace

std::expected<AlertSource, os::Error> LoadAlertSource() {
  // Children (uname) inherit the environment: the secret leaves it whatever comes of it. Its
  // bytes are overwritten first, since /proc/PID/environ shows the block the process began with.
  std::optional<std::string> password;
  if (char* value = std::getenv("TALLYBIRD_DB_PASSWORD")) {
    password = value;
    std::memset(value, 'x', std::strlen(value));
    ::unsetenv("TALLYBIRD_DB_PASSWORD");
  }
  auto host = environment("TALLYBIRD_DB_HOST");
  if (!host) {
    return std::unexpected(os::Error("reminders are off: TALLYBIRD_DB_HOST is not set"));
  }
  AlertSource source;
  source.db.host = *host;
  std::string missing;
  auto require = [&missing](const char* name, std::string& into) {
    if (auto value = environment(name)) {
      into = *value;
    } else {
      missing += missing.empty() ? name : std::string(", ") + name;
    }
  };
  require("TALLYBIRD_DB_USER", source.db.login);
  require("TALLYBIRD_DB_NAME", source.db.database);
  require("TALLYBIRD_SITE_URL", source.siteUrl);
  // The file is the better home for the secret: the environment of a process is easy to read.
  if (auto file = environment("TALLYBIRD_DB_PASSWORD_FILE")) {
    auto pass = os::FirstLine(*file);
    if (!pass) {
      return std::unexpected(os::Error("reminders are off: TALLYBIRD_DB_PASSWORD_FILE: cannot read " +
                                       *file + ": " + os::ErrnoText(pass.error())));
    }
    source.db.pass = std::move(*pass);
  } else if (password) {
    source.db.pass = std::move(*password);
  } else {
    missing += missing.empty() ? "" : ", ";
    missing += "TALLYBIRD_DB_PASSWORD or TALLYBIRD_DB_PASSWORD_FILE";
  }
  if (!missing.empty()) return std::unexpected(os::Error("reminders are off: " + missing + " not set"));
  if (auto timeout = environment("TALLYBIRD_DB_TIMEOUT")) {
    auto seconds = os::WholeNumber(*timeout, 1, 3600);
    if (!seconds) {
      return std::unexpected(os::Error("reminders are off: TALLYBIRD_DB_TIMEOUT: want whole "
                                       "seconds from 1 to 3600, got \"" + *timeout + "\""));
    }
    source.db.timeout = static_cast<unsigned>(*seconds);
  }
  // Read now, not at each login: Connector/C takes the server's key over the connection
  // whenever it cannot read the file, and a file can go missing or unreadable later.
  if (auto path = environment("TALLYBIRD_DB_SERVER_PUBLIC_KEY")) {
    auto key = pinnedServerKey(*path);
    if (!key) {
      return std::unexpected(
          os::Error("reminders are off: TALLYBIRD_DB_SERVER_PUBLIC_KEY: " + key.error()));
    }
    source.db.serverKey = std::move(*key);
  }
  if (auto tls = loadTls(source.db); !tls) {
    return std::unexpected(os::Error("reminders are off: " + tls.error()));
  }
  while (source.siteUrl.ends_with('/')) source.siteUrl.pop_back();
  // A copy of the settings: the source is moved on its way to the caller.
  source.query = [db = source.db](std::string_view sql, const std::vector<std::string>& params) {
    return db.Requester(sql, params);
  };
  return source;
}

}  // namespace events_alerter
