"""When the server offers neither PLAIN nor DIGEST-MD5 the program logs in with the strongest
SCRAM it offers (RFC 5802, RFC 7677): against a scripted server it proves the password, binds a
-PLUS login to the innermost TLS layer by tls-exporter (RFC 9266) and counts the login only on
the server's right signature; a wrong or missing signature, a nonce that does not extend its
own, an iteration count out of bounds or a binding broken by a man in the middle ends it with
one line and status 3 before presence. A Prosody with PLAIN off and an ejabberd that keeps only
SCRAM keys of one hash each let it log in and answer a real chat user's echo."""

import base64
import re
import socket
import ssl
import threading

import pytest

from fixtures.certs import pki, server_context  # noqa: F401  (pki is a fixture)
from fixtures.chat_user import ChatUser
from fixtures.ejabberd import Ejabberd
from fixtures.fake_xmpp import (NS_SASL, FakeXmppServer, ScramServer, client_header, presence,
                                sasl, tls_exporter)
from fixtures.process import shut_down
from fixtures.prosody import Prosody
from fixtures.robot import ROBOT_JID, ROBOT_PASSWORD, assert_running, answer

ALICE, ALICE_PASSWORD = "alice@localhost", "alice-secret"
# Bounds that only catch a hang; nothing here measures speed.
ONLINE_BOUND = 30.0
ANSWER_BOUND = 15.0


@pytest.fixture
def tls(pki, tmp_path):
    """tls(max_version=None) is a server context with the good certificate that writes its
    sessions' secrets to its `keylog` file, so that the test computes their channel binding."""
    made = []

    def make(max_version=None):
        context = server_context(pki.good)
        context.keylog = tmp_path / f"keylog{len(made)}"
        context.keylog_filename = str(context.keylog)
        if max_version:
            context.maximum_version = max_version
        made.append(context)
        return context

    return make


@pytest.fixture
def xmpp():
    servers = []

    def start(context):
        server = FakeXmppServer(context)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def robot(run, pki):
    """robot(address) runs the program against `address` as bot@localhost/pw over TLS."""
    def start(address, *options):
        return run("-server", address, "-username", "bot@localhost", "-password", "pw",
                   *options, ca_file=pki.ca.cert)
    return start


def scram_begins(peer, mechanism):
    """The client's <auth/> for `mechanism`, read by a fresh ScramServer: (server, GS2 header,
    user name, client nonce)."""
    auth = peer.expect_stanza()
    assert auth.tag == f"{{{NS_SASL}}}auth" and auth.get("mechanism") == mechanism, auth.raw
    scram = ScramServer(mechanism)
    return (scram, *scram.client_first(base64.b64decode(auth.text)))


def scram_answer(peer, scram):
    """The client's <response/> to the server-first-message, read and its proof checked:
    (attributes, server-final-message)."""
    response = peer.expect_stanza()
    assert response.tag == f"{{{NS_SASL}}}response", response.raw
    return scram.client_final(base64.b64decode(response.text))


def logs_in_to_the_end(program, peer):
    peer.bind()
    peer.expect(presence())
    assert_running(program)


@pytest.mark.parametrize("offered, bindings, max_version, mechanism, header", [
    (("SCRAM-SHA-1", "SCRAM-SHA-256"), None, None, "SCRAM-SHA-256", "y,,"),
    (("SCRAM-SHA-512", "SCRAM-SHA-512-PLUS", "SCRAM-SHA-1-PLUS"), None, None,
     "SCRAM-SHA-512-PLUS", "p=tls-exporter,,"),
    (("SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"), ("tls-server-end-point", "tls-exporter"), None,
     "SCRAM-SHA-256-PLUS", "p=tls-exporter,,"),
    (("SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"), ("tls-unique",), None, "SCRAM-SHA-256", "n,,"),
    (("SCRAM-SHA-512-PLUS", "SCRAM-SHA-1"), None, ssl.TLSVersion.TLSv1_2, "SCRAM-SHA-1", "n,,"),
], ids=["strongest-plain-variant-flag-y", "strongest-plus", "plus-by-xep-0440",
        "no-common-binding-type-flag-n", "tls-1.2-cannot-bind-flag-n"])
def test_scram_login_proves_the_password_and_binds_what_it_can(xmpp, tls, robot, offered,
                                                               bindings, max_version, mechanism,
                                                               header):
    context = tls(max_version)
    server = xmpp(context)
    program = robot(server.address)
    peer = server.accept()
    peer.open_stream(mechanisms=offered, channel_bindings=bindings)
    scram, got_header, user, nonce = scram_begins(peer, mechanism)
    assert (got_header, user) == (header, "bot")
    assert re.fullmatch("[0-9a-f]{32}", nonce), nonce
    peer.send(sasl("challenge", scram.server_first()))
    fields, verifier = scram_answer(peer, scram)
    binding = tls_exporter(context.keylog, peer.tls_cipher()) if "-PLUS" in mechanism else b""
    assert fields["c"] == header.encode() + binding
    assert fields["r"] == nonce + scram.server_nonce
    peer.send(sasl("success", verifier))
    logs_in_to_the_end(program, peer)


