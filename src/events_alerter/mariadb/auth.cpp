#include "events_alerter/mariadb/auth.h"

#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

#include "events_alerter/mariadb/error.h"
#include "events_alerter/mariadb/link.h"

namespace events_alerter {
namespace {

// Whether `name` is one of the comma-separated names of `list`, whole.
bool listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

std::optional<std::string> sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();  // the queue is per thread; leave nothing for the next OpenSSL caller
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// An authentication plugin as <mysql/client_plugin.h> declares it; Debian's libmariadb-dev
// 3.3 ships that header without the ma_compress.h it includes.
struct authPlugin {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int authPluginType = 2;                 // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned authPluginInterface = 0x0100;  // its _INTERFACE_VERSION

// The start of MCPVIO_EXT, Connector/C's state of one login (plugins/auth/my_auth.c, in no
// header since 2.0; checked against 3.3.20): the vio, the handle, the plugin that the
// handshake response names. Should the layout change, the checks in answerWithNativePassword
// fail the login with "this authentication plugin is not supported" before anything is sent.
struct loginVio {
  MYSQL_PLUGIN_VIO vio;
  MYSQL* mysql;
  authPlugin* plugin;
};

int answerWithNativePassword(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);

authPlugin fallbackPlugin{
    .type = authPluginType,
    .interface_version = authPluginInterface,
    .name = fallbackAuth,
    .author = "tallybird",
    .desc = "mysql_native_password for a greeting that names an unknown method",
    .version = {1, 0, 0},
    .license = "",
    .mysql_api = nullptr,
    .init = nullptr,
    .deinit = nullptr,
    .options = nullptr,
    .authenticate_user = answerWithNativePassword,
};

// Answers as if the greeting had named mysql_native_password: Connector/C gives a plugin of
// another name no nonce (so it comes from the wire) and would name that plugin in the response.
int answerWithNativePassword(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  dbLink* link = linkOf(mysql);
  if (!link) return CR_ERROR;
  const fallbackLogin& login = link->fallback;
  if (!login.method.empty()) clientLog("unknown auth plugin:" + serverText(login.method));
  auto* state = reinterpret_cast<loginVio*>(vio);
  auto* native = reinterpret_cast<authPlugin*>(
      mysql_client_find_plugin(mysql, "mysql_native_password", authPluginType));
  auto answer = nativeScramble(login.password, login.nonce);
  // For the greeting only; a layout other than loginVio's shows here, before any write.
  if (!login.chosen || link->facts.lastSwitch || state->mysql != mysql ||
      state->plugin != &fallbackPlugin || !native || !answer) {
    link->facts.fallbackFailed = true;
    return CR_ERROR;
  }
  state->plugin = native;
  if (vio->write_packet(vio, reinterpret_cast<const unsigned char*>(answer->data()),
                        static_cast<int>(answer->size())) != 0) {
    return CR_ERROR;
  }
  return CR_OK;
}

}  // namespace

bool refusedAuth(std::string_view name) {
  return name == "mysql_old_password" || name == "mysql_clear_password";
}

bool fallbackAnswers(const greetingOffer& offer) {
  return !refusedAuth(offer.method) && !listed(allowedAuth, offer.method) &&
         offer.data.size() == 21;
}

bool registerFallback() {
  // The handle only carries the registration's error, if any.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> scratch(mysql_init(nullptr), &mysql_close);
  return scratch && mysql_client_register_plugin(
                        scratch.get(), reinterpret_cast<st_mysql_client_plugin*>(&fallbackPlugin));
}

std::expected<std::string, std::string> rsaPublicKeyPem(std::string_view pem) {
  using bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // A PEM block that says it is encrypted would otherwise have OpenSSL prompt on the terminal.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      in ? PEM_read_bio_PUBKEY(in.get(), nullptr, noPassphrase, nullptr) : nullptr, &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return std::unexpected("holds no PEM public key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string("holds a public key of type ") +
                           EVP_PKEY_get0_type_name(key.get()) + ", not RSA");
  }
  bio out(BIO_new(BIO_s_mem()), &BIO_free);
  char* text = nullptr;
  long size = out && PEM_write_bio_PUBKEY(out.get(), key.get()) == 1
                  ? BIO_get_mem_data(out.get(), &text)
                  : 0;
  ERR_clear_error();
  if (size <= 0) return std::unexpected("holds a public key that OpenSSL cannot write out");
  return std::string(text, static_cast<std::size_t>(size));
}

std::expected<std::string, os::Error> nativeScramble(std::string_view password,
                                                     std::string_view nonce) {
  if (password.empty()) return std::string();
  auto stage1 = sha1(password);
  auto stage2 = stage1 ? sha1(*stage1) : std::nullopt;
  auto mask = stage2 ? sha1(std::string(nonce) + *stage2) : std::nullopt;
  if (!mask) return std::unexpected(os::Error("mysql_native_password: no SHA-1"));
  for (std::size_t i = 0; i < stage1->size(); ++i) (*stage1)[i] ^= (*mask)[i];
  return *stage1;
}

}  // namespace events_alerter
