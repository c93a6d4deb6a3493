// The login, one function per negotiation step, each named for what it waits for.

#include <functional>
#include <string>
#include <vector>

#include "os/quote.h"
#include "xmpp/address.h"
#include "xmpp/base64.h"
#include "xmpp/connection.h"
#include "xmpp/net.h"
#include "xmpp/random.h"
#include "xmpp/sasl.h"
#include "xmpp/scram.h"
#include "xmpp/stanza.h"

namespace xmpp {
namespace {

constexpr std::string_view nsTls = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr std::string_view nsSasl = "urn:ietf:params:xml:ns:xmpp-sasl";

std::string describe(const Element& e) { return "<" + e.name + "/> in " + e.ns; }

// The next top-level element, whatever it is; a stream error ends the login with its condition.
std::expected<Element, os::Error> awaitElement(connection& c) {
  for (;;) {
    auto event = c.nextEvent();
    if (!event) return std::unexpected(event.error());
    if (event->kind == StreamEvent::Kind::end) {
      return std::unexpected(os::Error("xmpp: the server closed the stream", os::Error::Kind::closed));
    }
    if (event->kind == StreamEvent::Kind::header) continue;
    Element& e = event->element;
    if (event->kind == StreamEvent::Kind::element && e.ns == nsStream && e.name == "error") {
      std::string condition = e.children.empty() ? "undefined-condition" : e.children.front().name;
      return std::unexpected(os::Error("xmpp: stream error: " + condition));
    }
    return std::move(e);
  }
}

std::expected<Element, os::Error> awaitElement(connection& c, std::string_view ns,
                                               std::string_view name) {
  auto e = awaitElement(c);
  if (!e) return e;
  if (e->ns != ns || e->name != name) {
    return std::unexpected(os::Error("xmpp: expected <" + std::string(name) + "/> in " +
                                     std::string(ns) + " but got " + describe(*e)));
  }
  return e;
}

// The server's answer to a stream header: the domain it names itself by (the "from" of its
// header, RFC 6120 §4.7.1) and its features.
struct streamFeatures {
  std::string serverDomain;
  Element features;
};

// Sends a stream header (anew after TLS and after authentication, RFC 6120 §4.3.3) and
// waits for the server's header and its features.
std::expected<streamFeatures, os::Error> awaitFeatures(connection& c, const std::string& domain) {
  c.parser = std::make_unique<StreamParser>();
  if (auto sent = c.send(StreamHeader(domain)); !sent) return std::unexpected(sent.error());
  auto event = c.nextEvent();
  if (!event) return std::unexpected(event.error());
  if (event->kind != StreamEvent::Kind::header || event->element.ns != nsStream ||
      event->element.name != "stream") {
    return std::unexpected(os::Error("xmpp: expected <stream/> in " + std::string(nsStream) +
                                     " but got " + describe(event->element)));
  }
  auto features = awaitElement(c, nsStream, "features");
  if (!features) return std::unexpected(features.error());
  return streamFeatures{event->element.attr("from"), std::move(*features)};
}

std::expected<void, os::Error> startTlsOnStream(connection& c, const std::string& domain) {
  if (auto sent = c.send(StartTlsRequest()); !sent) return sent;
  if (auto proceed = awaitElement(c, nsTls, "proceed"); !proceed) {
    return std::unexpected(proceed.error());
  }
  auto tls = startTls(std::move(c.transport), domain);
  if (!tls) return std::unexpected(tls.error());
  c.transport = std::move(*tls);
  return {};
}

std::vector<std::string> offeredMechanisms(const Element& features) {
  std::vector<std::string> names;
  if (const Element* list = features.child(nsSasl, "mechanisms")) {
    for (const Element& m : list->children) {
      if (m.ns == nsSasl && m.name == "mechanism") names.push_back(m.text);
    }
  }
  return names;
}

// What the connection and the server's features allow a SCRAM login to bind to.
ChannelBinding channelBinding(connection& c, const Element& features) {
  ChannelBinding binding{.exporter = c.transport->channelBinding(), .serverTypes = {}};
  if (const Element* list = features.child("urn:xmpp:sasl-cb:0", "sasl-channel-binding")) {
    binding.serverTypes.emplace();
    for (const Element& type : list->children) {
      if (type.name == "channel-binding") binding.serverTypes->push_back(type.attr("type"));
    }
  }
  return binding;
}

// <success/>, or the error of a <failure/> (RFC 6120 §6.4.5).
std::expected<Element, os::Error> awaitOutcome(connection& c) {
  auto e = awaitElement(c);
  if (!e) return e;
  if (e->ns == nsSasl && e->name == "failure") {
    std::string condition, text;
    for (const Element& child : e->children) {
      if (child.name == "text") {
        text = child.text;
      } else if (condition.empty()) {
        condition = child.name;
      }
    }
    return std::unexpected(AuthFailure(text, condition));
  }
  if (e->ns != nsSasl || (e->name != "success" && e->name != "challenge")) {
    return std::unexpected(os::Error("xmpp: expected <success/> in " + std::string(nsSasl) +
                                     " but got " + describe(*e)));
  }
  return e;
}

// The server proves it knows the password in the data of <success/> (RFC 6120 §6.3.10), or of
// a last challenge that an empty response answers before <success/>; `check` must accept it
// before the login counts.
std::expected<void, os::Error> awaitServerProof(
    connection& c, const std::function<std::expected<void, os::Error>(std::string_view)>& check) {
  auto outcome = awaitOutcome(c);
  if (!outcome) return std::unexpected(outcome.error());
  auto proof = Base64Decode(outcome->text);
  if (!proof) return std::unexpected(proof.error());
  if (auto checked = check(*proof); !checked) return checked;
  if (outcome->name == "success") return {};
  if (auto sent = c.send(SaslResponse("")); !sent) return sent;
  auto done = awaitOutcome(c);
  if (!done) return std::unexpected(done.error());
  if (done->name != "success") return std::unexpected(os::Error("xmpp: unexpected SASL challenge"));
  return {};
}

std::expected<void, os::Error> awaitDigestSuccess(connection& c, const UserName& user,
                                                  const std::string& password) {
  auto first = awaitOutcome(c);
  if (!first) return std::unexpected(first.error());
  auto decoded = Base64Decode(first->text);
  if (!decoded) return std::unexpected(decoded.error());
  auto challenge = ParseDigestChallenge(*decoded);
  if (!challenge) return std::unexpected(challenge.error());
  auto answer = DigestResponse(
      *challenge, {.local = user.local, .domain = user.domain, .password = password},
      DigestCnonce());
  if (!answer) return std::unexpected(answer.error());
  if (auto sent = c.send(SaslResponse(answer->response)); !sent) return sent;

  return awaitServerProof(
      c, [&](std::string_view proof) { return CheckRspauth(proof, answer->rspauth); });
}

// RFC 5802 §5 over RFC 6120 §6.4: the client-first-message in <auth/>, the server-first in a
// challenge, the client-final in a response, then the server's signature.
std::expected<void, os::Error> awaitScramSuccess(connection& c, Mechanism mechanism,
                                                 std::string gs2Header, std::string binding,
                                                 const UserName& user,
                                                 const std::string& password) {
  auto client = ScramStart(*ScramHashOf(mechanism), std::move(gs2Header), std::move(binding),
                           user.local, ScramNonce());
  if (!client) return std::unexpected(client.error());
  if (auto sent = c.send(AuthRequest(MechanismName(mechanism), client->First())); !sent) {
    return sent;
  }
  auto first = awaitOutcome(c);
  if (!first) return std::unexpected(first.error());
  if (first->name != "challenge") {
    return std::unexpected(os::Error("SCRAM: the server ended the exchange before its challenge"));
  }
  auto serverFirst = Base64Decode(first->text);
  if (!serverFirst) return std::unexpected(serverFirst.error());
  auto proof = ScramAnswer(*client, *serverFirst, password);
  if (!proof) return std::unexpected(proof.error());
  if (auto sent = c.send(SaslResponse(proof->clientFinal)); !sent) return sent;

  return awaitServerProof(c, [&](std::string_view serverFinal) {
    return ScramCheckFinal(serverFinal, proof->serverSignature);
  });
}

std::expected<void, os::Error> authenticate(connection& c, const Element& features,
                                            const UserName& user, const Options& options) {
  bool withCredentials = !options.user.empty() || !options.password.empty();
  if (withCredentials) {
    if (auto safe = CheckTransport(true, c.transport->encrypted()); !safe) return safe;
  }
  std::vector<std::string> offered = offeredMechanisms(features);
  ChannelBinding binding = channelBinding(c, features);
  auto mechanism = ChooseMechanism(offered, withCredentials, binding);
  if (!mechanism) return std::unexpected(mechanism.error());
  if (ScramHashOf(*mechanism)) {
    std::string gs2Header = Gs2Header(*mechanism, offered, binding);
    std::string data = BindsChannel(*mechanism) ? std::move(binding.exporter) : std::string();
    return awaitScramSuccess(c, *mechanism, std::move(gs2Header), std::move(data), user,
                             options.password);
  }
  switch (*mechanism) {
    case Mechanism::plain: {
      std::string response = PlainResponse(user.local, options.password);
      if (auto sent = c.send(AuthRequest(MechanismName(*mechanism), response)); !sent) return sent;
      break;
    }
    case Mechanism::digestMd5:
      if (auto sent = c.send(AuthRequest(MechanismName(*mechanism), std::nullopt)); !sent) {
        return sent;
      }
      return awaitDigestSuccess(c, user, options.password);
    case Mechanism::anonymous:
      if (auto sent = c.send(AuthRequest(MechanismName(*mechanism), std::nullopt)); !sent) {
        return sent;
      }
      break;
    default:  // SCRAM, above
      break;
  }
  auto outcome = awaitOutcome(c);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->name != "success") return std::unexpected(os::Error("xmpp: unexpected SASL challenge"));
  return {};
}

// The address a bind result names, when this client may take it: a full address of the account
// itself, or, for an anonymous login (the server picks the whole address), one in the server's
// domain. It becomes the robot's name in its output and in its status to a service manager.
std::expected<std::string, os::Error> checkBound(const Element* jid, const Options& options,
                                                 const std::string& serverDomain) {
  if (!jid) return std::unexpected(os::Error("xmpp: bind: the server named no bound address"));
  const std::string& bound = jid->text;
  if (!IsFullAddress(bound)) {
    return std::unexpected(
        os::Error("xmpp: bind: the server bound an invalid address: " + os::Quote(bound)));
  }
  if (options.user.empty()) {
    std::string_view bare = std::string_view(bound).substr(0, bound.find('/'));
    if (!SameDomain(bare.substr(bare.find('@') + 1), serverDomain)) {
      return std::unexpected(os::Error("xmpp: bind: the server bound " + os::Quote(bound) +
                                       " outside its domain " + os::Quote(serverDomain)));
    }
  } else if (!SameAccount(bound, options.user)) {
    return std::unexpected(os::Error("xmpp: bind: the server bound " + os::Quote(bound) +
                                     ", not an address of " + options.user));
  }
  return bound;
}

// Resource binding without a resource (RFC 6120 §7.6); the server names the address bound.
std::expected<void, os::Error> bindResource(connection& c, const std::string& id,
                                            const Options& options,
                                            const std::string& serverDomain) {
  if (auto sent = c.send(BindRequest(id)); !sent) return sent;
  auto answer = awaitElement(c, nsClient, "iq");
  if (!answer) return std::unexpected(answer.error());
  if (answer->attr("type") != "result") {
    std::string condition = "undefined-condition";
    if (const Element* error = answer->child(nsClient, "error"); error && !error->children.empty()) {
      condition = error->children.front().name;
    }
    return std::unexpected(os::Error("xmpp: bind failed: " + condition));
  }
  const Element* bind = answer->child("urn:ietf:params:xml:ns:xmpp-bind", "bind");
  const Element* jid = bind ? bind->child("urn:ietf:params:xml:ns:xmpp-bind", "jid") : nullptr;
  auto bound = checkBound(jid, options, serverDomain);
  if (!bound) return std::unexpected(bound.error());
  c.boundAddress = std::move(*bound);
  return {};
}

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// The address to dial: the server, else the user's domain; port 5222 unless one is given.
std::string dialAddress(const std::string& server, const std::string& domain) {
  std::string address = isBlank(server) ? domain : server;
  if (address.find(':') == std::string::npos) address += ":5222";
  return address;
}

// The name the certificate must be valid for at connection time: the host dialled, which is
// the server address up to its last ":", or the user's domain when there is no server.
std::string tlsName(const std::string& server, const std::string& domain) {
  if (isBlank(server)) return domain;
  return splitHostPort(server.substr(0, server.rfind(':')) + ":").host;
}

}  // namespace