def test_plus_binds_the_tls_layer_started_last(xmpp, tls, robot):
    # TLS at connection time, then STARTTLS inside it: the login is bound to the inner session.
    context = tls()
    server = xmpp(context)
    program = robot(server.address)
    peer = server.accept()
    peer.open_stream(starttls=True)
    peer.proceed_tls(context)
    peer.open_stream(mechanisms=("SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"))
    scram, header, _, _ = scram_begins(peer, "SCRAM-SHA-256-PLUS")
    peer.send(sasl("challenge", scram.server_first()))
    fields, verifier = scram_answer(peer, scram)
    inner = tls_exporter(context.keylog, peer.tls_cipher(), session=1)
    outer = tls_exporter(context.keylog, peer.tls_cipher(), session=0)
    assert inner != outer
    assert fields["c"] == b"p=tls-exporter,," + inner
    # The signature in a last challenge, answered by an empty response, then <success/>.
    peer.send(sasl("challenge", verifier))
    empty = peer.expect_stanza()
    assert empty.tag == f"{{{NS_SASL}}}response" and not (empty.text or "").strip(), empty.raw
    peer.success()
    logs_in_to_the_end(program, peer)


def refuse_after_challenge(scram, peer, **server_first):
    peer.send(sasl("challenge", scram.server_first(**server_first)))


def spoil_final(make_final):
    """A step that answers the client's proof with make_final(verifier) in <success/>."""
    def step(scram, peer):
        peer.send(sasl("challenge", scram.server_first()))
        _, verifier = scram_answer(peer, scram)
        peer.send(make_final(verifier))
    return step


WRONG_SIGNATURE = "SCRAM: the server's signature is wrong: it does not know the password\n"


@pytest.mark.parametrize("step, line", [
    (spoil_final(lambda v: sasl("success", b"v=" + base64.b64encode(b"\0" * 32))),
     WRONG_SIGNATURE),
    (spoil_final(lambda v: sasl("success", v[:-8] + b"AAAAAAA=")), WRONG_SIGNATURE),
    (spoil_final(lambda v: sasl("challenge", v[:-8] + b"AAAAAAA=")), WRONG_SIGNATURE),
    (spoil_final(lambda v: sasl("success")), "SCRAM: the server sent no signature\n"),
    (spoil_final(lambda v: sasl("success", b"e=invalid-proof")),
     "SCRAM: the server refused: invalid-proof\n"),
    (lambda scram, peer: refuse_after_challenge(scram, peer, nonce="not" + scram.client_nonce),
     "SCRAM: the server's nonce does not extend the client's\n"),
    (lambda scram, peer: refuse_after_challenge(scram, peer, nonce=scram.client_nonce),
     "SCRAM: the server's nonce does not extend the client's\n"),
    (lambda scram, peer: refuse_after_challenge(scram, peer, iterations=4095),
     "SCRAM: iteration count 4095 is outside 4096 to 1000000\n"),
    (lambda scram, peer: refuse_after_challenge(scram, peer, iterations=1000001),
     "SCRAM: iteration count 1000001 is outside 4096 to 1000000\n"),
    (lambda scram, peer: peer.send(sasl("success", b"v=" + base64.b64encode(b"\0" * 32))),
     "SCRAM: the server ended the exchange before its challenge\n"),
], ids=["wrong-signature", "altered-signature", "wrong-signature-in-challenge",
        "no-signature", "server-error", "foreign-nonce", "nonce-not-extended",
        "too-few-iterations", "too-many-iterations", "success-without-exchange"])
def test_a_server_that_fails_scram_ends_the_login_before_presence(xmpp, tls, robot, step, line):
    server = xmpp(tls())
    program = robot(server.address)
    peer = server.accept()
    peer.open_stream(mechanisms=("SCRAM-SHA-256",))
    scram, _, _, _ = scram_begins(peer, "SCRAM-SHA-256")
    step(scram, peer)
    rest = peer.read_to_eof()
    assert client_header() not in rest and b"<presence" not in rest, rest
    # No proof for a server that failed its first message, no answer to a last challenge
    # with a wrong signature.
    assert b"<response" not in rest, rest
    assert program.wait() == 3
    assert program.rest() == [line]


class TlsRelay:
    """A man in the middle holding a certificate the program trusts: one TLS session with the
    program, its own with the server, the plain bytes passed between them."""

    def __init__(self, context, target, ca_file):
        self.context = context
        self.target = target
        self.upstream = ssl.create_default_context(cafile=str(ca_file))
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.sockets = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(10.0)
        client = self.context.wrap_socket(self.sock.accept()[0], server_side=True)
        host, port = self.target.rsplit(":", 1)
        upstream = self.upstream.wrap_socket(socket.create_connection((host, int(port))),
                                             server_hostname="localhost")
        self.sockets += [client, upstream]
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        shut_down(source, sink)

    def close(self):
        for sock in [self.sock, *self.sockets]:
            sock.close()


