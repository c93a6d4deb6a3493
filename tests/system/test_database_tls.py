"""The database over verified TLS (TALLYBIRD_DB_TLS=verify), and its default, off.

| situation | outcome |
|---|---|
| a certificate for the host from the trusted CA | the login and the queries go over TLS; reminders arrive |
| sha256_password, caching_sha2_password over TLS | the password goes in clear inside TLS; no RSA key is asked for, a pinned one is not used |
| a server without TLS | refused before anything is sent |
| a certificate from another CA, for another name, naming the IP address only in the subject or as a DNS name, or a name only in the subject | refused in the handshake: nothing after the TLS request reaches the server |
| no TALLYBIRD_DB_TLS_CA | the system's roots (OpenSSL's default paths, SSL_CERT_FILE too) |
| a refused cycle of the robot | the dial error's line, the minute held back |
| off | no TLS, also where the server offers it; a server that requires TLS refuses the login |
| TALLYBIRD_DB_TLS neither off nor verify, an unreadable TALLYBIRD_DB_TLS_CA | reminders off with the one-line reason; commands answered |

The certificate cases run against the scripted server (fixtures/fake_mysql.py), which records
what crossed the wire; the rest against private MariaDB servers started with certificates
from the test CA.
"""

import re
import uuid
from types import SimpleNamespace

import pytest

from fixtures import fake_mysql
from fixtures.certs import Authority
from fixtures.db_query import db_query
from fixtures.fake_mysql import FakeMySQL, RsaKey, sha2_scramble
from fixtures.mariadb import SCHEMA, MariaDB
from fixtures.robot import Launcher, ScriptedRobots, until
from fixtures.tasks import add_task, database_settings, minute_text, reminder_text, settle_in_minute

CYCLE_BOUND = 60.0  # only catches a cycle that never ends
ANSWER_BOUND = 60.0
# The TLS protocol and cipher of the session itself, as the server sees it.
SESSION_STATUS = " ".join(
    ["SELECT"] + [f"(SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                  f"VARIABLE_NAME = '{name}'){sep}" for name, sep in (("Ssl_version", ","),
                                                                    ("Ssl_cipher", ""))])


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """The test CA with server certificates for the names the cases need, and a CA of
    another's with a certificate for the right names."""
    base = tmp_path_factory.mktemp("db-pki")
    ca = Authority(base / "trusted")
    other = Authority(base / "other", name="other CA")
    return SimpleNamespace(
        ca=ca, other=other,
        good=ca.issue("db"),  # localhost and 127.0.0.1
        good_v6=ca.issue("db-v6", dns=("localhost",), ips=("::1",)),
        other_ca=other.issue("db"),
        other_name=ca.issue("otherhost", dns=("otherhost",), ips=("127.0.0.2",)),
        ip_in_subject=ca.issue("ip-subject", dns=(), ips=(), subject="127.0.0.1"),
        ip_as_dns=ca.issue("ip-as-dns", dns=("127.0.0.1",), ips=()),
        name_in_subject=ca.issue("name-subject", dns=(), ips=(), subject="localhost"))


def verify(ca=None):
    """The settings of TLS verified against `ca` (a PEM file), or the system's roots."""
    return {"TALLYBIRD_DB_TLS": "verify", **({"TALLYBIRD_DB_TLS_CA": str(ca)} if ca else {})}


@pytest.fixture(scope="module")
def rsa_key(tmp_path_factory):
    return RsaKey(tmp_path_factory.mktemp("rsa"))


QUERY = "SELECT c1, c2 FROM t WHERE a = ?"
PARAM = "Ünï 'q'"
ROWS = [[b"ok", None]]


def fake_call(fake, host=None, key=None, env=None, ca_file=None):
    return db_query(host or fake.host, QUERY, PARAM, user="robot",
                    password=fake_mysql.PASSWORD, database="tasks", key=key, env=env,
                    ca_file=ca_file)


def assert_tls_session(fake, call):
    """One login over TLS and the statement's dialogue inside it; the password never crossed
    the wire readable."""
    assert call.rows() == [[b"ok", b"Null"]], (call, fake.log())
    assert len(fake.connections) == 1, fake.log()
    conn = fake.connections[0]
    assert conn.tls_request is not None and conn.tls is not None, fake.log()
    assert conn.tls[0] in ("TLSv1.2", "TLSv1.3"), conn.tls
    assert (conn.handshake["user"], conn.handshake["database"]) == (b"robot", b"tasks")
    assert conn.command_names() == ["COM_PING", "COM_STMT_PREPARE", "COM_STMT_EXECUTE",
                                    "COM_STMT_CLOSE", "COM_QUIT"], fake.log()
    assert conn.params == [[PARAM.encode()]]
    assert fake.password not in conn.wire and b"robot" not in conn.wire, "readable on the wire"
    return conn


