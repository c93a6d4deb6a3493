"""One database call, made through build/db_query, reads every column type of a real MariaDB
server as the agreed texts, binds parameters as data, ends with the server's, the login's or the
network's error text, keeps the rows read before a connection breaks, sends the server nothing of
its own, and logs in with each supported method against a scripted server while never sending a
password in clear."""

import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

from fixtures import fake_mysql
from fixtures.db_query import MYSQL_LINE, db_query
from fixtures.fake_mysql import FakeMySQL, RsaKey, native_scramble, sha2_scramble
from fixtures.mariadb import (DATABASE, PASSWORD, SCHEMA, USER, free_port,  # noqa: F401
                              mariadb, quote)
from fixtures.process import shut_down
from fixtures.robot import TIMEOUT

# ---- against the real server

def text(value):
    return (quote(value), value.encode())


def literal(sql, want=None):
    want = sql if want is None else want
    return (sql, want if isinstance(want, bytes) else want.encode())


# 1 MiB of UTF-8 with numbered lines, so a cut, a gap or a reordering shows.
LONG_TEXT = "".join(f"{i:06d} ёжик\n" for i in range(65536))
assert len(LONG_TEXT.encode()) == 1 << 20

# Column type, then its value in four rows: lower ends and negatives, upper ends, zeros (the
# binary protocol sends shortened dates and times for them), and other cases of note.
COLUMNS = [
    ("TINYINT", [literal("-128"), literal("127"), literal("0"), literal("-1")]),
    ("TINYINT UNSIGNED", [literal("0"), literal("255"), literal("0"), literal("128")]),
    ("SMALLINT", [literal("-32768"), literal("32767"), literal("0"), literal("-1")]),
    ("SMALLINT UNSIGNED", [literal("0"), literal("65535"), literal("0"), literal("32768")]),
    ("MEDIUMINT", [literal("-8388608"), literal("8388607"), literal("0"), literal("-1")]),
    ("MEDIUMINT UNSIGNED", [literal("0"), literal("16777215"), literal("0"), literal("8388608")]),
    ("INT", [literal("-2147483648"), literal("2147483647"), literal("0"), literal("-1")]),
    ("INT UNSIGNED", [literal("0"), literal("4294967295"), literal("0"), literal("2147483648")]),
    ("BIGINT", [literal("-9223372036854775808"), literal("9223372036854775807"), literal("0"),
                literal("-1")]),
    ("BIGINT UNSIGNED", [literal("0"), literal("18446744073709551615"), literal("0"),
                         literal("9223372036854775808")]),
    ("YEAR", [literal("1901"), literal("2155"), literal("0"), literal("2024")]),
    ("DECIMAL(10,3)", [literal("-1234567.890"), literal("9999999.999"), literal("0", "0.000"),
                       literal("0.5", "0.500")]),
    # FLOAT is single precision: its shortest form, not that of the double it widens to.
    ("FLOAT", [literal("0.1"), literal("-3.40282e38", "-3.40282e+38"), literal("0"),
               literal("123456")]),
    ("DOUBLE", [literal("1000000", "1e+06"), literal("-2.5e-300"), literal("0.0001"),
                literal("0.00001", "1e-05")]),
    ("BIT(8)", [literal("b'10100101'", b"\xa5"), literal("b'11111111'", b"\xff"),
                literal("b'0'", b"\x00"), literal("b'1'", b"\x01")]),
    ("CHAR(4)", [text("ab"), text("abcd"), text(""), text("ёж")]),
    ("VARCHAR(32) CHARACTER SET utf8mb3",
     [text("Привет, мир"), text("x" * 32), text(""), text("O'Brien \"\\\" \t;")]),
    ("TEXT", [text("line 1\r\nline 2"), text("ф" * 32767), text(""), text("tab\tend")]),
    ("BLOB", [literal("X'00ff0d0a275c'", bytes.fromhex("00ff0d0a275c")),
              literal("X'" + "ab" * 1000 + "'", b"\xab" * 1000), literal("''", b""),
              literal("X'00'", b"\x00")]),
    ("ENUM('a','b','ц')", [text("a"), text("ц"), text("b"), text("a")]),
    ("SET('x','y','z')", [text("x,z"), text("x,y,z"), text(""), text("y")]),
    ("JSON", [text('{"k": [1, "é"]}'), text("[]"), text('""'), text("null")]),
    ("DATE", [text("1000-01-01"), text("9999-12-31"), text("0000-00-00"), text("2024-02-29")]),
    ("DATETIME", [text("1000-01-01 00:00:00"), text("9999-12-31 23:59:59"),
                  text("0000-00-00 00:00:00"), text("2024-02-29 12:34:56")]),
    ("DATETIME(6)", [text("2024-01-01 00:00:00.000000"), text("9999-12-31 23:59:59.999999"),
                     text("0000-00-00 00:00:00.000000"), text("2024-02-29 12:34:56.000001")]),
    ("TIMESTAMP(3) NULL", [text("1970-01-01 00:00:01.000"), text("2038-01-19 03:14:07.999"),
                           text("0000-00-00 00:00:00.000"),
                           literal("'2024-02-29 12:34:56.5'", "2024-02-29 12:34:56.500")]),
    ("TIME", [text("-838:59:59"), text("838:59:59"), text("00:00:00"), text("-00:00:01")]),
    ("TIME(2)", [text("-00:00:01.50"), text("838:59:59.99"), text("00:00:00.00"),
                 text("12:34:56.78")]),
    ("MEDIUMTEXT", [text("short"), text(LONG_TEXT), text(""), text("x")]),
]
VALUE_ROWS = 4
LONG_COLUMN = f"c{[kind for kind, _ in COLUMNS].index('MEDIUMTEXT'):02d}"

