"""The robot against a database that fails it, each story with a robot and a relay of its own
in front of a real MariaDB server: commands are answered whatever the database does, no partial
reminder ever goes out, and the reminders come once the database is back. The rows themselves
are hostile: every reminder is escaped and well-formed, and the stream goes on.

| situation | outcome |
|---|---|
| database down at start | the cycle reports OpError; commands answered; reminders once it is back |
| database down between cycles | the cycle reports OpError and holds its minute back; commands answered; that minute's reminders and the next arrive once it is back, once each, in order |
| database connection cut in the middle of a result | a "[mysql] " line; no partial reminder; reminders next minute |
| database answering slowly | commands answered meanwhile; the reminder arrives late but arrives |
| database stops answering in the middle of a result | the read gives up after TALLYBIRD_DB_TIMEOUT ("connection timed out"); commands answered meanwhile; no partial reminder |
| database takes the connection and never says a word | every attempt gives up after the timeout; the cycle reports it; reminders once it is back |
| markup, quotes, line breaks, invalid UTF-8, 1 MiB in task names and addresses | every reminder escaped and well-formed; the stream goes on |

The reminders wait for minute boundaries, so all the robots start at once, in one minute, and
each story runs in a thread of its own from then on; each case is the outcome of one story.
"""

import socket
import threading
import time
from concurrent.futures import Future, TimeoutError as StillRunning

import pytest

from fixtures.fake_xmpp import arrived_as
from fixtures.mariadb import SCHEMA, MariaDB, free_port
from fixtures.process import shut_down
from fixtures.robot import Launcher, ScriptedRobots, until
from fixtures.tasks import (add_task, database_settings, minute_text, reminder_text,
                            settle_in_minute)

# Only a hang is caught by these bounds; nothing here measures speed.
ANSWER_BOUND = 60.0
ECHO_BOUND = 15.0
MINUTE_BOUND = ANSWER_BOUND + 60  # a minute boundary and a cycle
STORY_BOUND = 600.0

MiB = 1024 * 1024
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
# Tasks of alice's due at minutes 1 and 2.
LATER_TASKS = {201: b"after the outage", 202: b"after the second outage"}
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
        shut_down(source, sink)
        source.close()
        sink.close()

    def close(self):
        self.set_mode("down")


