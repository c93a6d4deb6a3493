"""The robot against broken and hostile peers on the loopback: it stays up or ends in the one
defined way (one line on standard output, status 3), answers every command and ping exactly
once, keeps its memory bounded, and never crashes on garbage in its settings or command line.

| situation | outcome |
|---|---|
| chat server killed (connection reset) | one line, status 3 |
| chat server closes the TCP connection inside the stream | one line, status 3 |
| chat server closes the stream, then the connection | one line, status 3 |
| chat server closes the stream and leaves the connection open | one line, status 3 |
| chat server sends a stream error, closes stream and connection | one line, status 3 |
| chat server sends a stream error and leaves the connection open | one line, status 3 |
| chat server stops in the middle of a stanza, then closes | one line, status 3 |
| a message of 8 MiB | refused past 1 MiB: one line, status 3 |
| 100,000 and 1,000,000 nested elements in a message | answered or one line and status 3; never a signal |
| 40,000 nested elements each holding text | answered or one line and status 3; memory linear in the stanza |
| unknown top-level elements | one line each; stays up; later commands answered |
| invalid UTF-8 inside a body | one line, status 3 |
| 5,000 pings at once | every ping answered once; stays up; memory bounded |
| 2,000 echo commands from one sender, and from ten at once | every one answered exactly once; memory bounded |
| workers and queues full | the robot stops reading (bytes wait in its socket); pings wait with the rest |
| 2,000 echo commands from ten real chat users over a real server | every one answered exactly once |
| database down at start | the cycle reports OpError; commands answered; reminders once it is back |
| database down between cycles | the cycle reports OpError; commands answered; reminders once it is back |
| database connection cut in the middle of a result | a "[mysql] " line; no partial reminder; reminders next minute |
| database answering slowly | commands answered meanwhile; the reminder arrives late but arrives |
| database stops answering in the middle of a result | the read gives up after TALLYBIRD_DB_TIMEOUT ("connection timed out"); commands answered meanwhile; no partial reminder |
| database takes the connection and never says a word | every attempt gives up after the timeout; the cycle reports it; reminders once it is back |
| markup, quotes, line breaks, invalid UTF-8, 1 MiB in task names and addresses | every reminder escaped and well-formed; the stream goes on |
| 200 garbage command lines | status 2 with the usage, or 3 with one line; no signal, no sanitizer report |
| 200 garbage settings files | status 1 with "Fail to read file: ", 2 or 3; no signal, no sanitizer report |

Memory is the kernel's high-water mark of the process (VmHWM), compared with a bound linear in
what the peer sent: a parser may cost a few hundred bytes per element and a few copies of the
text, never the square of it. Under AddressSanitizer the bound is tripled and takes in its
quarantine of freed memory (256 MiB by default).
"""

import datetime
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from fixtures.chat_user import ChatUser
from fixtures.fake_xmpp import FakeXmppServer, Inbox, arrived_as, message, presence
from fixtures.mariadb import MariaDB, free_port
from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from fixtures.robot import BIN, NO_REMINDERS, Program
from fixtures.tasks import add_task, minute_text

# Only a hang is caught by these bounds; nothing here measures speed.
EXIT_BOUND = 20.0
ANSWER_BOUND = 60.0
QUIET = 2.0

MiB = 1024 * 1024
ASAN = b"__asan_init" in BIN.read_bytes()
SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"runtime error:", b"ERROR: LeakSanitizer")
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}

ANONYMOUS = b"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS'/>"


def memory_bound(base_kib, sent_bytes, allowance=32 * MiB, per_byte=128):
    """The highest VmHWM (KiB) accepted after a peer sent `sent_bytes`: linear in them."""
    bound = base_kib * 1024 + allowance + per_byte * sent_bytes
    if ASAN:
        bound = 3 * bound + 256 * MiB
    return bound // 1024