def test_a_binding_broken_by_a_man_in_the_middle_ends_the_login(xmpp, tls, robot, pki):
    # The relay can read the password's proof but not forge the program's own session's binding.
    server_side, relay_side = tls(), tls()
    server = xmpp(server_side)
    relay = TlsRelay(relay_side, server.address, pki.ca.cert)
    try:
        program = robot(relay.address)
        peer = server.accept()
        peer.open_stream(mechanisms=("SCRAM-SHA-1-PLUS", "SCRAM-SHA-1"))
        scram, header, _, _ = scram_begins(peer, "SCRAM-SHA-1-PLUS")
        peer.send(sasl("challenge", scram.server_first()))
        fields, _ = scram_answer(peer, scram)
        ours = header.encode() + tls_exporter(server_side.keylog, peer.tls_cipher())
        programs = header.encode() + tls_exporter(relay_side.keylog, peer.tls_cipher())
        assert fields["c"] == programs != ours
        peer.send(b"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
                  b"<text xml:lang='en'>channel binding mismatch</text></failure>")
        rest = peer.read_to_eof()
        assert b"<auth" not in rest and b"<presence" not in rest, "no second attempt"
        assert program.wait() == 3
        assert program.rest() == ["auth failure: channel binding mismatch\n"]
    finally:
        relay.close()


# ---- real servers ----

def robot_args(server, transport):
    if transport == "direct-tls":
        return ["-server", f"127.0.0.1:{server.tls_port}",
                "-username", ROBOT_JID, "-password", ROBOT_PASSWORD, "-debug"]
    return ["-server", f"127.0.0.1:{server.c2s_port}",
            "-username", ROBOT_JID, "-password", ROBOT_PASSWORD, "-notls", "-debug"]


def offered_in(program):
    """The mechanisms of each features element the server sent, from the -debug trace."""
    trace = program.seen["stderr"].decode(errors="replace")
    return [re.findall(r"<mechanism>([^<]*)</mechanism>", block)
            for block in re.findall(r"<mechanisms .*?</mechanisms>", trace)]


def register(server):
    server.register(ROBOT_JID.split("@")[0], ROBOT_PASSWORD)
    server.register(ALICE.split("@")[0], ALICE_PASSWORD)


def echo_from_real_server(run, server, transport):
    program = run(*robot_args(server, transport), ca_file=server.ca_file)
    program.online(ONLINE_BOUND, server=server)
    with ChatUser(ALICE, ALICE_PASSWORD, server.c2s_port, server.ca_file) as alice:
        alice.send(ROBOT_JID, "echo hi")
        assert answer(alice, program, server, ANSWER_BOUND)["body"] == "hi "
    return program


@pytest.fixture(scope="module")
def prosody_hashed():
    with Prosody(disabled_mechanisms=("PLAIN", "DIGEST-MD5")) as server:
        register(server)
        yield server


@pytest.mark.parametrize("transport", ["starttls", "direct-tls"])
def test_prosody_with_plain_off_takes_scram_sha_1(run, prosody_hashed, transport):
    # Prosody's hashed storage keeps SCRAM-SHA-1 keys; over TLS 1.3 it offers no -PLUS.
    program = echo_from_real_server(run, prosody_hashed, transport)
    assert offered_in(program) == [["SCRAM-SHA-1"]], program.tails()


@pytest.mark.parametrize("scram_hash, mechanism", [("sha256", "SCRAM-SHA-256"),
                                                   ("sha512", "SCRAM-SHA-512")])
def test_ejabberd_with_scram_storage_only(run, scram_hash, mechanism):
    # Its -PLUS variants are off: ejabberd 23.01 binds only by tls-unique (below).
    with Ejabberd(scram_hash, ("PLAIN", "X-OAUTH2", mechanism + "-PLUS")) as server:
        register(server)
        program = echo_from_real_server(run, server, "starttls")
        assert offered_in(program) == [[mechanism]], program.tails()


def test_ejabberd_23_01s_plus_without_tls_exporter_refuses_the_binding(run):
    # ejabberd 23.01 offers SCRAM-SHA-256-PLUS over TLS 1.3 but checks only tls-unique, which
    # TLS 1.3 does not define; its refusal is one line, status 3, no fall back to another.
    with Ejabberd("sha256") as server:
        register(server)
        program = run(*robot_args(server, "starttls"), ca_file=server.ca_file)
        assert program.wait(ONLINE_BOUND) == 3
        assert program.rest() == ["auth failure: Invalid channel binding\n"]
        assert offered_in(program) == [["SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"]]
        assert program.seen["stderr"].count(b"<failure") == 1