@pytest.fixture(scope="module")
def hostile_db():
    """The application's tables with byte columns for names and values: the only way to store
    invalid UTF-8 and a megabyte where the application keeps text."""
    with MariaDB() as server:
        server.sql(SCHEMA.read_text() + "ALTER TABLE tasks MODIFY name MEDIUMBLOB NOT NULL;"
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
    return reminder_text(minute, received_as(name), task_id)


def alice_reminder(minute, task_id):
    """(to, body) of alice's reminder of one of LATER_TASKS."""
    return ("alice@localhost", reminder(minute, LATER_TASKS[task_id], task_id))


def await_reminder(robot, minute, task_id, what):
    robot.inbox.wait_for(robot.inbox.has_message(*alice_reminder(minute, task_id)),
                         MINUTE_BOUND, what)


def hostile_reminders(minute):
    """(to, body) of every reminder of the hostile tasks due at `minute` that a stanza can
    carry: the megabyte address can't be."""
    return sorted(
        (received_as(USER_ADDRESSES[int(uid)]), reminder(minute, name, task_id))
        for task_id, (name, users) in HOSTILE_TASKS.items() for uid in users.split(",")
        if int(uid) != 34)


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


def await_cycles(robot, count, bound=MINUTE_BOUND):
    """Waits until the robot has finished `count` cycles ("alerter works" lines)."""
    until(lambda: not robot.program.alive()
          or robot.program.seen["stdout"].count(b"alerter works\n") >= count,
          bound, f"cycle {count} done")
    assert robot.program.alive(), robot.program.seen["stdout"][-1000:]


def echo_answered(robot, word):
    robot.message(f"echo {word}")
    robot.inbox.wait_for(robot.inbox.has_message("alice@localhost", f"{word} "), ECHO_BOUND,
                         f"the answer to echo {word}")


def first_cycle_done(robot, minutes):
    await_cycles(robot, 1)
    assert minute_text(0) == minutes[0], "the first cycle ran into the next minute"


def ends_well(robot, minutes):
    """The story's end, once minute 2 has come: the robot up, no sanitizer report."""
    until(lambda: minute_text(0) >= minutes[2], MINUTE_BOUND, "minute 2")
    assert robot.program.alive()
    assert not robot.program.sanitizer_report()


# The stories. Each gets its robot, its relay and the texts of minutes 0, 1 and 2; each relay
# changes its mode as soon as its robot's cycle is done.

def down_at_start(robot, relay, minutes):
    _, m1, _ = minutes
    first_cycle_done(robot, minutes)
    relay.set_mode("pass")
    # The cycle reports the dial error, commands are answered.
    assert 'OpError{Op:"dial"' in cycle_lines(robot)[0], cycle_lines(robot)
    echo_answered(robot, "down-at-start")
    await_reminder(robot, m1, 201, "the reminder after the outage at start")
    ends_well(robot, minutes)


def hostile_rows_then_down_between_cycles(robot, relay, minutes):
    m0, m1, m2 = minutes
    first_cycle_done(robot, minutes)
    relay.set_mode("down")
    # Every hostile row reaches its user escaped, on a stream that goes on; a body too long
    # for one stanza arrives cut, and the megabyte address, which no stanza can carry, is
    # reported instead of sent.
    hostile = hostile_reminders(m0)
    inbox = robot.inbox
    inbox.wait_for(lambda s: len(inbox.messages()) >= len(hostile), ANSWER_BOUND,
                   "the hostile reminders")
    echo_answered(robot, "after-hostile")
    arrived = [m for m in inbox.messages() if m[1] != "after-hostile "]
    assert match_arrivals(hostile, arrived) == ([], [])
    refused = (b"xmpp: message not sent: its address of %d bytes leaves no room in a stanza "
               b"of 65536 bytes\n" % len(USER_ADDRESSES[34]))
    assert robot.program.seen["stdout"].count(refused) == 1

    # Minute 1: down between cycles, reported, commands answered; then it comes back.
    await_cycles(robot, 2)
    assert 'OpError{Op:"dial"' in cycle_lines(robot)[1], cycle_lines(robot)
    echo_answered(robot, "down-between")
    relay.set_mode("pass")

    # Minute 1 was held back, not lost: it comes once the database is back, once, before
    # minute 2's.
    held = f"reminders for {m1} held back: the task query failed; trying again\n".encode()
    assert held in robot.program.seen["stdout"], robot.program.tails()
    await_reminder(robot, m2, 202, "the reminder after the outage between cycles")
    arrived = inbox.messages()
    late, due = alice_reminder(m1, 201), alice_reminder(m2, 202)
    assert arrived.count(late) == 1 and arrived.index(late) < arrived.index(due), arrived[-3:]
    ends_well(robot, minutes)


def cut_then_slow(robot, relay, minutes):
    m0, m1, _ = minutes
    first_cycle_done(robot, minutes)
    relay.set_mode("slow")
    # Cut in the middle of the megabyte row: the client says so, no partial reminder goes out.
    assert relay.cuts > 0
    assert b"[mysql] " in robot.program.seen["stderr"], robot.program.seen["stderr"][-500:]
    echo_answered(robot, "after-cut")
    arrived = [m for m in robot.inbox.messages() if m[1] != "after-cut "]
    assert all(is_one_of(m, hostile_reminders(m0)) for m in arrived), arrived

    # Slow answers: commands go on meanwhile, the reminder comes when the rows do.
    until(lambda: not robot.program.alive() or m1.encode() in robot.program.seen["stdout"],
          MINUTE_BOUND, "the minute-1 cycle")
    assert robot.program.alive()
    if robot.program.seen["stdout"].count(b"alerter works\n") < 2:
        echo_answered(robot, "during-slow-cycle")
    await_reminder(robot, m1, 201, "the reminder through the slow database")
    ends_well(robot, minutes)


def hung_then_silent(robot, relay, minutes):
    m0, _, m2 = minutes
    # A server that stops in the middle of a result: commands go on while the cycle waits.
    until(lambda: relay.hangs, ANSWER_BOUND, "the hung relay reaching its cut")
    echo_answered(robot, "during-hang")
    first_cycle_done(robot, minutes)
    relay.set_mode("silent")
    # The read gives up, no partial reminder goes out.
    assert b"connection timed out" in robot.program.seen["stderr"], robot.program.seen["stderr"]
    arrived = [m for m in robot.inbox.messages() if m[1] != "during-hang "]
    assert all(is_one_of(m, hostile_reminders(m0)) for m in arrived), arrived

    # Minute 1 on a server that takes the connection and never speaks: every attempt gives
    # up, the cycle reports it, and the database is back for minute 2.
    await_cycles(robot, 2, bound=MINUTE_BOUND + 3 * HUNG_TIMEOUT)
    assert 'Error{"driver: bad connection"}' in cycle_lines(robot)[1], cycle_lines(robot)
    echo_answered(robot, "after-silent")
    relay.set_mode("pass")
    await_reminder(robot, m2, 202, "the reminder after the silent database")
    ends_well(robot, minutes)


# story, the relay's first mode, the robot's own settings
STORIES = [
    (down_at_start, "down", {}),
    (hostile_rows_then_down_between_cycles, "pass", {}),
    (cut_then_slow, "cut", {}),
    (hung_then_silent, "hang-once", {"TALLYBIRD_DB_TIMEOUT": str(HUNG_TIMEOUT)}),
]


def in_background(function, *args):
    """function(*args) in a daemon thread: the Future holds its result or its exception."""
    future = Future()

    def run():
        try:
            future.set_result(function(*args))
        except BaseException as error:  # pytest.fail raises an outcome, not an Exception
            future.set_exception(error)
    threading.Thread(target=run, daemon=True).start()
    return future


@pytest.fixture(scope="module")
def stories(hostile_db, tmp_path_factory):
    """Every story's robot started in one minute, then each story run at once in a thread of
    its own: story function -> (its robot, the Future of its outcome)."""
    db = hostile_db
    directory = tmp_path_factory.mktemp("database-faults")
    launcher = Launcher(directory, show_output=False)  # each case shows its robot's
    robots = ScriptedRobots(launcher)
    relays = []
    # The minute's tasks must be due while every robot makes its first cycle.
    settle_in_minute(latest=35)
    minutes = [minute_text(0), minute_text(1), minute_text(2)]
    for task_id, (name, users) in HOSTILE_TASKS.items():
        add_task(db, task_id, name, users, minutes[0])
    for (task_id, name), minute in zip(LATER_TASKS.items(), minutes[1:]):
        add_task(db, task_id, name, "3", minute)
    try:
        started = []
        for story, mode, settings in STORIES:
            relays.append(DbRelay(db.port, mode))
            env = database_settings(db, directory, host=relays[-1].host) | settings
            robot = robots(env=env)
            robot.read_answers()
            started.append((story, robot, relays[-1]))
        assert minute_text(0) == minutes[0], "the robots started too late in the minute"
        yield {story: (robot, in_background(story, robot, relay, minutes))
               for story, robot, relay in started}
    finally:
        for relay in relays:
            relay.close()
        robots.close()
        launcher.close()


@pytest.mark.parametrize("story", [story for story, _, _ in STORIES],
                         ids=["down-at-start", "hostile-rows-then-down-between-cycles",
                              "cut-then-slow", "hung-then-silent"])
def test_database_fault(stories, story):
    robot, outcome = stories[story]
    try:
        outcome.result(timeout=STORY_BOUND)
    except StillRunning:
        pytest.fail(f"the story still runs after {STORY_BOUND}s")
    finally:
        print("robot output:", robot.program.tails())  # shown when the test fails