PEOPLE = ["O'Brien", "plain", "back\\slash", "Пётр"]


@pytest.fixture(scope="module")
def tables(mariadb):
    """The table of every column type (four rows of values and one of NULLs) and a small
    table of names holding a quote and a backslash."""
    columns = ", ".join(f"c{n:02d} {kind}" for n, (kind, _) in enumerate(COLUMNS))
    rows = [f"({r + 1}, " + ", ".join(values[r][0] for _, values in COLUMNS) + ")"
            for r in range(VALUE_ROWS)]
    rows.append(f"({VALUE_ROWS + 1}, " + ", ".join("NULL" for _ in COLUMNS) + ")")
    mariadb.sql(
        # Strict, so a literal the column can't hold fails here instead of being changed; and
        # without NO_ZERO_DATE, so the zero dates go in.
        "SET SESSION sql_mode = 'STRICT_ALL_TABLES';\n"
        f"CREATE TABLE kinds (id INT PRIMARY KEY, {columns}) CHARACTER SET utf8mb4;\n"
        f"INSERT INTO kinds VALUES {', '.join(rows)};\n"
        "CREATE TABLE people (name VARCHAR(32) PRIMARY KEY) CHARACTER SET utf8mb4;\n"
        f"INSERT INTO people VALUES {', '.join(f'({quote(name)})' for name in PEOPLE)};\n",
        DATABASE)
    return mariadb


def test_every_column_type_reads_as_its_text(tables):
    names = ", ".join(f"c{n:02d}" for n in range(len(COLUMNS)))
    rows = db_query(tables, f"SELECT {names} FROM kinds ORDER BY id").rows()

    assert len(rows) == VALUE_ROWS + 1
    wrong = []
    for r, row in enumerate(rows):
        assert len(row) == len(COLUMNS), row
        for (kind, values), got in zip(COLUMNS, row):
            want = values[r][1] if r < VALUE_ROWS else b"Null"
            if got != want:
                wrong.append(f"row {r + 1} {kind}: want {want[:60]!r}{'...' * (len(want) > 60)} "
                             f"({len(want)} bytes), got {got[:60]!r} ({len(got)} bytes)")
    assert not wrong, "\n".join(wrong)


PEOPLE_QUERY = "SELECT name FROM people WHERE name = ?"