def assert_refused_before_the_login(fake, call, reason, host="127.0.0.1"):
    """The call to `host` failed with the dial error `reason`, and the server got the TLS
    request and then no packet: no user name, no password, no scramble."""
    assert call.error() == f"dial tcp {host}:{fake.port}: tls: {reason}", call
    assert len(fake.connections) == 1, "a refused certificate is not tried again"
    conn = fake.connections[0]
    assert conn.packets == [conn.tls_request], fake.log()
    # The client ended the handshake itself, with an alert, before its Finished.
    assert conn.tls_error is not None and conn.tls is None, fake.log()
    assert not conn.logged_in
    assert b"robot" not in conn.raw and fake.password not in conn.raw, fake.log()


def listening_on(host):
    """The loopback address a server for `host` listens on, as the URL form spells it."""
    return "::1" if host == "[::1]" else "127.0.0.1"


@pytest.mark.parametrize("cert, host, trusted", [
    ("good", "127.0.0.1", "ca"),
    ("good", "localhost", "ca"),
    ("good_v6", "[::1]", "ca"),
], ids=["address", "name", "ipv6-address"])
def test_certificate_for_the_host_from_the_trusted_ca(certs, rsa_key, cert, host, trusted):
    with FakeMySQL(rsa_key, plugin="mysql_native_password", rows=ROWS,
                   tls=getattr(certs, cert), address=listening_on(host)) as fake:
        call = fake_call(fake, host=f"{host}:{fake.port}",
                         env=verify(getattr(certs, trusted).cert))
    assert_tls_session(fake, call)


@pytest.mark.parametrize("cert, host, trusted, reason", [
    ("other_ca", "127.0.0.1", "ca", "unable to get local issuer certificate"),
    ("good", "127.0.0.1", "other", "unable to get local issuer certificate"),
    ("other_name", "127.0.0.1", "ca", "IP address mismatch"),
    ("other_name", "localhost", "ca", "hostname mismatch"),
    # What Connector/C's own check takes for the host.
    ("ip_in_subject", "127.0.0.1", "ca", "IP address mismatch"),
    ("ip_as_dns", "127.0.0.1", "ca", "IP address mismatch"),
    ("name_in_subject", "localhost", "ca", "hostname mismatch"),
    # An IPv6 address against the IPv4 one and the name the certificate holds.
    ("good", "[::1]", "ca", "IP address mismatch"),
], ids=["issued-by-another-ca", "another-ca-trusted", "another-address", "another-name",
        "address-only-in-the-subject", "address-as-a-dns-name", "name-only-in-the-subject",
        "another-ipv6-address"])
def test_certificate_that_does_not_serve_ends_the_handshake(certs, rsa_key, cert, host,
                                                            trusted, reason):
    with FakeMySQL(rsa_key, plugin="mysql_native_password", rows=ROWS,
                   tls=getattr(certs, cert), address=listening_on(host)) as fake:
        call = fake_call(fake, host=f"{host}:{fake.port}",
                         env=verify(getattr(certs, trusted).cert))
    assert_refused_before_the_login(fake, call, f"certificate verify failed: {reason}", host)


@pytest.mark.parametrize("method", ["mysql_native_password", "sha256_password"])
def test_server_without_tls_gets_nothing(rsa_key, method):
    # sha256_password would answer with the password itself, were TLS up.
    with FakeMySQL(rsa_key, plugin=method, rows=ROWS) as fake:
        call = fake_call(fake, env=verify())
    assert call.error() == f"dial tcp {fake.host}: tls: the server does not offer TLS", call
    assert len(fake.connections) == 1, fake.log()
    assert fake.connections[0].wire == b"", "the client answered a greeting without TLS"


def test_system_roots_by_default(certs, rsa_key):
    # No roots file: the system's roots, which know nothing of the test CA...
    with FakeMySQL(rsa_key, plugin="mysql_native_password", rows=ROWS, tls=certs.good) as fake:
        call = fake_call(fake, env=verify())
    assert_refused_before_the_login(
        fake, call, "certificate verify failed: unable to get local issuer certificate")
    # ...and are OpenSSL's default paths, which SSL_CERT_FILE extends as for the chat server.
    with FakeMySQL(rsa_key, plugin="mysql_native_password", rows=ROWS, tls=certs.good) as fake:
        call = fake_call(fake, env=verify(), ca_file=certs.ca.cert)
    assert_tls_session(fake, call)


def test_handshake_that_hangs_gives_up_after_the_timeout(certs, rsa_key):
    # The driver's own bound (fixtures.db_query) catches a wait that never ends.
    with FakeMySQL(rsa_key, plugin="mysql_native_password", tls=certs.good, tls_stall=True) as fake:
        call = fake_call(fake, env=verify(certs.ca.cert) | {"TALLYBIRD_DB_TIMEOUT": "2"})
    assert call.error() == f"dial tcp {fake.host}: tls: handshake failed: connection timed out"
    assert len(fake.connections) == 1 and fake.connections[0].tls_request, fake.log()


