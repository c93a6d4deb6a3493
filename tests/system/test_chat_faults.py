"""The robot against broken and hostile chat peers on the loopback: it stays up or ends in the
one defined way (one line on standard output, status 3), answers every command and ping
exactly once, and keeps its memory bounded.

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
| the server stops reading while echo requests keep coming | the robot stops where its pipeline is full (five queued requests, five workers, five queued answers, one being sent); SIGINT ends it |
| 2,000 echo commands from ten real chat users over a real server | every one answered exactly once |

Memory is the kernel's high-water mark of the process (VmHWM), compared with a bound linear in
what the peer sent: a parser may cost a few hundred bytes per element and a few copies of the
text, never the square of it. Under AddressSanitizer the bound is tripled and takes in its
quarantine of freed memory (256 MiB by default).
"""

import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from fixtures.chat_user import ChatUser
from fixtures.fake_xmpp import message
from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from fixtures.robot import (BIN, ROBOT_JID, ROBOT_PASSWORD, ScriptedRobots, holds_for, sanitizers,
                            until)

# Only a hang is caught by these bounds; nothing here measures speed.
EXIT_BOUND = 20.0
ANSWER_BOUND = 60.0
QUIET = 2.0  # how long "nothing more arrives" is watched for

MiB = 1024 * 1024
ASAN = "asan" in sanitizers(BIN)


def memory_bound(base_kib, sent_bytes, allowance=32 * MiB, per_byte=128):
    """The highest VmHWM (KiB) accepted after a peer sent `sent_bytes`: linear in them."""
    bound = base_kib * 1024 + allowance + per_byte * sent_bytes
    if ASAN:
        bound = 3 * bound + 256 * MiB
    return bound // 1024


@pytest.fixture
def robots(run):
    """robots() starts a robot logged in to a scripted server of its own."""
    started = ScriptedRobots(run)
    yield started
    started.close()


def reset_by_peer(robot):
    """As a killed server: the kernel resets a connection that holds unread bytes."""
    robot.message("echo unread")
    until(lambda: robot.peer.queues().server_unread, EXIT_BOUND,
          "the answer waiting unread on the server's end", robot.program.tails)
    robot.hang_up()


def stop_mid_stanza(robot):
    robot.send(b"<message from='alice@localhost/res' type='chat'><bo")
    until(robot.has_read_everything, EXIT_BOUND, "the robot reading the start of the stanza",
          robot.peer.queues)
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
    ("mid-stanza-then-tcp", stop_mid_stanza, True),
]


@pytest.mark.parametrize("action, closes_tcp", [(a, c) for _, a, c in LOSSES],
                         ids=[name for name, _, _ in LOSSES])
def test_lost_chat_server_ends_with_one_line_and_status_3(robots, action, closes_tcp):
    robot = robots()
    action(robot)
    status = robot.program.wait(EXIT_BOUND)
    lines = robot.ending_lines()
    assert status == 3, robot.program.tails()
    assert len(lines) == 1 and lines[0].strip(), lines
    assert not robot.program.sanitizer_report()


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
        status = robot.program.wait(EXIT_BOUND)
        lines = [line[:200] for line in robot.ending_lines()]
        assert status == 3 and len(lines) == 1, (
            f"status {status} after {len(payload)} hostile bytes; lines {lines[:3]}; "
            f"stderr {robot.program.seen['stderr'][-600:]!r}")
        return
    assert robot.program.alive()
    hwm, bound = robot.program.hwm(), memory_bound(robot.base_kib, len(payload))
    assert hwm < bound, f"VmHWM {hwm} KiB after {len(payload)} bytes; bound {bound} KiB"
    assert not robot.program.sanitizer_report()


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
    assert robot.program.wait(EXIT_BOUND) == 3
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
    assert robot.program.alive()
    hwm, bound = robot.program.hwm(), memory_bound(robot.base_kib, len(pings))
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
    time.sleep(QUIET)  # a negative check, so a bounded watch: a duplicate would come within it
    assert sorted(inbox.messages()) == sorted((who[n % senders], f"{n} ") for n in range(count))
    hwm, bound = robot.program.hwm(), memory_bound(robot.base_kib, len(burst))
    assert hwm < bound, f"VmHWM {hwm} KiB; bound {bound} KiB"