@pytest.mark.parametrize("query, params, want", [
    # A quote or a backslash in a value is data: it matches the row that holds it, and the
    # classic injections match nothing.
    (PEOPLE_QUERY, ["O'Brien"], [["O'Brien"]]),
    (PEOPLE_QUERY, ["back\\slash"], [["back\\slash"]]),
    (PEOPLE_QUERY, ["x' OR '1'='1"], []),
    (PEOPLE_QUERY, ["'; DELETE FROM people; -- "], []),
    (PEOPLE_QUERY, ["Пётр"], [["Пётр"]]),
    ("SELECT name FROM people WHERE name = ? OR name = ? ORDER BY name", ["plain", "O'Brien"],
     [["O'Brien"], ["plain"]]),
    # Bound in order and as text ("007" stays so), an empty value is no NULL, and a "?" inside
    # a value is no marker.
    ("SELECT ?, ?, ?", ["007", "", "a?b"], [["007", "", "a?b"]]),
    # No row: nothing printed, and still a success.
    ("SELECT id FROM kinds WHERE id = ?", ["99"], []),
], ids=["quote", "backslash", "or-injection", "delete-injection", "cyrillic", "two-params",
        "order-and-text", "no-row"])
def test_parameters_are_bound_as_data(tables, query, params, want):
    assert db_query(tables, query, *params).texts() == want
    assert sorted(tables.rows("SELECT name FROM people")) == sorted((name,) for name in PEOPLE)


def test_session_speaks_utf8_general_ci(tables):
    call = db_query(tables, "SELECT @@collation_connection, @@character_set_client, "
                    "@@character_set_results, CHAR_LENGTH(?), DATABASE()", "Ёлка")
    # Four characters, not eight bytes: the parameter was taken as UTF-8.
    assert call.texts() == [["utf8mb3_general_ci", "utf8mb3", "utf8mb3", "4", DATABASE]]


def test_localhost_is_reached_over_tcp(tables):
    # The server's socket file is in its temp dir, not where a client looks for "localhost".
    call = db_query(f"localhost:{tables.port}", "SELECT USER(), @@port")
    assert call.texts() == [[f"{USER}@127.0.0.1", str(tables.port)]]


# The program's two queries, as build_alert.cpp sends them.
TASK_QUERY = ("SELECT extra_fields_list.value, tasks.projects_id AS pid, tasks.id AS tid, "
              "tasks.name AS tname, tasks.assigned_to AS users FROM extra_fields_list "
              "JOIN tasks ON extra_fields_list.bind_id = tasks.id "
              "WHERE extra_fields_list.extra_fields_id = 10 AND extra_fields_list.value = ?")
ADDRESS_QUERY = "SELECT value FROM extra_fields_list WHERE extra_fields_id = 11 AND bind_id = ?"


def test_server_keeps_root_files_and_the_programs_user_in_bounds(mariadb):
    # root is no TCP account; the socket is in a dir of this OS user's alone.
    assert db_query(mariadb, "SELECT 1", user="root", password="").error() == (
        "Error 1045: Access denied for user 'root'@'127.0.0.1' (using password: NO)")
    assert stat.S_IMODE(mariadb.socket.parent.stat().st_mode) == 0o700

    # The administrator holds FILE, yet writes only inside the server's own dir.
    outside = Path(tempfile.gettempdir()) / f"tallybird-outfile-{uuid.uuid4().hex}"
    try:
        with pytest.raises(RuntimeError, match="running with the --secure-file-priv option"):
            mariadb.sql(f"SELECT 'x' INTO OUTFILE {quote(str(outside))}")
        assert not outside.exists()
    finally:
        outside.unlink(missing_ok=True)
    inside = mariadb.files / f"{uuid.uuid4().hex}.txt"
    mariadb.sql(f"SELECT 'x' INTO OUTFILE {quote(str(inside))}")
    assert inside.read_text() == "x\n"

    # The program's column grant: its two queries work, other columns are out of reach.
    mariadb.sql(SCHEMA.read_text() + "INSERT INTO extra_fields_list (extra_fields_id, bind_id, "
                "value) VALUES (11, 2, 'maria@localhost');", DATABASE)
    mariadb.add_user("reader", PASSWORD)
    mariadb.grant_program_columns("reader")
    assert db_query(mariadb, TASK_QUERY, "2020-01-01 00:00", user="reader").texts() == [
        ["2020-01-01 00:00", "2", "1", "Set up backups", "1"]]
    assert db_query(mariadb, ADDRESS_QUERY, "2", user="reader").texts() == [["maria@localhost"]]
    denied = "Error 1143: SELECT command denied to user 'reader'@'127.0.0.1' for column '{}' in " \
             "table '{}'"
    for query, want in [
            ("SELECT description FROM tasks", denied.format("description", "tasks")),
            ("SELECT id FROM extra_fields_list", denied.format("id", "extra_fields_list")),
            ("SELECT email FROM users", "Error 1142: SELECT command denied to user "
             f"'reader'@'127.0.0.1' for table `{DATABASE}`.`users`")]:
        assert db_query(mariadb, query, user="reader").error() == want, query