@pytest.fixture(scope="module")
def impostor_key(tmp_path_factory):
    return RsaKey(tmp_path_factory.mktemp("impostor"))


@pytest.mark.parametrize("method, full_auth", [
    ("caching_sha2_password", False),
    ("caching_sha2_password", True),
    ("sha256_password", False),
], ids=["caching-sha2-fast", "caching-sha2-full", "sha256"])
@pytest.mark.parametrize("pinned", [False, True], ids=["no-key", "impostor-key-pinned"])
def test_sha2_logins_over_tls_need_no_rsa_key(certs, rsa_key, impostor_key, method, full_auth,
                                              pinned):
    # Inside TLS the password itself is the answer: no key is asked for, and a pinned one,
    # even one the server cannot decrypt with, plays no part.
    with FakeMySQL(rsa_key, plugin=method, full_auth=full_auth, rows=ROWS, tls=certs.good) as fake:
        call = fake_call(fake, key=impostor_key.public if pinned else None,
                         env=verify(certs.ca.cert))
    conn = assert_tls_session(fake, call)
    clear = fake.password + b"\0"
    if method == "sha256_password":
        assert (conn.handshake["auth"], conn.auth) == (clear, []), fake.log()
    elif full_auth:
        assert conn.handshake["auth"] == sha2_scramble(fake.password, conn.nonces[0])
        assert conn.auth == [clear], fake.log()
    else:
        assert conn.auth == [], fake.log()


# ---- against MariaDB

def connects(server):
    """The general log's Connect entries so far: each login the server saw."""
    return [line for line in server.general_log.read_text(errors="replace").splitlines()
            if re.search(r"\d Connect\t", line)]


@pytest.fixture(scope="module")
def secure(certs):
    """MariaDB with the good certificate, refusing a login without TLS; the sample schema,
    with alice's chat address."""
    with MariaDB(tls=certs.good, require_tls=True) as server:
        server.sql(SCHEMA.read_text() + "INSERT INTO extra_fields_list (extra_fields_id, "
                   "bind_id, value) VALUES (11, 3, 'alice@localhost');", database=server.database)
        yield server


@pytest.fixture(scope="module")
def misnamed(certs):
    """MariaDB offering TLS with a certificate for another name and address."""
    with MariaDB(tls=certs.other_name) as server:
        yield server


@pytest.fixture(scope="module")
def plain():
    """MariaDB without TLS."""
    with MariaDB() as server:
        yield server


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"], ids=["address", "name"])
def test_mariadb_session_goes_over_tls(secure, certs, host):
    call = db_query(f"{host}:{secure.port}", SESSION_STATUS, env=verify(certs.ca.cert))
    [[version, cipher]] = call.texts()
    assert version in ("TLSv1.2", "TLSv1.3") and cipher, call
    print(f"database session over {version}, {cipher}")
    [session] = secure.sessions("information_schema.SESSION_STATUS")[-1:]
    assert session[0] == ["Connect", f"{secure.user}@127.0.0.1 on {secure.database} using SSL/TLS"]


def test_off_sends_no_tls(secure, misnamed, certs):
    # Where the server offers TLS, off still logs in without it, whatever the certificate...
    assert db_query(misnamed, SESSION_STATUS).texts() == [["", ""]]
    [session] = misnamed.sessions("information_schema.SESSION_STATUS")
    assert session[0] == ["Connect",
                          f"{misnamed.user}@127.0.0.1 on {misnamed.database} using TCP/IP"]
    # ...and a server that requires TLS refuses the login the same credentials pass with it.
    assert db_query(secure, SESSION_STATUS, env={"TALLYBIRD_DB_TLS": "off"}).error() == (
        f"Error 1045: Access denied for user '{secure.user}'@'127.0.0.1' (using password: YES)")
    [[version, _]] = db_query(secure, SESSION_STATUS, env=verify(certs.ca.cert)).texts()
    assert version


@pytest.mark.parametrize("server, host, trusted, reason", [
    ("plain", "127.0.0.1", "ca", "the server does not offer TLS"),
    ("secure", "127.0.0.1", "other", "certificate verify failed: unable to get local issuer "
                                     "certificate"),
    ("misnamed", "127.0.0.1", "ca", "certificate verify failed: IP address mismatch"),
    ("misnamed", "localhost", "ca", "certificate verify failed: hostname mismatch"),
], ids=["no-tls", "another-ca", "another-address", "another-name"])
def test_mariadb_refusals_reach_no_login(request, certs, server, host, trusted, reason):
    server = request.getfixturevalue(server)
    before = connects(server)
    call = db_query(f"{host}:{server.port}", "SELECT 1", env=verify(getattr(certs, trusted).cert))
    assert call.error() == f"dial tcp {host}:{server.port}: tls: {reason}", call
    # A login would be in the log, refused or not. A login that serves comes after it, and
    # is in the log once its session has ended.
    marker = f"probe-{uuid.uuid4().hex}"
    db_query(server, f"SELECT 1 /* {marker} */",
             env=verify(certs.ca.cert) if server.require_tls else None).rows()
    [probe] = server.sessions(marker)
    after = connects(server)[len(before):]
    assert len(after) == 1 and after[0].endswith(probe[0][1]), after


