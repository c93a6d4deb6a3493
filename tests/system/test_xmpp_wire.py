"""The program's XMPP client, played against a scripted server byte by byte, puts exactly the
agreed bytes on the wire: login in every variant, presence, answers and pings while running,
and it ends with one line and status 3 on a refused certificate, a refused login or a lost
stream, without a credential ever leaving in clear; a stream with a DTD, a stanza past 1 MiB
or elements nested past 256 levels it ends with the stream error that names why."""

import base64
import hashlib
import re
import socket
import ssl
import threading
import time
from types import SimpleNamespace

import pytest

from fixtures.certs import pki, server_context  # noqa: F401  (pki is a fixture)
from fixtures.fake_xmpp import NS_SASL, FakeXmppServer, client_header, presence
from fixtures.robot import NO_REMINDERS, TIMEOUT, assert_running, until

HEADER = (b"<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client'"
          b" xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
PLAIN = (b"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
         + base64.b64encode(b"\0bot\0pw") + b"</auth>")
CREDENTIAL = base64.b64encode(b"\0bot\0pw")
STARTTLS = b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
PROCEED = b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"


@pytest.fixture
def xmpp(pki):
    """xmpp(tls=True) starts a fake server on a free port: TLS from the first byte with the
    good certificate, or plain TCP with tls=False."""
    servers = []

    def start(tls=True):
        server = FakeXmppServer(server_context(pki.good) if tls else None)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def robot(run, pki):
    """robot(server, *options) runs the program against `server` as bot@localhost/pw, trusting
    only the test CA."""
    def start(server, *options, username="bot@localhost", password="pw"):
        return run("-server", server.address, "-username", username, "-password", password,
                   *options, ca_file=pki.ca.cert)
    return start


def logged_in(xmpp, robot, *options, **login):
    """A running program, logged in over TLS; returns (program, peer)."""
    server = xmpp()
    program = robot(server, *options)
    peer = server.accept()
    peer.login(**login)
    assert_running(program)
    return program, peer


def authenticated(xmpp, robot):
    """A running program past SASL PLAIN over TLS, before its restarted stream; returns
    (program, peer)."""
    server = xmpp()
    program = robot(server)
    peer = server.accept()
    peer.open_stream(mechanisms=("PLAIN",))
    peer.expect(PLAIN)
    peer.success()
    return program, peer


def test_login_dialogue_byte_by_byte(xmpp, robot):
    server = xmpp()
    program = robot(server)
    peer = server.accept()
    assert peer.server_names == [None], "no SNI for an IP literal"

    peer.expect(HEADER)
    peer.send_header()
    peer.features(mechanisms=("PLAIN",))
    peer.expect(PLAIN)
    peer.success()
    peer.expect(HEADER)  # RFC 6120 §6.4.6: a new stream after SASL success
    peer.send_header()
    peer.features(bind=True)
    bind = peer.expect(re.compile(rb"<iq type='set' id='([0-9a-f]{1,16})'>"
                                  rb"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"))
    peer.send(b"<iq type='result' id='" + bind[1] + b"'><bind xmlns='urn:ietf:params:xml:ns:"
              b"xmpp-bind'><jid>bot@localhost/r1</jid></bind></iq>")
    peer.expect(b"<presence xml:lang='en'><show>xa</show><status></status></presence>")
    assert_running(program)

    # No roster request or anything else: the next bytes are the answer to a command.
    peer.message("echo a b")
    peer.expect_answer("alice@localhost", "a b ")


@pytest.mark.parametrize("offered, account, wanted", [
    (("PLAIN",), ("bot@localhost", "pw"), PLAIN),
    (("PLAIN", "DIGEST-MD5"), ("bot@localhost", "pw"), PLAIN),
    (("SCRAM-SHA-1", "X-OTHER", "PLAIN"), ("bot@localhost", "pw"), PLAIN),
    (("PLAIN", "ANONYMOUS"), ("", ""),
     b"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS'/>"),
], ids=["plain-only", "plain-before-digest", "plain-after-unknown", "anonymous"])
def test_mechanism_choice(xmpp, robot, offered, account, wanted):
    username, password = account
    domain = username.partition("@")[2]  # empty for the anonymous login
    server = xmpp()
    program = robot(server, username=username, password=password)
    peer = server.accept()
    peer.open_stream(domain, mechanisms=offered)
    peer.expect(wanted)
    peer.success()
    peer.bind(domain)
    peer.expect(presence())
    assert_running(program)


def digest_directives(text):
    """RFC 2831 §7.1 directives: name -> (value, was quoted)."""
    found = {}
    for match in re.finditer(r'\s*([A-Za-z-]+)=(?:"((?:[^"\\]|\\.)*)"|([^,]*))\s*(?:,|$)', text):
        name, quoted, bare = match.groups()
        value = re.sub(r"\\(.)", r"\1", quoted) if quoted is not None else bare
        found[name] = (value, quoted is not None)
    assert found, f"no directives in {text!r}"
    return found


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def digest_response(fields, password, a2_method):
    """RFC 2831 §2.1.2.1: response-value, or rspauth with an empty method."""
    a1 = (hashlib.md5(f"{fields['username']}:{fields.get('realm', '')}:{password}".encode())
          .digest() + f":{fields['nonce']}:{fields['cnonce']}".encode())
    if "authzid" in fields:
        a1 += b":" + fields["authzid"].encode()
    a2 = f"{a2_method}:{fields['digest-uri']}".encode()
    return md5_hex(f"{md5_hex(a1)}:{fields['nonce']}:{fields['nc']}:{fields['cnonce']}:"
                   f"{fields['qop']}:{md5_hex(a2)}".encode())


def test_digest_md5_is_chosen_before_plain_and_answers_by_rfc_2831(xmpp, robot):
    server = xmpp()
    program = robot(server)
    peer = server.accept()
    peer.open_stream(mechanisms=("SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"))
    peer.expect(b"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='DIGEST-MD5'/>")
    nonce = "OA6MG9tEQGm2hh"
    challenge = f'realm="localhost",nonce="{nonce}",qop="auth",charset=utf-8,algorithm=md5-sess'
    peer.send(b"<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
              base64.b64encode(challenge.encode()) + b"</challenge>")

    answer = peer.expect_stanza()
    assert answer.tag == f"{{{NS_SASL}}}response"
    directives = digest_directives(base64.b64decode(answer.text).decode())
    fields = {name: value for name, (value, _) in directives.items()}
    assert directives["username"] == ("bot", True)
    assert directives["digest-uri"] == ("xmpp/localhost", True)
    assert directives["nonce"] == (nonce, True)
    assert directives["nc"] == ("00000001", False)
    assert directives["qop"] == ("auth", False)
    assert fields.get("realm", "localhost") == "localhost"
    assert fields["cnonce"], "a client nonce is required"
    assert fields["response"] == digest_response(fields, "pw", "AUTHENTICATE")

    rspauth = digest_response(fields, "pw", "")
    peer.send(b"<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
              base64.b64encode(f"rspauth={rspauth}".encode()) + b"</challenge>")
    empty = peer.expect_stanza()
    assert empty.tag == f"{{{NS_SASL}}}response" and not (empty.text or "").strip()
    peer.success()
    peer.bind()
    peer.expect(presence())
    assert_running(program)


FAILURE_NOT_AUTHORIZED = (b"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                          b"<not-authorized/></failure>")
FAILURE_WITH_TEXT = (b"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
                     b"<text xml:lang='en'>Wrong password</text></failure>")


@pytest.mark.parametrize("tls, account, offered, failure, line", [
    (False, ("bot@localhost", "pw"), ("PLAIN",), None,
     "refusing to authenticate over unencrypted TCP connection\n"),
    (True, ("bot@localhost", "pw"), ("X-OAUTH2", "X-OTHER"), None,
     "PLAIN authentication is not an option: [X-OAUTH2 X-OTHER]\n"),
    (True, ("", ""), ("PLAIN", "DIGEST-MD5"), None,
     "ANONYMOUS authentication is not an option and username and password were not specified\n"),
    (True, ("bot@localhost", "pw"), ("PLAIN",), FAILURE_NOT_AUTHORIZED,
     "auth failure: not-authorized\n"),
    (True, ("bot@localhost", "pw"), ("PLAIN",), FAILURE_WITH_TEXT,
     "auth failure: Wrong password\n"),
], ids=["unencrypted", "no-known-mechanism", "no-anonymous", "failure-condition", "failure-text"])
def test_refused_login_ends_with_one_line(xmpp, robot, tls, account, offered, failure, line):
    username, password = account
    domain = username.partition("@")[2]
    server = xmpp(tls=tls)
    program = robot(server, *([] if tls else ["-notls"]), username=username, password=password)
    peer = server.accept()
    peer.open_stream(domain, mechanisms=offered)
    if failure:
        peer.expect(PLAIN)
        peer.send(failure)
    rest = peer.read_to_eof()
    assert b"<auth" not in rest and b"<response" not in rest, "no second attempt"
    if not failure:
        assert CREDENTIAL not in peer.received
    assert program.wait() == 3
    assert program.rest() == [line]


@pytest.mark.parametrize("jid, line", [
    ("bot&#10;WATCHDOG=trigger&#10;STATUS=forged@localhost/x",
     'xmpp: bind: the server bound an invalid address: '
     '"bot\\nWATCHDOG=trigger\\nSTATUS=forged@localhost/x"\n'),
    ("mallory@localhost/x",
     'xmpp: bind: the server bound "mallory@localhost/x", not an address of bot@localhost\n'),
    ("bot@localhost/x&#127;",
     'xmpp: bind: the server bound an invalid address: "bot@localhost/x\\x7f"\n'),
], ids=["notify-assignments", "another-account", "control-character"])
def test_a_bound_address_not_the_accounts_own_ends_the_login(xmpp, robot, jid, line):
    program, peer = authenticated(xmpp, robot)
    peer.bind(jid=jid)
    # Nothing after the bind result: no presence, TLS close-notify and the end.
    assert peer.read_to_eof() == b""
    assert program.wait() == 3
    assert program.rest() == [line]


@pytest.mark.parametrize("notls", [True, False], ids=["after-plain-connect", "inside-tls"])
def test_starttls_is_taken_whenever_offered(xmpp, robot, pki, notls):
    server = xmpp(tls=not notls)
    program = robot(server, *(["-notls"] if notls else []))
    peer = server.accept()
    peer.open_stream(mechanisms=("PLAIN",), starttls=True)
    peer.expect(STARTTLS)
    peer.send(PROCEED)
    peer.starttls(server_context(pki.good))
    assert peer.server_names[-1] == "localhost", "the server name is the user's domain"
    peer.login()
    assert_running(program)
    peer.message("echo over tls")
    peer.expect_answer("alice@localhost", "over tls ")
    assert CREDENTIAL not in peer.wire


@pytest.mark.parametrize("options, wanted", [
    ((), b"<presence xml:lang='en'><show>xa</show><status></status></presence>"),
    (("-status", "dnd", "-status-msg", "a<b&c"),
     b"<presence xml:lang='en'><show>dnd</show><status>a&lt;b&amp;c</status></presence>"),
    (("-status", "a'y\"", "-status-msg", "x>\ty\nz"),
     b"<presence xml:lang='en'><show>a&#39;y&#34;</show><status>x&gt;&#x9;y&#xA;z</status>"
     b"</presence>"),
], ids=["defaults", "lt-amp", "quotes-controls"])
def test_initial_presence(xmpp, robot, options, wanted):
    logged_in(xmpp, robot, *options, initial_presence=wanted)


def test_session_request_carries_the_bind_id(xmpp, robot):
    server = xmpp()
    program = robot(server, "-session")
    peer = server.accept()
    peer.open_stream(mechanisms=("PLAIN",))
    peer.expect(PLAIN)
    peer.success()
    bind_id = peer.bind(session=True).encode()
    # The answer is not awaited: presence follows at once and none is ever sent here.
    peer.expect(b"<iq to='localhost' type='set' id='" + bind_id +
                b"'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>")
    peer.expect(presence())
    assert_running(program)


@pytest.mark.parametrize("sent, answered", [
    ("echo a b", "a b "),
    ("echo &lt;&amp;&apos;", "&lt;&amp;&#39; "),
    ("echo &quot;x&quot; &gt;y", "&#34;x&#34; &gt;y "),
    ("echo a\tb c&#xA;d e&#xD;f", "a&#x9;b c&#xA;d e&#xD;f "),
    ("echo привет", "привет "),
    ("Echo a", "неизвестная комманда"),
    ("echo", ""),
], ids=["plain", "lt-amp-apos", "quot-gt", "tab-lf-cr", "utf-8", "unknown-command", "empty"])
def test_answer_wire_form_and_escaping(xmpp, robot, sent, answered):
    _, peer = logged_in(xmpp, robot)
    peer.message(sent)
    peer.expect_answer("alice@localhost", answered)


def test_each_answer_gets_a_fresh_id(xmpp, robot):
    _, peer = logged_in(xmpp, robot)
    ids = []
    for _ in range(2):
        peer.message("echo same")
        ids.append(peer.expect_answer("alice@localhost", "same "))
    assert ids[0] != ids[1]


@pytest.mark.parametrize("sender, recipient", [
    ("alice@localhost/res", "alice@localhost"),
    ("alice@localhost", "alice@localhost"),
    ("alice@localhost/a/b", "alice@localhost"),
    ("o&apos;neil@localhost/x", "o&#39;neil@localhost"),
], ids=["full", "bare", "slash-in-resource", "escaped"])
def test_answer_goes_to_the_bare_address(xmpp, robot, sender, recipient):
    _, peer = logged_in(xmpp, robot)
    peer.message("echo hi", sender=sender)
    peer.expect_answer(recipient, "hi ")


@pytest.mark.parametrize("iq, reply", [
    (b"<iq type='get' id='ping1' from='localhost' to='bot@localhost/fake'>"
     b"<ping xmlns='urn:xmpp:ping'/></iq>",
     b"<iq to='localhost' id='ping1' type='result'/>"),
    (b"<iq type='get' id='p&apos;2' from='alice@localhost/res'><ping xmlns='urn:xmpp:ping'/></iq>",
     b"<iq to='alice@localhost/res' id='p&#39;2' type='result'/>"),
    (b"<iq type='get' id='v1' from='localhost'><query xmlns='jabber:iq:version'/></iq>", b""),
], ids=["from-server", "from-user-escaped", "other-iq-unanswered"])
def test_ping_is_answered_and_other_iqs_are_not(xmpp, robot, iq, reply):
    _, peer = logged_in(xmpp, robot)
    peer.send(iq)
    peer.expect(reply)
    # Nothing else came of it: the next bytes are the answer to a later command.
    peer.message("echo next")
    peer.expect_answer("alice@localhost", "next ")


def test_unknown_element_is_reported_and_reading_goes_on(xmpp, robot):
    program, peer = logged_in(xmpp, robot)
    peer.send(b"<foo xmlns='urn:x'/>")
    assert program.line() == "unexpected XMPP message urn:x <foo/>\n"
    peer.message("echo still here")
    peer.expect_answer("alice@localhost", "still here ")


def test_error_message_is_not_answered(xmpp, robot):
    _, peer = logged_in(xmpp, robot)
    peer.message("echo bounced", kind="error",
                 extra="<error type='cancel'><service-unavailable "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>")
    peer.message("echo after")
    peer.expect_answer("alice@localhost", "after ")
    # A ping answer is written by the reader itself, so any answer to the bounce, queued
    # before "echo after", would have to come first.
    peer.send(b"<iq type='get' id='fence' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>")
    peer.expect(b"<iq to='localhost' id='fence' type='result'/>")


@pytest.mark.parametrize("last_bytes, line", [
    (b"</stream:stream>", r"EOF\n"),
    (b"", r"XML syntax error on line \d+: unexpected EOF\n"),
], ids=["stream-closed", "connection-closed-inside-stream"])
def test_end_of_stream_ends_the_program(xmpp, robot, last_bytes, line):
    program, peer = logged_in(xmpp, robot)
    peer.send(last_bytes)
    peer.close()
    assert program.wait() == 3
    lines = program.rest()
    assert len(lines) == 1 and re.fullmatch(line, lines[0]), lines


def stream_error(condition):
    """The stream error and closing tag our client ends a refused stream with (RFC 6120 §4.9)."""
    return (b"<stream:error><" + condition + b" xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
            b"</stream:error></stream:stream>")


def dtd(root):
    """A document type declaration whose internal subset makes &x; a command."""
    return b"<!DOCTYPE " + root + b" [<!ENTITY x 'echo pwned'>]>"


ENTITY_MESSAGE = (b"<message from='alice@localhost/res' type='chat' to='bot@localhost/fake'>"
                  b"<body>&x;</body></message>")


def dtd_before_a_message(xmpp, robot):
    program, peer = logged_in(xmpp, robot)
    peer.send(dtd(b"m") + ENTITY_MESSAGE)
    return program, peer


def dtd_before_the_restarted_header(xmpp, robot):
    program, peer = authenticated(xmpp, robot)
    peer.expect(client_header())
    peer.send(b"<?xml version='1.0'?>" + dtd(b"stream:stream") +
              b"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/"
              b"streams' id='s2' from='localhost' version='1.0'>" + ENTITY_MESSAGE)
    return program, peer


def stanza_past_a_mebibyte(xmpp, robot):
    program, peer = logged_in(xmpp, robot)
    head = b"<message from='alice@localhost/res' type='chat'><body>echo "
    tail = b"</body></message>"
    peer.send(head + b"y" * ((1 << 20) + 1 - len(head) - len(tail)) + tail)
    return program, peer


@pytest.mark.parametrize("hostile, condition, line", [
    (dtd_before_a_message, b"restricted-xml",
     "xmpp: restricted-xml: the server sent a document type declaration\n"),
    (dtd_before_the_restarted_header, b"restricted-xml",
     "xmpp: restricted-xml: the server sent a document type declaration\n"),
    (stanza_past_a_mebibyte, b"policy-violation",
     "xmpp: policy-violation: a stanza from the server passed 1048576 bytes\n"),
], ids=["dtd-after-login", "dtd-during-login", "stanza-past-1-MiB"])
def test_refused_stream_gets_its_stream_error_and_ends_the_program(xmpp, robot, hostile,
                                                                  condition, line):
    program, peer = hostile(xmpp, robot)
    # The stream error is the next thing the program says, and the last: nothing answers
    # what came with it.
    peer.expect(stream_error(condition))
    assert peer.read_to_eof() == b""
    assert program.wait() == 3
    assert program.rest() == [line]


def test_unknown_elements_nested_without_end_are_refused_at_the_depth_bound(xmpp, robot):
    program, peer = logged_in(xmpp, robot)
    base = program.hwm()
    peaks = [base]

    def sample():
        # VmHWM is gone once the program has exited: the last reading is the peak seen.
        while True:
            try:
                peaks.append(program.hwm())
            except (OSError, AssertionError):
                return
            time.sleep(0.01)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        peer.send(b"<a>" * ((8 << 20) // 3))
    except OSError:
        pass  # the program stopped reading and left
    peer.expect(stream_error(b"policy-violation"))
    assert program.wait() == 3
    sampler.join(TIMEOUT)
    # Loose: a stack of open tags as deep as the flood takes hundreds of MiB.
    assert max(peaks) - base < 100 << 10, f"VmHWM {max(peaks)} KiB, {base} KiB after the login"
    *reports, last = program.rest()
    assert last == "xmpp: policy-violation: a stanza from the server passed 256 levels of nesting\n"
    # The first few reports at most: the rest are skipped, and those of the read that passed
    # the bound never come.
    assert len(reports) <= 3, reports[:5]
    assert set(reports) <= {"unexpected XMPP message jabber:client <a/>\n"}, reports[:5]


@pytest.mark.parametrize("certificate", ["wrong_name", "untrusted"])
@pytest.mark.parametrize("starttls", [False, True], ids=["at-connect", "after-starttls"])
def test_bad_certificate_is_refused(xmpp, robot, pki, certificate, starttls):
    server = xmpp(tls=False)  # the handshake is played by the test, to see the bytes around it
    program = robot(server, *(["-notls"] if starttls else []))
    peer = server.accept()
    if starttls:
        peer.open_stream(mechanisms=("PLAIN",), starttls=True)
        peer.expect(STARTTLS)
        peer.send(PROCEED)
    before = len(peer.wire)
    with pytest.raises(ssl.SSLError):
        peer.starttls(server_context(getattr(pki, certificate)))
    peer.read_to_eof()
    after = peer.wire[before:]
    assert b"stream" not in after and b"<?xml" not in after and CREDENTIAL not in after, after
    assert program.wait() == 3
    lines = program.rest()
    assert len(lines) == 1 and lines[0].strip(), lines


def test_debug_traces_received_chunks_and_never_the_password(xmpp, robot):
    server = xmpp()
    program = robot(server, "-debug", password="s3cret-pw")
    peer = server.accept()
    peer.login(password="s3cret-pw")
    assert_running(program)
    stanza = b"<message from='alice@localhost/res' type='chat'><body>echo traced</body></message>"
    peer.send(stanza)
    peer.expect_answer("alice@localhost", "traced ")
    peer.send(b"</stream:stream>")
    peer.close()
    assert program.wait() == 3
    while program.line("stderr") is not None:
        pass
    trace = program.seen["stderr"]
    assert stanza + b"\n" in trace
    assert b"</stream:features>" in trace
    for secret in (b"s3cret-pw", base64.b64encode(b"\0bot\0s3cret-pw")):
        assert secret not in trace
    # Only what was received: none of the client's own stanzas.
    for sent in (client_header(), b"<auth", b"<presence", b"<iq type='set'", b"<message to="):
        assert sent not in trace


class FakeProxy:
    """An HTTP CONNECT proxy for one client: records the request, then answers `status` and,
    for 200, relays both ways to `target`."""

    def __init__(self, status, target=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.request = b""
        self.connected = threading.Event()
        threading.Thread(target=self._serve, args=(status, target), daemon=True).start()

    def _serve(self, status, target):
        client, _ = self.listener.accept()
        self.connected.set()
        while b"\r\n\r\n" not in self.request:
            chunk = client.recv(1)
            if not chunk:
                return
            self.request += chunk
        client.sendall(f"HTTP/1.1 {status}\r\n\r\n".encode())
        if not status.startswith("200"):
            client.close()
            return
        upstream = socket.create_connection(target)
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)

    def close(self):
        self.listener.close()


def proxied_robot(run, pki, server, proxy, no_proxy="", server_option=None):
    """The program behind `proxy`, as bot@localhost/pw; `server_option` is its -server
    (default: the fake server's address; "" leaves the option out)."""
    if server_option is None:
        server_option = server.address
    return run(*(["-server", server_option] if server_option else []),
               "-username", "bot@localhost", "-password", "pw", ca_file=pki.ca.cert,
               env=dict(HTTP_PROXY=f"http://127.0.0.1:{proxy.port}", NO_PROXY=no_proxy))


def test_proxy_tunnel_carries_the_stream(xmpp, run, pki):
    server = xmpp()
    proxy = FakeProxy("200 Connection established", ("127.0.0.1", server.port))
    program = proxied_robot(run, pki, server, proxy)
    server.accept().login()
    assert_running(program)
    target = server.address.encode()
    assert proxy.request == b"CONNECT " + target + b" HTTP/1.1\r\nHost: " + target + b"\r\n\r\n"
    proxy.close()


def test_proxy_refusal_is_its_reason_phrase(xmpp, run, pki):
    server = xmpp()
    proxy = FakeProxy("403 Forbidden")
    program = proxied_robot(run, pki, server, proxy)
    assert program.wait() == 3
    assert program.rest() == ["Forbidden\n"]
    proxy.close()


def test_no_proxy_entry_in_the_address_bypasses_the_proxy(xmpp, run, pki):
    server = xmpp()
    proxy = FakeProxy("403 Forbidden")
    program = proxied_robot(run, pki, server, proxy, no_proxy="example.org,127.0.0.")
    server.accept().login()
    assert_running(program)
    assert not proxy.connected.is_set()
    proxy.close()


# Behind a proxy the program dials names without resolving them, and the proxy relays to the
# fake server: so the name the certificate is checked for can be any host's.
@pytest.mark.parametrize("server_option, certificate, accepted", [
    ("", "good", True),
    ("", "wrong_name", False),
    ("", "subject_only", False),
    ("chat.example.org", "whole_wildcard", True),
    ("chat.example.org", "partial_wildcard", False),
], ids=["no-server-domain-certificate", "no-server-other-name", "no-server-subject-only",
        "wildcard-label", "partial-wildcard"])
def test_certificate_must_name_the_host_dialled(xmpp, run, pki, server_option, certificate,
                                                accepted):
    server = xmpp(tls=False)  # the handshake is played by the test, to see the bytes after it
    host = server_option or "localhost"
    proxy = FakeProxy("200 Connection established", ("127.0.0.1", server.port))
    program = proxied_robot(run, pki, server, proxy, server_option=server_option)
    peer = server.accept()
    if accepted:
        peer.starttls(server_context(getattr(pki, certificate)))
        assert peer.server_names == [host]
        peer.login()
        assert_running(program)
    else:
        with pytest.raises(ssl.SSLError):
            peer.starttls(server_context(getattr(pki, certificate)))
        peer.read_to_eof()
        assert b"stream" not in peer.wire and CREDENTIAL not in peer.wire, peer.wire
        assert program.wait() == 3
        lines = program.rest()
        assert lines == ["tls: certificate verify failed: hostname mismatch\n"], lines
    assert proxy.request.startswith(f"CONNECT {host}:5222 HTTP/1.1\r\n".encode())
    proxy.close()


@pytest.mark.parametrize("server_option, username, tls, line", [
    (":{port}", "bot@localhost", False, "tls: no server name to verify the certificate against\n"),
    ("127.0.0.1:{port}", "bot", True, "xmpp: invalid username (want user@domain): bot\n"),
], ids=["tls-without-a-name", "user-name-checked-once-connected"])
def test_connection_steps_fail_in_order_before_anything_is_sent(xmpp, run, pki, server_option,
                                                                username, tls, line):
    server = xmpp(tls=tls)
    program = run("-server", server_option.format(port=server.port), "-username", username,
                  "-password", "pw", ca_file=pki.ca.cert)
    peer = server.accept()  # with tls, the handshake at connection time comes first
    assert peer.read_to_eof() == b""
    if not tls:
        assert peer.wire == b"", "a TLS hello without a name to check"
    assert program.wait() == 3
    assert program.rest() == [line]


def test_interrupt_closes_the_link_without_a_word_and_ends_with_status_0(xmpp, robot):
    program, peer = logged_in(xmpp, robot)
    program.interrupt()
    # TLS close-notify and the end of the connection: no closing stream tag, no presence.
    assert peer.read_to_eof() == b""
    assert program.wait() == 0
    assert program.rest() == ["interrupt\n"]


def test_interrupt_ends_the_program_while_a_send_is_stuck_on_a_server_that_stopped_reading(
        xmpp, robot):
    program, peer = logged_in(xmpp, robot)
    # Requests with long answers keep coming, and the server never reads again: the robot's
    # sends fill the socket and stay stuck there.
    request = (b"<message from='alice@localhost/res' type='chat'><body>echo " + b"x" * 60000 +
               b"</body></message>")

    def flood():
        try:
            for _ in range(400):
                peer.send(request)
        except OSError:
            pass  # the robot stopped reading, then ended
    threading.Thread(target=flood, daemon=True).start()
    # Stuck: bytes stay unsent on the robot's socket for a whole second of watching (a bounded
    # watch: nothing outside the robot tells a stuck send from a slow one).
    stuck_since = None

    def stuck():
        nonlocal stuck_since
        if peer.queues().client_unsent == 0:
            stuck_since = None
        elif stuck_since is None:
            stuck_since = time.monotonic()
        return stuck_since is not None and time.monotonic() - stuck_since >= 1.0
    until(stuck, 60, "the robot's sends filling the socket", peer.queues)
    program.interrupt()
    assert program.wait() == 0
    # Workers the shutdown unblocks may still print as the process ends.
    assert "interrupt\n" in program.rest()