@pytest.mark.parametrize("override, want", [
    (dict(query="SELECT * FROM nope"), "Error 1146: Table '{db}.nope' doesn't exist"),
    (dict(password="wrong"),
     "Error 1045: Access denied for user '{user}'@'127.0.0.1' (using password: YES)"),
    (dict(database="elsewhere"),
     "Error 1044: Access denied for user '{user}'@'127.0.0.1' to database 'elsewhere'"),
    (dict(query="SELEC 1"),
     "Error 1064: You have an error in your SQL syntax; check the manual that corresponds to "
     "your MariaDB server version for the right syntax to use near 'SELEC 1' at line 1"),
], ids=["missing-table", "wrong-password", "unknown-database", "syntax"])
def test_server_errors_end_the_call_with_their_text(tables, override, want):
    args = dict(query="SELECT 1", password=PASSWORD, database=DATABASE) | override
    call = db_query(tables, args["query"], password=args["password"],
                    database=args["database"])
    assert call.error() == want.format(db=DATABASE, user=USER)


@pytest.mark.parametrize("where", ["id = 1", "id = 99"], ids=["rows", "no-row"])
def test_server_sees_only_the_calls_commands(tables, where):
    marker = f"call-{uuid.uuid4().hex}"
    query = f"SELECT id FROM kinds WHERE {where} AND ? = 'x' /* {marker} */"
    db_query(tables, query, "x").rows()

    sessions = tables.sessions(marker)
    assert len(sessions) == 1, sessions
    commands = sessions[0]
    # The database comes with the login; no SET NAMES, no USE (Init DB), no session setup;
    # the statement and the session are closed also when nothing matched.
    assert [command for command, _ in commands] == [
        "Connect", "Prepare", "Execute", "Close stmt", "Quit"], commands
    assert commands[0][1] == f"{USER}@127.0.0.1 on {DATABASE} using TCP/IP"
    assert commands[1][1] == query
    assert commands[2][1] == query.replace("?", "'x'")


def test_nothing_listening_is_a_dial_error():
    port = free_port()
    assert db_query(f"127.0.0.1:{port}", "SELECT 1").error() == (
        f"dial tcp 127.0.0.1:{port}: connect: connection refused")


def test_server_down_then_back(tables):
    # Each call opens its own connection: nothing of the call before the outage is kept.
    tables.stop()
    try:
        assert db_query(tables, "SELECT 1").error() == (
            f"dial tcp {tables.host}: connect: connection refused")
    finally:
        tables.start()
    assert db_query(tables, "SELECT COUNT(*) FROM people").texts() == [[str(len(PEOPLE))]]


def test_host_without_port_means_3306():
    try:
        socket.create_connection(("127.0.0.1", 3306), timeout=1).close()
    except ConnectionRefusedError:
        pass
    else:
        pytest.skip("something listens on 127.0.0.1:3306 here")
    assert db_query("127.0.0.1", "SELECT 1").error() == (
        "dial tcp 127.0.0.1:3306: connect: connection refused")


class CuttingRelay:
    """Forwards one connection to the server on `port` and back, and drops both sides once
    `limit` bytes have come from the server."""

    def __init__(self, port, limit):
        self.target = port
        self.limit = limit
        self.from_server = 0
        self.cut = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target))
        except OSError:  # no client came; the test's own assertions tell
            return
        up = threading.Thread(target=self._pump, args=(client, server), daemon=True)
        up.start()
        try:
            while data := server.recv(65536):
                data = data[:self.limit - self.from_server]
                client.sendall(data)
                self.from_server += len(data)
                if self.from_server >= self.limit:
                    self.cut.set()
                    break
        except OSError:
            pass
        shut_down(client, server)
        up.join(TIMEOUT)
        client.close()
        server.close()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass

    def close(self):
        self.thread.join(TIMEOUT)
        self.listener.close()