# ---- the robot

@pytest.fixture
def robots(tmp_path):
    launcher = Launcher(tmp_path)
    started = ScriptedRobots(launcher)
    yield started
    started.close()
    launcher.close()


def stdout(robot):
    return robot.program.seen["stdout"].decode(errors="replace")


def await_first_cycle(robot):
    until(lambda: not robot.program.alive() or "alerter works\n" in stdout(robot), CYCLE_BOUND,
          "the first cycle")
    assert robot.program.alive(), robot.program.tails()


def test_reminders_arrive_over_tls(robots, secure, certs, tmp_path):
    settle_in_minute()
    due = minute_text()
    add_task(secure, 61, "Шифр", "3", due)
    robot = robots(env=database_settings(secure, tmp_path) | verify(certs.ca.cert))
    inbox = robot.read_answers()
    inbox.wait_for(inbox.has_message("alice@localhost", reminder_text(due, "Шифр", 61)),
                   ANSWER_BOUND, "the reminder")
    # Both queries of the cycle, each on its own connection, went over TLS.
    for marker in ("extra_fields_id = 10", "extra_fields_id = 11"):
        sessions = secure.sessions(marker)
        assert sessions and all(s[0] == ["Connect", f"{secure.user}@127.0.0.1 on "
                                         f"{secure.database} using SSL/TLS"] for s in sessions)


@pytest.mark.parametrize("server, trusted, reason", [
    ("plain", "ca", "the server does not offer TLS"),
    ("secure", "other", "certificate verify failed: unable to get local issuer certificate"),
    ("misnamed", "ca", "certificate verify failed: IP address mismatch"),
], ids=["no-tls", "another-ca", "another-address"])
def test_refused_cycle_holds_its_minute_back(request, robots, certs, tmp_path, server, trusted,
                                             reason):
    server = request.getfixturevalue(server)
    settle_in_minute()
    robot = robots(env=database_settings(server, tmp_path) | verify(getattr(certs, trusted).cert))
    inbox = robot.read_answers()
    minute = minute_text()
    await_first_cycle(robot)
    dumps = [line for line in stdout(robot).splitlines() if line.startswith("allResult")]
    assert dumps[:1] == [f'allResult(nil), OpError{{Op:"dial", Net:"tcp", Addr:"{server.host}", '
                         f'Err:"tls: {reason}"}}'], stdout(robot)
    assert f"reminders for {minute} held back: the task query failed; trying again\n" \
        in stdout(robot)
    # Commands are answered all the same.
    robot.message("echo still here")
    inbox.wait_for(inbox.has_message("alice@localhost", "still here "), ANSWER_BOUND,
                   "the answer to echo")


@pytest.mark.parametrize("settings, reason", [
    ({"TALLYBIRD_DB_TLS": "on"}, 'TALLYBIRD_DB_TLS: want off or verify, got "on"'),
    ({"TALLYBIRD_DB_TLS": "verify", "TALLYBIRD_DB_TLS_CA": "{gone}"},
     "TALLYBIRD_DB_TLS_CA: cannot read {gone}: no such file or directory"),
], ids=["another-value", "unreadable-ca"])
def test_settings_that_cannot_serve_turn_reminders_off(robots, secure, tmp_path, settings,
                                                       reason):
    gone = tmp_path / "gone.pem"
    settings = {name: value.format(gone=gone) for name, value in settings.items()}
    before = connects(secure)
    robot = robots(env=database_settings(secure, tmp_path) | settings)
    inbox = robot.read_answers()
    until(lambda: not robot.program.alive() or "reminders are off" in stdout(robot), CYCLE_BOUND,
          "the line that turns reminders off", lambda: stdout(robot))
    robot.message("echo still here")
    inbox.wait_for(inbox.has_message("alice@localhost", "still here "), ANSWER_BOUND,
                   "the answer to echo")
    lines = stdout(robot).splitlines()
    assert [line for line in lines if line.startswith("reminders are off")] == [
        f"reminders are off: {reason.format(gone=gone)}"], stdout(robot)
    # No cycle runs, so no connection goes out, TLS or not.
    assert "alerter works" not in lines and connects(secure) == before, stdout(robot)