def vm_hwm(pid):
    """The process's peak resident memory in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


def robot_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in PROXY_VARIABLES and not k.startswith("TALLYBIRD_DB_")}
    env.update(extra)
    return env


def tails(program, size=2000):
    """The ends of what the program wrote, short enough for a failure message."""
    return {name: data[-size:] for name, data in program.seen.items()}


def wait_exit(program, bound=EXIT_BOUND):
    """The exit status, or a failure naming how long the program ran on."""
    try:
        status = program.proc.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {bound}s; output ends: {tails(program, 300)}")
    for pump in program.pumps:
        pump.join(bound)
    return status


def sanitizer_report(program):
    return any(marker in program.seen["stderr"] for marker in SANITIZER_REPORTS)


class Robot:
    """The program logged in anonymously over plain TCP to a scripted server of its own."""

    def __init__(self, directory, env=None, args=()):
        self.server = FakeXmppServer()
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copy(BIN, directory / "tallybird")
        (directory / "tallybird.ini").write_text("")
        self.program = Program([str(directory / "tallybird"), "-server", self.server.address,
                                "-notls", *args], cwd=directory, env=env or robot_env())
        self.peer = self.server.accept()
        self.peer.open_stream("", mechanisms=("ANONYMOUS",))
        self.peer.expect(ANONYMOUS)
        self.peer.success()
        self.peer.bind("")
        self.peer.expect(presence())
        while self.program.line() != "worker started 4\n":
            pass
        self.writer = self.peer.duplicate(ANSWER_BOUND)
        self.writing = threading.Lock()  # two writers at once would interleave their bytes
        self.base_kib = vm_hwm(self.program.proc.pid)
        self.inbox = None

    def read_answers(self):
        self.inbox = Inbox(self.peer)
        return self.inbox

    def send(self, data):
        """Sends, unless the robot has gone: a robot that ended in the defined way is checked
        by its exit, not by our write."""
        with self.writing:
            try:
                self.writer.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

    def send_behind(self, data):
        """Sends from a thread of its own, so that the test reads the answers meanwhile."""
        threading.Thread(target=self.send, args=(data,), daemon=True).start()

    def message(self, body, sender="alice@localhost/res"):
        self.send(message(body, sender=sender))

    def hang_up(self):
        """Closes the server's end: both handles, so that the kernel ends the connection."""
        self.writer.close()
        self.peer.socket.close()

    def alive(self):
        return self.program.proc.poll() is None

    def hwm(self):
        return vm_hwm(self.program.proc.pid)

    def ending_lines(self, bound=EXIT_BOUND):
        """The rest of standard output less the start-up notice and the workers' lines."""
        lines = []
        while (line := self.program.line(timeout=bound)) is not None:
            if line != NO_REMINDERS and not line.startswith("Worker = "):
                lines.append(line)
        return lines

    def close(self):
        self.program.stop()
        try:
            self.hang_up()
        except OSError:
            pass
        self.server.close()


@pytest.fixture
def robots(tmp_path):
    started = []

    def start(**kwargs):
        robot = Robot(tmp_path / f"robot{len(started)}", **kwargs)
        started.append(robot)
        return robot

    yield start
    for robot in started:
        print("robot output:", tails(robot.program))  # shown when the test fails
        robot.close()


def reset_by_peer(robot):
    """As a killed server: the kernel resets a connection that holds unread bytes."""
    robot.message("echo unread")
    deadline = time.monotonic() + EXIT_BOUND
    while "Worker" not in robot.program.seen["stdout"].decode() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)  # the answer is on its way into our receive buffer
    robot.hang_up()