def test_connection_cut_mid_result_keeps_the_rows_read(tables):
    total = 5000
    relay = CuttingRelay(tables.port, limit=256 * 1024)  # far past the login, far short of 5 MB
    try:
        call = db_query(f"127.0.0.1:{relay.port}",
                        f"SELECT seq, REPEAT(?, 1000) FROM seq_1_to_{total}", "x")
    finally:
        relay.close()

    assert relay.cut.is_set(), "the relay forwarded the whole result; nothing was cut"
    rows = call.texts(quiet=False)
    assert 0 < len(rows) < total, call
    assert rows == [[str(n), "x" * 1000] for n in range(1, len(rows) + 1)]
    assert len(call.mysql_lines) == 1 and MYSQL_LINE.fullmatch(call.mysql_lines[0]), call


def test_long_text_arrives_whole(tables):
    # The 1 MiB cell alone, with its length counted by the server.
    call = db_query(tables,
                    f"SELECT LENGTH({LONG_COLUMN}), {LONG_COLUMN} FROM kinds WHERE id = ?", "2")
    assert call.rows() == [[str(1 << 20).encode(), LONG_TEXT.encode()]]


# ---- against the scripted server

QUERY = "SELECT c1, c2 FROM t WHERE a = ?"
PARAM = "Ünï 'q'"
ROWS = [[b"ok", None]]
COMMANDS = ["COM_PING", "COM_STMT_PREPARE", "COM_STMT_EXECUTE", "COM_STMT_CLOSE", "COM_QUIT"]


@pytest.fixture(scope="module")
def rsa_key(tmp_path_factory):
    return RsaKey(tmp_path_factory.mktemp("rsa"))


def _fake_call(fake, key=None):
    return db_query(fake, QUERY, PARAM, user="robot", password=fake_mysql.PASSWORD,
                    database="tasks", key=key)


def _assert_session(fake, call, methods, quiet=True):
    """A login naming one of `methods`, then exactly one statement's dialogue, and the row
    printed."""
    assert call.rows(quiet) == [[b"ok", b"Null"]], call
    assert len(fake.connections) == 1, fake.log()
    conn = fake.connections[0]
    shake = conn.handshake
    assert shake["plugin"] in methods, fake.log()
    assert (shake["user"], shake["database"]) == (b"robot", b"tasks")
    assert shake["flags"] & fake_mysql.CONNECT_WITH_DB
    assert not shake["flags"] & fake_mysql.SSL, "the connection is not encrypted"
    assert shake["charset"] == fake_mysql.UTF8_GENERAL_CI
    assert conn.command_names() == COMMANDS, fake.log()
    assert conn.commands[1][1:] == QUERY.encode()
    assert conn.params == [[PARAM.encode()]]
    assert fake.password not in conn.raw, "the password went over the wire in clear"
    return conn


@pytest.mark.parametrize("method, full_auth, pinned", [
    ("caching_sha2_password", False, False),
    ("caching_sha2_password", True, False),
    ("caching_sha2_password", True, True),
    ("sha256_password", False, False),
    ("sha256_password", False, True),
], ids=["caching-sha2-fast", "caching-sha2-full-key-fetched", "caching-sha2-full-key-pinned",
        "sha256-key-fetched", "sha256-key-pinned"])
def test_sha2_logins(rsa_key, method, full_auth, pinned):
    with FakeMySQL(rsa_key, plugin=method, full_auth=full_auth, rows=ROWS) as fake:
        call = _fake_call(fake, key=rsa_key.public if pinned else None)
    conn = _assert_session(fake, call, [method])
    first, later = conn.handshake["auth"], conn.auth
    # The fake decrypted and checked every encrypted password, or the login would have failed;
    # what is left to see is who asked for the key.
    if method == "caching_sha2_password":
        assert first == sha2_scramble(fake.password, conn.nonces[0])
        if not full_auth:
            assert later == []
        elif pinned:
            assert len(later) == 1 and len(later[0]) == 256, "no key request with a pinned key"
        else:
            assert later[0] == b"\x02" and len(later) == 2
    elif pinned:
        assert len(first) == 256 and later == []
    else:
        assert first == b"\x01" and len(later) == 1


@pytest.fixture(scope="module")
def impostor_key(tmp_path_factory):
    """A key of a server in the middle, which can read what is encrypted to it alone."""
    return RsaKey(tmp_path_factory.mktemp("impostor"))