def test_full_queues_stop_the_reading_and_pings_wait_their_turn(robots):
    robot = robots()
    inbox = robot.read_answers()
    # Five waits hold the workers, five fill the command queue, the eleventh holds the reader.
    for n in range(11):
        robot.message(f"wait {n}")
    until(lambda: robot.program.seen["stdout"].count(b"message=  wait") >= 5
          and robot.peer.queues().client_unread == 0, EXIT_BOUND,
          "five waits taken by the workers and the rest read", robot.program.tails)
    ping = b"<iq type='get' id='held' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>"
    robot.send(ping)
    until(lambda: robot.peer.queues().client_unread == len(ping), EXIT_BOUND,
          "the ping in the robot's socket", robot.peer.queues)
    # The workers sleep ten seconds: until the first wakes, nothing takes the ping in. A
    # negative check, so a bounded watch.
    holds_for(lambda: robot.peer.queues().client_unread == len(ping) and inbox.stanzas == [],
              1.0, "the ping waiting unread and unanswered",
              lambda: f"{robot.peer.queues()}, {len(inbox.stanzas)} stanzas")

    def ping_answered(stanzas):
        return any(s.get("id") == "held" for s in stanzas)
    inbox.wait_for(ping_answered, ANSWER_BOUND, "the held ping's result")


# Commands begun (worker lines) that are not yet on the wire when the pipeline is full: the
# batch the sender is writing (what its lane and the answer queue held when it woke: one answer
# at least; of answers this large the lane takes two before it counts as busy, the queue five),
# the lane filled again meanwhile (two), five queued answers, and five workers waiting to queue
# theirs. Behind them five requests wait in the request queue and the reader holds one more.
IN_FLIGHT = range(1 + 5 + 5, 2 + 5 + 2 + 5 + 5 + 1)


def test_a_server_that_stops_reading_stops_the_robot_where_its_pipeline_is_full(robots):
    robot = robots(send_bound=5.0)
    words = "x" * 60000  # answers far larger than a read, so each read completes one request
    request = message(f"echo {words}")
    answer_size = len(f"<message to='alice@localhost' type='chat' id='{'0' * 16}' "
                      f"xml:lang='en'><body>{words} </body></message>")
    assert robot.peer.unconsumed() == b""
    # From here on the server only writes. The robot stops reading at some point, and then the
    # rest of the requests waits in the sockets until our writes time out.
    sent = 0
    try:
        while sent < 400:
            robot.writer.sendall(request)
            sent += 1
    except (TimeoutError, OSError):
        pass

    def workers():
        return robot.program.seen["stdout"].count(b"Worker = ")
    seen = {"count": -1, "since": time.monotonic()}

    def settled():
        if workers() != seen["count"]:
            seen["count"], seen["since"] = workers(), time.monotonic()
        return time.monotonic() - seen["since"] >= 2.0
    until(settled, ANSWER_BOUND, "no command begun for two seconds", robot.program.tails)
    queues = robot.peer.queues()
    answered = (queues.client_unsent + queues.server_unread) // answer_size  # wholly on their way
    assert workers() - answered in IN_FLIGHT, (workers(), queues, answer_size)
    assert workers() < sent, "the robot took in every request"

    robot.program.interrupt()
    assert robot.program.wait(timeout=EXIT_BOUND) == 0
    # Workers the shutdown unblocks may still print as the process ends.
    assert b"\ninterrupt\n" in robot.program.seen["stdout"]


# Ten real chat users over Prosody, all at once, 200 commands each.
USERS = [(f"user{k}@localhost", f"secret-{k}") for k in range(10)]


def test_burst_from_ten_real_users_is_answered_exactly_once(prosody, run):  # noqa: F811
    per_user = 200
    prosody.register(ROBOT_JID.split("@")[0], ROBOT_PASSWORD)
    for jid, password in USERS:
        prosody.register(jid.split("@")[0], password)
    program = run("-server", f"127.0.0.1:{prosody.c2s_port}", "-username", ROBOT_JID,
                  "-password", ROBOT_PASSWORD, "-notls", ca_file=prosody.ca_file)
    users = []
    try:
        program.online(30.0, server=prosody)
        base = program.hwm()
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
            got += user.messages_within(QUIET)  # a negative check: a bounded watch for more
            assert all(sender.startswith(ROBOT_JID) for sender, _ in got), got[:3]
            assert sorted(body for _, body in got) == sorted(
                f"u{k}-{i} " for i in range(per_user)), f"user{k}: {len(got)} answers"
        assert program.alive()
        hwm, bound = program.hwm(), memory_bound(base, 0)
        assert hwm < bound, f"VmHWM {hwm} KiB; bound {bound} KiB"
    finally:
        for user in users:
            user.close()