LOSSES = [
    ("killed", reset_by_peer, True),
    ("tcp-closed-in-stream", lambda r: r.hang_up(), True),
    ("stream-closed-then-tcp",
     lambda r: (r.send(b"</stream:stream>"), r.hang_up()), True),
    ("stream-closed-tcp-open", lambda r: r.send(b"</stream:stream>"), False),
    ("stream-error-then-tcp",
     lambda r: (r.send(b"<stream:error><system-shutdown xmlns='urn:ietf:params:xml:ns:"
                       b"xmpp-streams'/></stream:error></stream:stream>"),
                r.hang_up()), True),
    ("stream-error-tcp-open",
     lambda r: r.send(b"<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                      b"</stream:error>"), False),
    ("mid-stanza-then-tcp",
     lambda r: (r.send(b"<message from='alice@localhost/res' type='chat'><bo"), time.sleep(0.5),
                r.hang_up()), True),
]


@pytest.mark.parametrize("action, closes_tcp", [(a, c) for _, a, c in LOSSES],
                         ids=[name for name, _, _ in LOSSES])
def test_lost_chat_server_ends_with_one_line_and_status_3(robots, action, closes_tcp):
    robot = robots()
    action(robot)
    status = wait_exit(robot.program)
    lines = robot.ending_lines()
    assert status == 3, tails(robot.program)
    assert len(lines) == 1 and lines[0].strip(), lines
    assert not sanitizer_report(robot.program)


def nested(depth, text=b""):
    return (b"<message from='alice@localhost/res' type='chat'><body>echo nested</body>" +
            (b"<a>" + text) * depth + b"</a>" * depth + b"</message>")


HOSTILE = [
    ("8-MiB-stanza",
     b"<message from='alice@localhost/res' type='chat'><body>echo " + b"y" * (8 * MiB) +
     b"</body></message>", "y" * (8 * MiB) + " "),
    ("nested-100k", nested(100_000), "nested "),
    ("nested-1M", nested(1_000_000), "nested "),
    ("nested-40k-with-text", nested(40_000, b"x"), "nested "),
]


@pytest.mark.parametrize("payload, answer", [(p, a) for _, p, a in HOSTILE],
                         ids=[name for name, _, _ in HOSTILE])
def test_hostile_stanza_leaves_the_robot_answering_in_bounded_memory(robots, payload, answer):
    robot = robots()
    inbox = robot.read_answers()
    robot.send_behind(payload + message("echo after"))
    try:
        if answer is not None:
            inbox.wait_for(inbox.has_arrival("alice@localhost", answer), ANSWER_BOUND,
                           "the answer to the hostile stanza")
        inbox.wait_for(inbox.has_message("alice@localhost", "after "), ANSWER_BOUND,
                       "the answer to the command after it")
    except AssertionError:
        # Ending is allowed, in the defined way only.
        status = wait_exit(robot.program)
        lines = [line[:200] for line in robot.ending_lines()]
        assert status == 3 and len(lines) == 1, (
            f"status {status} after {len(payload)} hostile bytes; lines {lines[:3]}; "
            f"stderr {robot.program.seen['stderr'][-600:]!r}")
        return
    assert robot.alive()
    hwm, bound = robot.hwm(), memory_bound(robot.base_kib, len(payload))
    assert hwm < bound, f"VmHWM {hwm} KiB after {len(payload)} bytes; bound {bound} KiB"
    assert not sanitizer_report(robot.program)


def test_unknown_element_is_one_line_each_and_reading_goes_on(robots):
    robot = robots()
    inbox = robot.read_answers()
    robot.send(b"<foo xmlns='urn:x'/><bar xmlns='urn:y'/>")
    robot.message("echo after")
    inbox.wait_for(inbox.has_message("alice@localhost", "after "), ANSWER_BOUND, "the answer")
    lines = robot.program.seen["stdout"].decode().splitlines()
    assert "unexpected XMPP message urn:x <foo/>" in lines
    assert "unexpected XMPP message urn:y <bar/>" in lines


def test_invalid_utf8_in_a_body_ends_with_one_line_and_status_3(robots):
    robot = robots()
    robot.send(b"<message from='alice@localhost/res' type='chat'><body>echo \xff\xfe</body>"
               b"</message>")
    assert wait_exit(robot.program) == 3
    lines = robot.ending_lines()
    assert len(lines) == 1 and re.fullmatch(r"XML syntax error on line \d+: .+\n", lines[0]), lines


def test_ping_flood_is_answered_ping_by_ping(robots):
    count = 5000
    robot = robots()
    inbox = robot.read_answers()
    pings = b"".join(b"<iq type='get' id='p%d' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>"
                     % n for n in range(count))
    robot.send_behind(pings)

    def answered(stanzas):
        return sum(1 for s in stanzas if s.tag == "{jabber:client}iq") >= count
    inbox.wait_for(answered, ANSWER_BOUND, f"{count} ping results")
    robot.message("echo after")
    inbox.wait_for(inbox.has_message("alice@localhost", "after "), ANSWER_BOUND, "the answer")
    results = [(s.get("id"), s.get("type"), s.get("to")) for s in inbox.stanzas
               if s.tag == "{jabber:client}iq"]
    assert sorted(results) == sorted((f"p{n}", "result", "localhost") for n in range(count))
    assert robot.alive()
    hwm, bound = robot.hwm(), memory_bound(robot.base_kib, len(pings))
    assert hwm < bound, f"VmHWM {hwm} KiB; bound {bound} KiB"


@pytest.mark.parametrize("senders", [1, 10], ids=["one-sender", "ten-senders"])
def test_burst_of_echo_commands_is_answered_exactly_once(robots, senders):
    count = 2000
    robot = robots()
    inbox = robot.read_answers()
    who = [f"user{k}@localhost" for k in range(senders)]
    burst = b"".join(
        f"<message from='{who[n % senders]}/r' type='chat'><body>echo {n}</body></message>"
        .encode() for n in range(count))
    robot.send_behind(burst)
    inbox.wait_for(lambda s: len(inbox.messages()) >= count, ANSWER_BOUND, f"{count} answers")
    time.sleep(QUIET)  # a duplicate would come within this
    assert sorted(inbox.messages()) == sorted((who[n % senders], f"{n} ") for n in range(count))
    hwm, bound = robot.hwm(), memory_bound(robot.base_kib, len(burst))
    assert hwm < bound, f"VmHWM {hwm} KiB; bound {bound} KiB"


def unread_bytes(robot):
    """Bytes waiting in the robot's socket that it has not read."""
    return robot.peer.queues().client_unread


def test_full_queues_stop_the_reading_and_pings_wait_their_turn(robots):
    robot = robots()
    inbox = robot.read_answers()
    # Five waits hold the workers, five fill the command queue, the eleventh holds the reader.
    for n in range(11):
        robot.message(f"wait {n}")
    deadline = time.monotonic() + EXIT_BOUND
    while robot.program.seen["stdout"].count(b"message=  wait") < 5 or unread_bytes(robot):
        assert time.monotonic() < deadline, robot.program.seen
        time.sleep(0.05)
    ping = b"<iq type='get' id='held' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>"
    robot.send(ping)
    time.sleep(1.0)
    # The workers sleep ten seconds: until the first wakes, nothing takes the ping in.
    assert unread_bytes(robot) == len(ping)
    assert inbox.stanzas == []

    def ping_answered(stanzas):
        return any(s.get("id") == "held" for s in stanzas)
    inbox.wait_for(ping_answered, ANSWER_BOUND, "the held ping's result")


# Ten real chat users over Prosody, all at once, 200 commands each.
ROBOT_JID, ROBOT_PASSWORD = "tallybird@localhost", "robot-secret"
USERS = [(f"user{k}@localhost", f"secret-{k}") for k in range(10)]


def test_burst_from_ten_real_users_is_answered_exactly_once(prosody, tmp_path):  # noqa: F811
    per_user = 200
    prosody.register("tallybird", ROBOT_PASSWORD)
    for jid, password in USERS:
        prosody.register(jid.split("@")[0], password)
    shutil.copy(BIN, tmp_path / "tallybird")
    (tmp_path / "tallybird.ini").write_text("")
    program = Program([str(tmp_path / "tallybird"), "-server", f"127.0.0.1:{prosody.c2s_port}",
                       "-username", ROBOT_JID, "-password", ROBOT_PASSWORD, "-notls"],
                      cwd=tmp_path, env=robot_env(SSL_CERT_FILE=str(prosody.ca_file)))
    users = []
    try:
        while program.line(timeout=30.0) != "worker started 4\n":
            pass
        base = vm_hwm(program.proc.pid)
        users = [ChatUser(jid, password, prosody.c2s_port, prosody.ca_file).connect()
                 for jid, password in USERS]

        def send_all(k):
            for i in range(per_user):
                users[k].send(ROBOT_JID, f"echo u{k}-{i}")
        with ThreadPoolExecutor(len(users)) as pool:
            list(pool.map(send_all, range(len(users))))

        for k, user in enumerate(users):
            got = []
            deadline = time.monotonic() + ANSWER_BOUND
            while len(got) < per_user and time.monotonic() < deadline:
                answer = user.next_message(deadline - time.monotonic())
                if answer is not None:
                    got.append(answer)
            got += user.messages_within(QUIET)
            assert all(sender.startswith(ROBOT_JID) for sender, _ in got), got[:3]
            assert sorted(body for _, body in got) == sorted(
                f"u{k}-{i} " for i in range(per_user)), f"user{k}: {len(got)} answers"
        assert program.proc.poll() is None
        hwm, bound = vm_hwm(program.proc.pid), memory_bound(base, 0)
        assert hwm < bound, f"VmHWM {hwm} KiB; bound {bound} KiB"
    finally:
        for user in users:
            user.close()
        program.stop()
        print("robot output:", program.seen["stdout"][-2000:], program.seen["stderr"][-2000:])


# The database, through relays that make it look down, cut or slow.
SITE = "https://pm.example.org"
USER_ADDRESSES = {
    3: b"alice@localhost",
    31: b"o'neil\"<b>&amp;@localhost",
    32: b"line\nbreak@localhost\r",
    33: b"\xff\xfebad@localhost",
    34: b"z" * MiB + b"@localhost",
}
HOSTILE_TASKS = {
    100: (b"<b>bold</b> & 'single' \"double\" ]]> <![CDATA[x]]>", "3,31,32,33,34"),
    101: (b"first line\r\nsecond line\nthird\r", "3"),
    102: (b"bad \xff\xfe \xc3\x28 \xed\xa0\x80 \x01\x1b end", "3"),
    103: (b"N" * MiB, "3"),
}
CUT_AFTER = 64 * 1024  # bytes from the server per connection: well inside a 1 MiB row
SLOW_DELAY = 1.0       # seconds before each piece the server sends
HUNG_TIMEOUT = 4       # TALLYBIRD_DB_TIMEOUT of the robot whose database hangs


class DbRelay:
    """A TCP relay on a free loopback port to the database. Its mode, read when a connection
    opens: "down" (nothing listens: refused), "pass", "cut" (closed once CUT_AFTER bytes came
    from the server), "slow" (each piece from the server waits SLOW_DELAY), "silent" (nothing
    from the server ever arrives; the connection stays open), "hang-once" (nothing more from
    the server once CUT_AFTER bytes came, on the first connection that gets that far; the
    relay passes everything after that)."""

    def __init__(self, target_port, mode):
        self.target = ("127.0.0.1", target_port)
        self.port = free_port()
        self.listener = None
        self.connections = 0
        self.cuts = 0
        self.hangs = 0
        self.set_mode(mode)

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def set_mode(self, mode):
        self.mode = mode
        if mode == "down" and self.listener is not None:
            # shutdown, not close alone: it ends the listening even while accept() waits on it.
            self.listener.shutdown(socket.SHUT_RDWR)
            self.listener.close()
            self.listener = None
        elif mode != "down" and self.listener is None:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", self.port))
            self.listener.listen(8)
            threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            self.connections += 1
            mode = self.mode
            try:
                upstream = socket.create_connection(self.target, timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pump, args=(client, upstream, "pass"),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, mode),
                             daemon=True).start()

    def _pump(self, source, sink, mode):
        sent = 0
        try:
            while data := source.recv(65536):
                if mode == "silent":
                    continue
                if mode == "hang-once" and self.mode == "hang-once" and sent + len(data) > CUT_AFTER:
                    sink.sendall(data[:CUT_AFTER - sent])
                    self.mode = "pass"
                    self.hangs += 1
                    mode = "silent"
                    continue
                if mode == "slow":
                    time.sleep(SLOW_DELAY)
                if mode == "cut" and sent + len(data) > CUT_AFTER:
                    sink.sendall(data[:CUT_AFTER - sent])
                    self.cuts += 1
                    break
                sink.sendall(data)
                sent += len(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def close(self):
        self.set_mode("down")


@pytest.fixture(scope="module")
def hostile_db():
    """The application's tables with byte columns for names and values: the only way to store
    invalid UTF-8 and a megabyte where the application keeps text."""
    with MariaDB() as server:
        schema = (Path(__file__).resolve().parents[1] / "fixtures" / "schema.sql").read_text()
        server.sql(schema + "ALTER TABLE tasks MODIFY name MEDIUMBLOB NOT NULL;"
                   "ALTER TABLE extra_fields_list MODIFY value MEDIUMBLOB NOT NULL;",
                   database=server.database)
        server.sql("SET GLOBAL max_allowed_packet = 67108864;")
        rows = ", ".join(f"(11, {uid}, X'{address.hex()}')"
                         for uid, address in USER_ADDRESSES.items())
        server.sql(f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES {rows};",
                   database=server.database)
        yield server


def received_as(raw):
    """What a chat user reads of bytes the robot escaped: every invalid byte and every
    character outside XML's range as U+FFFD."""
    text = raw.decode("utf-8", "replace")
    return "".join("\ufffd" if (ord(c) < 0x20 and c not in "\t\n\r") or c in "\ufffe\uffff"
                   else c for c in text)


def reminder(minute, name, task_id):
    return (f"Вспомни! {minute} время для важного!\nЗадача '{received_as(name)}' ждет тебя, \n"
            f"Лови ссыль:\n{SITE}/index.php/tasksComments?tasks_id={task_id}&projects_id=7")


def match_arrivals(expected, messages):
    """The expected (to, body) pairs that no message matches, and the messages left over."""
    left = list(messages)
    missing = []
    for to, body in expected:
        found = next((m for m in left if m[0] == to and arrived_as(body, m[1])), None)
        if found is None:
            missing.append((to, body[:80]))
        else:
            left.remove(found)
    return missing, [(to, body[:80]) for to, body in left]


def is_one_of(message, expected):
    to, got = message
    return any(to == want_to and arrived_as(body, got) for want_to, body in expected)


def cycle_lines(robot):
    """The dump line of each cycle so far: the task query's rows and error."""
    return [line for line in robot.program.seen["stdout"].decode(errors="replace").splitlines()
            if line.startswith("allResult")]


def await_cycles(robot, count, bound=ANSWER_BOUND + 60):
    """Waits until the robot has finished `count` cycles ("alerter works" lines)."""
    deadline = time.monotonic() + bound
    while robot.program.seen["stdout"].count(b"alerter works\n") < count:
        assert robot.alive(), robot.program.seen["stdout"][-1000:]
        assert time.monotonic() < deadline, f"cycle {count} not done within {bound}s"
        time.sleep(0.1)


def echo_answered(robot, word):
    robot.message(f"echo {word}")
    robot.inbox.wait_for(robot.inbox.has_message("alice@localhost", f"{word} "), 15.0,
                         f"the answer to echo {word}")


def test_database_faults_and_hostile_rows(robots, hostile_db, tmp_path):
    db = hostile_db
    (tmp_path / "db-password").write_text(db.password + "\n")
    # The minute's tasks must be due while every robot makes its first cycle.
    if datetime.datetime.now(datetime.timezone.utc).second > 35:
        time.sleep(61 - datetime.datetime.now(datetime.timezone.utc).second)
    m0, m1, m2 = minute_text(0), minute_text(1), minute_text(2)
    for task_id, (name, users) in HOSTILE_TASKS.items():
        add_task(db, task_id, name, users, m0)
    add_task(db, 201, b"after the outage", "3", m1)
    add_task(db, 202, b"after the second outage", "3", m2)

    relays = {"down-at-start": DbRelay(db.port, "down"), "between-cycles": DbRelay(db.port, "pass"),
              "cut-then-slow": DbRelay(db.port, "cut"),
              "hung-then-silent": DbRelay(db.port, "hang-once")}

    def start(relay, **extra):
        env = robot_env(TZ="UTC", TALLYBIRD_DB_HOST=relay.host, TALLYBIRD_DB_USER=db.user,
                        TALLYBIRD_DB_PASSWORD_FILE=str(tmp_path / "db-password"),
                        TALLYBIRD_DB_NAME=db.database, TALLYBIRD_SITE_URL=SITE, **extra)
        robot = robots(env=env)
        robot.read_answers()
        return robot

    try:
        at_start = start(relays["down-at-start"])
        between = start(relays["between-cycles"])
        cut = start(relays["cut-then-slow"])
        hung = start(relays["hung-then-silent"], TALLYBIRD_DB_TIMEOUT=str(HUNG_TIMEOUT))
        assert minute_text(0) == m0, "the robots started too late in the minute"

        # A server that stops in the middle of a result: commands go on while the cycle waits.
        deadline = time.monotonic() + ANSWER_BOUND
        while relays["hung-then-silent"].hangs == 0:
            assert time.monotonic() < deadline, "the hung relay never reached its cut"
            time.sleep(0.05)
        echo_answered(hung, "during-hang")

        # Minute 0. Each relay changes its mode as soon as its robot's first cycle is done.
        await_cycles(at_start, 1)
        relays["down-at-start"].set_mode("pass")
        await_cycles(between, 1)
        relays["between-cycles"].set_mode("down")
        await_cycles(cut, 1)
        relays["cut-then-slow"].set_mode("slow")
        await_cycles(hung, 1)
        relays["hung-then-silent"].set_mode("silent")
        assert minute_text(0) == m0, "the first cycles ran into the next minute"

        # Down at start: the cycle reports the dial error, commands are answered.
        assert 'OpError{Op:"dial"' in cycle_lines(at_start)[0], cycle_lines(at_start)
        echo_answered(at_start, "down-at-start")

        # Every hostile row reaches its user escaped, on a stream that goes on; a body too long
        # for one stanza arrives cut, and the megabyte address, which no stanza can carry, is
        # reported instead of sent.
        hostile = sorted(
            (received_as(USER_ADDRESSES[int(uid)]), reminder(m0, name, task_id))
            for task_id, (name, users) in HOSTILE_TASKS.items() for uid in users.split(",")
            if int(uid) != 34)
        inbox = between.inbox
        inbox.wait_for(lambda s: len(inbox.messages()) >= len(hostile), ANSWER_BOUND,
                       "the hostile reminders")
        echo_answered(between, "after-hostile")
        arrived = [m for m in inbox.messages() if m[1] != "after-hostile "]
        assert match_arrivals(hostile, arrived) == ([], [])
        refused = (b"xmpp: message not sent: its address of %d bytes leaves no room in a stanza "
                   b"of 65536 bytes\n" % len(USER_ADDRESSES[34]))
        assert between.program.seen["stdout"].count(refused) == 1

        # Cut in the middle of the megabyte row: the client says so, no partial reminder goes out.
        assert relays["cut-then-slow"].cuts > 0
        assert b"[mysql] " in cut.program.seen["stderr"], cut.program.seen["stderr"][-500:]
        echo_answered(cut, "after-cut")
        arrived = [m for m in cut.inbox.messages() if m[1] != "after-cut "]
        assert all(is_one_of(m, hostile) for m in arrived), arrived

        # Hung in the middle of the megabyte row: the read gives up, no partial reminder goes out.
        assert b"connection timed out" in hung.program.seen["stderr"], hung.program.seen["stderr"]
        arrived = [m for m in hung.inbox.messages() if m[1] != "during-hang "]
        assert all(is_one_of(m, hostile) for m in arrived), arrived

        # Minute 1. Down between cycles: reported, commands answered, then it comes back.
        await_cycles(between, 2)
        assert 'OpError{Op:"dial"' in cycle_lines(between)[1], cycle_lines(between)
        echo_answered(between, "down-between")
        relays["between-cycles"].set_mode("pass")

        # Back after the outage at start.
        due1 = ("alice@localhost", reminder(m1, b"after the outage", 201))
        at_start.inbox.wait_for(at_start.inbox.has_message(*due1), ANSWER_BOUND + 60,
                                "the reminder after the outage at start")

        # Slow answers: commands go on meanwhile, the reminder comes when the rows do.
        while cut.program.seen["stdout"].count(m1.encode()) == 0:
            assert cut.alive()
            time.sleep(0.1)
        if cut.program.seen["stdout"].count(b"alerter works\n") < 2:
            echo_answered(cut, "during-slow-cycle")
        cut.inbox.wait_for(cut.inbox.has_message(*due1), ANSWER_BOUND + 60,
                           "the reminder through the slow database")

        # Minute 1 on a server that takes the connection and never speaks: every attempt gives
        # up, the cycle reports it, and the database is back for minute 2.
        await_cycles(hung, 2, bound=ANSWER_BOUND + 60 + 3 * HUNG_TIMEOUT)
        assert 'Error{"driver: bad connection"}' in cycle_lines(hung)[1], cycle_lines(hung)
        echo_answered(hung, "after-silent")
        relays["hung-then-silent"].set_mode("pass")

        # Minute 2: back after the outage between cycles.
        due2 = ("alice@localhost", reminder(m2, b"after the second outage", 202))
        between.inbox.wait_for(between.inbox.has_message(*due2), ANSWER_BOUND + 60,
                               "the reminder after the outage between cycles")
        assert due1 not in between.inbox.messages(), "its minute-1 cycle found the database down"
        hung.inbox.wait_for(hung.inbox.has_message(*due2), ANSWER_BOUND + 60,
                            "the reminder after the silent database")

        for robot in (at_start, between, cut, hung):
            assert robot.alive()
            assert not sanitizer_report(robot.program)
    finally:
        for relay in relays.values():
            relay.close()


# Garbage from a fixed seed: the same 200 cases every run.
OPTION_NAMES = [b"username", b"password", b"status", b"status-msg", b"notls", b"debug",
                b"session", b"h", b"help"]


def garbage_bytes(rng, low, high):
    return bytes(rng.randrange(1, 256) for _ in range(rng.randint(low, high)))


def garbage_argument(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return garbage_bytes(rng, 0, 24)
    hyphens = b"-" * rng.choice((1, 1, 2, 3))
    name = rng.choice(OPTION_NAMES) if kind < 4 else garbage_bytes(rng, 0, 8)
    if kind in (1, 4):
        return hyphens + name + b"=" + garbage_bytes(rng, 0, 12)
    return hyphens + name


def garbage_command_lines(count=200, seed=0x7A11B1D):
    rng = random.Random(seed)
    cases = []
    while len(cases) < count:
        args = [garbage_argument(rng) for _ in range(rng.randint(1, 6))]
        # -server would point the robot at a garbage host and make it ask a resolver.
        if any(a.lstrip(b"-").startswith(b"server") for a in args):
            continue
        cases.append(args)
    return cases


INI_PIECES = [b"server = 127.0.0.1\n", b"[section]\n", b"[]\n", b"[open\n", b"key\n",
              b"username = bot@localhost\n", b"password = `se#cret`\n", b"notls = yes\n",
              b"a = \"\"\"multi\n", b"line\"\"\"\n", b"b = `unclosed\n", b"c = x \\\n",
              b"d = %(d)s%(d)s\n", b"e = %(missing)s\n", b"\"quoted key\" : v\n", b"; note\n",
              b"# note\n", b"\xef\xbb\xbf", b"\r\n", b"\xc2\xa0f = g\xe3\x80\x80\n", b"= x\n",
              b"`k` = 'v'\n", b"h : 'unbalanced\n"]


def garbage_settings_files(count=200, seed=0x1F11E):
    rng = random.Random(seed)
    cases = []
    for n in range(count):
        kind = n % 3
        if kind == 0:
            text = garbage_bytes(rng, 0, 300)
        elif kind == 1:
            text = b"".join(rng.choice(INI_PIECES) for _ in range(rng.randint(1, 12)))
        else:
            text = bytearray(b"".join(rng.choice(INI_PIECES) for _ in range(rng.randint(1, 8))))
            for _ in range(rng.randint(1, 6)):
                at = rng.randrange(len(text) + 1)
                text[at:at + rng.randint(0, 3)] = garbage_bytes(rng, 0, 4)
            text = bytes(text)
        cases.append(text)
    return cases


@pytest.fixture(scope="module")
def closed_port():
    """A loopback port that is bound but never listens: every connect is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


def run_case(directory, ini, args):
    directory.mkdir()
    os.symlink(BIN, directory / "tallybird")
    (directory / "tallybird.ini").write_bytes(ini)
    proc = subprocess.Popen([str(directory / "tallybird").encode(), *args], cwd=directory,
                            env=robot_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=EXIT_BOUND)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


def check_outcome(case, status, out, err, port):
    """The defined endings: the settings file's error, the usage, or one line at connecting."""
    where = f"case {case!r}: status {status}, stdout {out[:300]!r}, stderr {err[:300]!r}"
    assert status is not None, "still running: " + where
    assert not any(marker in err for marker in SANITIZER_REPORTS), where
    assert status in (1, 2, 3), where
    if status == 1:
        assert out.startswith(b"Fail to read file: ") and err == b"", where
    elif status == 2:
        assert out == b"" and b"usage: " in err, where
    else:
        # Connecting comes first: whatever the account, a closed port is the one line.
        assert out.endswith(b"\n") and out.count(b"\n") == 1, where
        assert out.startswith(f"dial tcp 127.0.0.1:{port}: ".encode()), where


def test_garbage_command_lines_end_in_a_defined_way(tmp_path, closed_port):
    ini = f"server = 127.0.0.1:{closed_port}\n".encode()
    cases = garbage_command_lines()
    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(lambda n: run_case(tmp_path / f"c{n}", ini, cases[n]),
                                 range(len(cases))))
    for args, (status, out, err) in zip(cases, outcomes):
        check_outcome(args, status, out, err, closed_port)


def test_garbage_settings_files_end_in_a_defined_way(tmp_path, closed_port):
    args = [b"-server", f"127.0.0.1:{closed_port}".encode()]
    cases = garbage_settings_files()
    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(lambda n: run_case(tmp_path / f"i{n}", cases[n], args),
                                 range(len(cases))))
    for ini, (status, out, err) in zip(cases, outcomes):
        check_outcome(ini, status, out, err, closed_port)