def _no_key_asked(method, conn):
    """Whether the login carried an encrypted password and never asked for the server's key
    (sha256_password asks in the handshake response, caching_sha2_password after its 0x01 0x04)."""
    if method == "sha256_password":
        return len(conn.handshake["auth"]) == 256 and conn.auth == []
    return [len(a) for a in conn.auth] == [256]


@pytest.mark.parametrize("method, spoil, holder", [
    ("caching_sha2_password", "remove", "server"),
    ("sha256_password", "directory", "server"),
    ("caching_sha2_password", "remove", "impostor"),
    ("sha256_password", "remove", "impostor"),
], ids=["caching-sha2-removed", "sha256-now-a-directory", "caching-sha2-impostor",
        "sha256-impostor"])
def test_pinned_key_serves_after_its_file_is_gone(rsa_key, impostor_key, tmp_path, method,
                                                   spoil, holder):
    # The key file goes after start-up (a root's 0600 file is unreadable to the service's own
    # user in the same way); the key read at start still serves, and none is asked for.
    pinned = tmp_path / "server-public.pem"
    shutil.copy(rsa_key.public, pinned)

    def spoil_it():
        pinned.unlink()
        if spoil == "directory":
            pinned.mkdir()

    server_key = rsa_key if holder == "server" else impostor_key
    with FakeMySQL(server_key, plugin=method, full_auth=True, rows=ROWS) as fake:
        call = db_query(fake, QUERY, PARAM, user="robot", password=fake_mysql.PASSWORD,
                        database="tasks", key=pinned, between=spoil_it)
    if holder == "server":
        conn = _assert_session(fake, call, [method])
    else:
        # Encrypted to the pinned key, the password means nothing to the impostor.
        assert call.error() == "Error 1045: Access denied", call
        assert len(fake.connections) == 1, fake.log()
        conn = fake.connections[0]
    assert _no_key_asked(method, conn), fake.log()


def _hides_own_descriptors():
    """A wrapper that runs its command with /proc/self/fd hidden by an empty directory, in a
    mount namespace of its own; None where no mount namespace can be made (no root)."""
    wrapper = ["unshare", "--mount", "sh", "-c",
               'mount -t tmpfs none "/proc/$$/fd" && exec "$0" "$@"']
    if shutil.which("unshare") is None:
        return None
    probe = subprocess.run([*wrapper, "true"], capture_output=True)
    return wrapper if probe.returncode == 0 else None


@pytest.mark.parametrize("method", ["caching_sha2_password", "sha256_password"])
def test_server_key_is_refused_while_one_is_pinned(rsa_key, impostor_key, method):
    # With /proc/self/fd hidden Connector/C cannot read the pinned key it was given, and asks
    # the server for one: the login ends at the server's answer, before a password encrypted
    # to that key can leave.
    wrapper = _hides_own_descriptors()
    if wrapper is None:
        pytest.skip("needs a mount namespace of its own (root)")
    with FakeMySQL(impostor_key, plugin=method, full_auth=True, rows=ROWS) as fake:
        call = db_query(fake, QUERY, PARAM, user="robot", password=fake_mysql.PASSWORD,
                        database="tasks", key=rsa_key.public, wrapper=wrapper)
    assert call.error() == "the server sent its RSA key although one is pinned"
    assert len(fake.connections) == 1, fake.log()
    conn = fake.connections[0]
    assert not conn.logged_in
    # The key request, and nothing after it.
    if method == "sha256_password":
        assert (conn.handshake["auth"], conn.auth) == (b"\x01", []), fake.log()
    else:
        assert conn.auth == [b"\x02"], fake.log()


def test_greeting_without_a_method_falls_back_to_native(rsa_key):
    with FakeMySQL(rsa_key, plugin=None, rows=ROWS) as fake:
        call = _fake_call(fake)
    # A greeting without CLIENT_PLUGIN_AUTH leaves the client free to name no method.
    conn = _assert_session(fake, call, [None, "mysql_native_password"], quiet=True)
    assert conn.handshake["auth"] == native_scramble(fake.password, conn.nonces[0])


