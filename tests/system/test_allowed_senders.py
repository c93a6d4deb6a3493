"""With TALLYBIRD_COMMANDS_FROM set, the robot takes commands only from the accounts and domains
it names: on a real Prosody server with two domains, a listed user is answered, and an unlisted
user of the same domain and one of the other domain get nothing, no worker runs for them, and a
line names the first refused sender (one such line a minute). Over a scripted server: a flood
from strangers reaches no worker, and a bad value stops the robot with status 2 before it
connects."""

import socket

import pytest

from fixtures.chat_user import ChatUser
from fixtures.fake_xmpp import FakeXmppServer, message
from fixtures.prosody import Prosody
from fixtures.robot import ROBOT_JID, ROBOT_PASSWORD, ScriptedRobots, answer, holds_for, until

OTHER = "elsewhere.localhost"  # a second host of the same server: its name ends as ours does
PASSWORDS = {"alice@localhost": "alice-secret", "bob@localhost": "bob-secret",
             f"mallory@{OTHER}": "mallory-secret"}

# Bounds that only catch a hang; nothing here measures speed.
ONLINE_BOUND = 20.0
ANSWER_BOUND = 15.0
QUIET = 2.0  # how long "no answer" is watched for


def refused(sender):
    return f"commands from {sender} refused: not in TALLYBIRD_COMMANDS_FROM\n"


def lines(program, start):
    return [line for line in program.seen["stdout"].decode().splitlines(keepends=True)
            if line.startswith(start)]


def worked(program, last):
    """The bodies the workers took, once the one of `last` shows (output arrives behind the
    answers)."""
    until(lambda: f"message=  {last}\n" in program.seen["stdout"].decode(), ANSWER_BOUND,
          f"the worker line of {last!r}", program.tails)
    return [line.split("message=  ", 1)[1].rstrip("\n") for line in lines(program, "Worker = ")]


@pytest.fixture(scope="module")
def server():
    with Prosody(other_domains=(OTHER,)) as prosody:
        prosody.register(ROBOT_JID.split("@")[0], ROBOT_PASSWORD)
        for jid, password in PASSWORDS.items():
            local, domain = jid.split("@")
            prosody.register(local, password, domain)
        yield prosody


@pytest.fixture
def users(server):
    """users[jid] for each account of PASSWORDS, logged in."""
    opened = {}
    try:
        for jid, password in PASSWORDS.items():
            opened[jid] = ChatUser(jid, password, server.c2s_port, server.ca_file).connect()
        yield opened
    finally:
        for user in opened.values():
            user.close()


def robot_on(run, server, allowed):
    # -debug copies what the server hands over to standard error: proof that a refused
    # message reached the robot.
    robot = run("-server", f"127.0.0.1:{server.c2s_port}", "-username", ROBOT_JID,
                "-password", ROBOT_PASSWORD, "-notls", "-debug",
                ca_file=server.ca_file, env={"TALLYBIRD_COMMANDS_FROM": allowed})
    robot.online(ONLINE_BOUND, server=server)
    return robot


def arrived(robot, body):
    return f"<body>{body}</body>".encode() in robot.seen["stderr"]


def test_a_listed_user_is_answered_and_the_others_get_nothing(run, server, users):
    robot = robot_on(run, server, "Alice@LocalHost")
    alice, bob, mallory = (users[jid] for jid in PASSWORDS)
    bob.send(ROBOT_JID, "echo from bob")
    until(lambda: lines(robot, "commands from"), ANSWER_BOUND, "the refusal line",
          robot.tails)
    mallory.send(ROBOT_JID, "uname -a")
    mallory.send(ROBOT_JID, "wait")
    until(lambda: arrived(robot, "wait"), ANSWER_BOUND, "mallory's messages at the robot",
          robot.tails)
    alice.send(ROBOT_JID, "echo from alice")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == "from alice "
    # Negative checks, so a bounded watch: an answer would come within it.
    holds_for(lambda: bob.inbox.empty() and mallory.inbox.empty(), QUIET,
              "no answer to the unlisted", robot.tails)
    assert worked(robot, "echo from alice") == ["echo from alice"]
    # Mallory was refused within the minute of bob's line: counted for the next, not named.
    assert lines(robot, "commands from") == [refused("bob@localhost")]


def test_a_domain_entry_takes_its_own_domain_only(run, server, users):
    robot = robot_on(run, server, "@LOCALHOST")
    bob, mallory = users["bob@localhost"], users[f"mallory@{OTHER}"]
    mallory.send(ROBOT_JID, "echo from mallory")
    until(lambda: lines(robot, "commands from"), ANSWER_BOUND, "the refusal line",
          robot.tails)
    bob.send(ROBOT_JID, "echo from bob")
    assert answer(bob, robot, server, ANSWER_BOUND)["body"] == "from bob "
    holds_for(lambda: mallory.inbox.empty(), QUIET, "no answer to the other domain",
              robot.tails)
    assert worked(robot, "echo from bob") == ["echo from bob"]
    assert lines(robot, "commands from") == [refused(f"mallory@{OTHER}")]


@pytest.fixture
def scripted(run):
    started = ScriptedRobots(run)
    yield started
    started.close()


def test_a_flood_from_strangers_reaches_no_worker(scripted):
    robot = scripted(env={"TALLYBIRD_COMMANDS_FROM": "alice@localhost, @friends.localhost"})
    inbox = robot.read_answers()
    # Five waits would hold every worker for ten seconds, if they reached one.
    robot.send(b"".join(message("wait", sender=f"s{n}@flood.localhost/r") for n in range(500)))
    robot.message("echo listed", sender="alice@localhost/r")
    robot.message("echo friend", sender="carol@friends.localhost/r")
    inbox.wait_for(inbox.has_message("carol@friends.localhost", "friend "), ANSWER_BOUND,
                   "the answer to the listed domain")
    assert ("alice@localhost", "listed ") in inbox.messages()
    assert worked(robot.program, "echo friend") == ["echo listed", "echo friend"]
    assert lines(robot.program, "commands from") == [refused("s0@flood.localhost")]
    assert len(inbox.messages()) == 2


def test_an_empty_value_takes_commands_from_anyone(scripted):
    robot = scripted(env={"TALLYBIRD_COMMANDS_FROM": ""})
    inbox = robot.read_answers()
    robot.message("echo anyone", sender="stranger@far.localhost/r")
    inbox.wait_for(inbox.has_message("stranger@far.localhost", "anyone "), ANSWER_BOUND,
                   "the answer to a stranger")
    assert lines(robot.program, "commands from") == []


WANT = "(want local@domain or @domain, separated by commas or spaces)"


@pytest.mark.parametrize("value, line", [
    ("alice", f'"alice" is no address {WANT}'),
    ("alice@localhost bob", f'"bob" is no address {WANT}'),
    ("alice@localhost/phone", f'"alice@localhost/phone" is no address {WANT}'),
    ("localhost", f'"localhost" is no address {WANT}'),
    (" , ", f"names no address {WANT}"),
])
def test_a_bad_value_stops_the_robot_before_it_connects(run, value, line):
    with FakeXmppServer() as server:
        program = run("-server", server.address, "-notls",
                      env={"TALLYBIRD_COMMANDS_FROM": value})
        assert program.wait() == 2
        assert program.seen["stderr"].decode() == f"TALLYBIRD_COMMANDS_FROM: {line}\n"
        assert program.seen["stdout"] == b""
        server.sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            server.sock.accept()  # nobody knocked