std::expected<void, os::Error> logIn(connection& c, const Options& options) {
  // The user name is checked once connected, so that an unreachable server shows as such;
  // until then its domain is whatever follows the first "@".
  std::size_t at = options.user.find('@');
  std::string domain = at == std::string::npos ? "" : options.user.substr(at + 1);
  auto tcp = dialTcp(dialAddress(options.server, domain));
  if (!tcp) return std::unexpected(tcp.error());
  c.transport = std::move(*tcp);

  if (!options.noTls) {
    auto tls = startTls(std::move(c.transport), tlsName(options.server, domain));
    if (!tls) return std::unexpected(tls.error());
    c.transport = std::move(*tls);
  }

  auto user = SplitUserName(options.user);
  if (!user) return std::unexpected(user.error());

  auto features = awaitFeatures(c, user->domain);
  // STARTTLS whenever offered, also over TLS; twice at most, against a server that loops.
  for (int round = 0; features && features->features.child(nsTls, "starttls") && round < 2;
       ++round) {
    if (auto upgraded = startTlsOnStream(c, user->domain); !upgraded) {
      return std::unexpected(upgraded.error());
    }
    features = awaitFeatures(c, user->domain);
  }
  if (!features) return std::unexpected(features.error());

  if (auto done = authenticate(c, features->features, *user, options); !done) return done;
  auto restarted = awaitFeatures(c, user->domain);
  if (!restarted) return std::unexpected(restarted.error());
  std::string id = RandomHex64();
  if (auto bound = bindResource(c, id, options, restarted->serverDomain); !bound) return bound;
  if (options.session) {
    if (auto sent = c.send(SessionRequest(user->domain, id)); !sent) return sent;
  }
  return c.send(InitialPresence(options.show, options.status));
}

}  // namespace xmpp