@pytest.mark.parametrize("greeting", ["mysql_clear_password", "mysql_old_password"])
def test_greeting_naming_a_refused_method_ends_the_login(rsa_key, greeting):
    # The client library refuses such a greeting outright rather than answering it with
    # mysql_native_password; either way the password never leaves.
    with FakeMySQL(rsa_key, plugin=greeting, rows=ROWS) as fake:
        call = _fake_call(fake)
    assert call.status == 1, call
    assert call.error() == "this authentication plugin is not supported"
    assert len(call.mysql_lines) == 1, call
    assert MYSQL_LINE.fullmatch(call.mysql_lines[0]), call
    assert f"could not use requested auth plugin '{greeting}': " in call.mysql_lines[0], call
    assert fake.password not in b"".join(c.raw for c in fake.connections)


def _reasons(call):
    """What the client's own lines on stderr say after their time stamps; a line without one
    is kept whole, so that it shows in a comparison."""
    reasons = []
    for line in call.mysql_lines:
        match = MYSQL_LINE.fullmatch(line)
        reasons.append(match[1] if match else line)
    return reasons


@pytest.mark.parametrize("greeting, said", [
    ("auth_gssapi_client", ["unknown auth plugin:auth_gssapi_client"]),
    ("client_ed25519", ["unknown auth plugin:client_ed25519"]),
    ("dialog", ["unknown auth plugin:dialog"]),
    ("", []),  # an empty name offers no method at all
], ids=["gssapi", "ed25519", "dialog", "empty-name"])
def test_greeting_with_unknown_method_is_answered_with_native_password(rsa_key, greeting, said):
    with FakeMySQL(rsa_key, plugin=greeting, rows=ROWS) as fake:
        call = _fake_call(fake)
    conn = _assert_session(fake, call, ["mysql_native_password"], quiet=False)
    assert _reasons(call) == said, call
    # The greeting's own nonce, answered in the handshake response: no round trip more.
    assert conn.handshake["auth"] == native_scramble(fake.password, conn.nonces[0])
    assert conn.auth == []


@pytest.mark.parametrize("greeting, answered, switches", [
    ("caching_sha2_password", "caching_sha2_password", ["mysql_native_password"]),
    ("mysql_native_password", "mysql_native_password", ["caching_sha2_password"]),
    # A server that asks again after the answer to its unknown method.
    ("auth_gssapi_client", "mysql_native_password", ["mysql_native_password"]),
    ("auth_gssapi_client", "mysql_native_password", ["caching_sha2_password"]),
], ids=["to-native", "to-caching-sha2", "unknown-to-native", "unknown-to-caching-sha2"])
def test_one_auth_switch_is_followed(rsa_key, greeting, answered, switches):
    with FakeMySQL(rsa_key, plugin=greeting, switch_to=switches, rows=ROWS) as fake:
        call = _fake_call(fake)
    conn = _assert_session(fake, call, [answered], quiet=greeting == answered)
    scramble = {"mysql_native_password": native_scramble,
                "caching_sha2_password": sha2_scramble}[switches[0]]
    assert conn.auth == [scramble(fake.password, conn.nonces[1])]


def test_second_auth_switch_is_malformed(rsa_key):
    switches = ["mysql_native_password", "mysql_native_password"]
    with FakeMySQL(rsa_key, plugin="caching_sha2_password", switch_to=switches) as fake:
        call = _fake_call(fake)
    assert call.error() == "malformed packet"
    assert len(fake.connections) == 1, "a failed login is not tried again"
    assert fake.connections[0].auth == [native_scramble(fake.password,
                                                        fake.connections[0].nonces[1])]


def test_second_auth_switch_is_malformed_after_an_ok_led_packet(rsa_key):
    # Connector/C reads such a packet inside caching_sha2_password's dialogue as the method's
    # data and goes on: it does not end the login, and a second switch still does.
    switches = ["mysql_native_password"] * 5
    with FakeMySQL(rsa_key, plugin="caching_sha2_password", interject=[b"\x00\x00\x00\x00"],
                   switch_to=switches) as fake:
        call = _fake_call(fake)
    assert call.error() == "malformed packet"
    assert len(fake.connections) == 1, "a failed login is not tried again"
    conn = fake.connections[0]
    assert not conn.logged_in
    answered = [n for n, nonce in enumerate(conn.nonces[1:], 1)
                if native_scramble(fake.password, nonce) in conn.auth]
    assert answered in ([], [1]), fake.log()


@pytest.mark.parametrize("greeting, switch, want, complaint", [
    ("caching_sha2_password", "mysql_clear_password", None, None),
    ("caching_sha2_password", "mysql_old_password", None, None),
    ("caching_sha2_password", "auth_gssapi_client", "this authentication plugin is not supported",
     " unknown auth plugin:auth_gssapi_client"),
    # After the native answer to an unknown method, the same methods stay refused, and so
    # does the client's own stand-in for that answer.
    ("auth_gssapi_client", "mysql_clear_password", None, None),
    ("auth_gssapi_client", "auth_gssapi_client", "this authentication plugin is not supported",
     " unknown auth plugin:auth_gssapi_client"),
    ("auth_gssapi_client", "tallybird_native_fallback",
     "this authentication plugin is not supported",
     " unknown auth plugin:tallybird_native_fallback"),
], ids=["clear", "old", "unknown", "unknown-then-clear", "unknown-then-unknown",
        "unknown-then-stand-in"])
def test_switch_to_unusable_method_fails_the_login(rsa_key, greeting, switch, want, complaint):
    with FakeMySQL(rsa_key, plugin=greeting, switch_to=[switch]) as fake:
        call = _fake_call(fake)
    error = call.error()
    if want is not None:
        assert error == want
    if complaint is not None:
        assert any(line.endswith(complaint) for line in call.mysql_lines), call
    assert len(fake.connections) == 1, "a failed login is not tried again"
    conn = fake.connections[0]
    assert not conn.logged_in
    assert fake.password not in conn.raw, "the password went over the wire in clear"


# A method's name or a server's message that would print a line of its own, in red.
FORGED_LINE = "[mysql] 2026/01/01 00:00:00 forged line"
FORGED = "gss\n" + FORGED_LINE + "\x1b[31m"
FORGED_QUOTED = '"gss\\n[mysql] 2026/01/01 00:00:00 forged line\\x1b[31m"'


@pytest.mark.parametrize("setting, said, outcome", [
    (dict(plugin=FORGED), "unknown auth plugin:" + FORGED_QUOTED, "rows"),
    (dict(switch_to=[FORGED]), "unknown auth plugin:" + FORGED_QUOTED,
     "this authentication plugin is not supported"),
    (dict(result_error=(1317, "70100", FORGED)), '"Error 1317: ' + FORGED_QUOTED[1:], "rows"),
], ids=["greeting-method", "switch-method", "server-error"])
def test_server_text_cannot_forge_a_log_line(rsa_key, setting, said, outcome):
    # A name or message of the server's reaches the client's line quoted, as a dump quotes a
    # cell, once it holds anything but plainly printable characters.
    with FakeMySQL(rsa_key, rows=ROWS, **setting) as fake:
        call = _fake_call(fake)
    if outcome == "rows":
        assert call.rows(quiet=False) == [[b"ok", b"Null"]], call
    else:
        assert call.error() == outcome
    lines = call.stderr.splitlines()
    assert len(lines) == 1 and _reasons(call) == [said], call
    assert b"\x1b" not in call.stderr, call
    assert not any(line.startswith(FORGED_LINE.encode()) for line in lines), call


def test_connection_closed_before_greeting_is_tried_three_times(rsa_key):
    with FakeMySQL(rsa_key, greet=False) as fake:
        call = _fake_call(fake)
    assert call.error() == "driver: bad connection"
    assert len(fake.connections) == 3


def _timer_of(local_port, remote_port):
    """The timer field ("tr") of one IPv4 TCP socket in /proc/net/tcp: 2 is keep-alive."""
    want = (f"0100007F:{local_port:04X}", f"0100007F:{remote_port:04X}")
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if (fields[1], fields[2]) == want:
            return int(fields[5].split(":")[0], 16)
    return None


def test_keepalive_is_on(rsa_key):
    timers = []

    def look(conn, payload):
        # While the client waits for the answer to its first command; a retransmit timer (1)
        # can still be pending for a moment after the request went out.
        deadline = time.monotonic() + TIMEOUT
        while not timers:
            timer = _timer_of(conn.peer[1], fake.port)
            if timer != 1 or time.monotonic() > deadline:
                timers.append(timer)
            else:
                time.sleep(0.01)

    with FakeMySQL(rsa_key, rows=ROWS, on_command=look) as fake:
        call = _fake_call(fake)
    call.rows()
    assert timers == [2], "the client's socket has no keep-alive timer"
