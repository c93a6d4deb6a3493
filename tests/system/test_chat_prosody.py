"""The robot logs in to a real Prosody server, over STARTTLS and over TLS from the first byte,
answers a real chat client's commands at its bare address, and ends when the server dies."""

import os
import time

import pytest

from fixtures.chat_user import ChatUser
from fixtures.prosody import Prosody, prosody  # noqa: F401  (module-scoped server)
from fixtures.robot import ROBOT_JID, ROBOT_PASSWORD, Launcher, answer

ALICE, ALICE_PASSWORD = "alice@localhost", "alice-secret"

# Bounds that only catch a hang; nothing here measures speed.
ONLINE_BOUND = 20.0
ANSWER_BOUND = 15.0
QUIET = 2.0  # how long "no further answer" is watched for


def register(server):
    server.register(ROBOT_JID.split("@")[0], ROBOT_PASSWORD)
    server.register("alice", ALICE_PASSWORD)


def robot_args(server, transport):
    if transport == "direct-tls":
        return ["-server", f"127.0.0.1:{server.tls_port}",
                "-username", ROBOT_JID, "-password", ROBOT_PASSWORD]
    return ["-server", f"127.0.0.1:{server.c2s_port}",
            "-username", ROBOT_JID, "-password", ROBOT_PASSWORD, "-notls"]


@pytest.fixture(scope="module")
def server(prosody):
    register(prosody)
    return prosody


@pytest.fixture(scope="module")
def robots(server, tmp_path_factory):
    """robots(transport) is the module's robot for that transport. Only one runs at a time:
    Prosody hands a message for the bare address to every session of the account."""
    launcher = Launcher(tmp_path_factory.mktemp("robots"))
    started = {}

    def robot(transport):
        for other in [t for t in started if t != transport]:
            started.pop(other).stop()
        if transport not in started:
            started[transport] = launcher(*robot_args(server, transport), ca_file=server.ca_file)
            started[transport].online(ONLINE_BOUND, server=server)
        return started[transport]

    yield robot
    launcher.close()


@pytest.fixture
def alice(server):
    with ChatUser(ALICE, ALICE_PASSWORD, server.c2s_port, server.ca_file) as user:
        yield user


@pytest.mark.parametrize("transport", ["direct-tls", "starttls"])
def test_echo_is_answered_to_the_bare_address(robots, alice, server, transport):
    robot = robots(transport)
    alice.send(ROBOT_JID, "echo a b")
    msg = answer(alice, robot, server, ANSWER_BOUND)
    assert msg["body"] == "a b "
    assert msg["type"] == "chat"
    # Prosody keeps the address the robot wrote: a bare one, though alice asked from a resource.
    assert str(msg["to"]) == ALICE, msg


def test_markup_in_an_answer_reaches_the_user_intact(robots, alice, server):
    # Unescaped, these would break the robot's stream and Prosody would close it.
    robot = robots("starttls")
    alice.send(ROBOT_JID, "echo <b>&amp; 'x' \"y\"\tz")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == "<b>&amp; 'x' \"y\"\tz "
    alice.send(ROBOT_JID, "echo still")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == "still "


def test_unknown_command_is_answered_in_russian(robots, alice, server):
    robot = robots("starttls")
    alice.send(ROBOT_JID, "Echo a")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == "неизвестная комманда"


def test_uname_answers_the_kernel_name_with_its_line_feed(robots, alice, server):
    robot = robots("starttls")
    alice.send(ROBOT_JID, "uname -s")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == os.uname().sysname + "\n"


def test_an_answer_beyond_the_servers_stanza_limit_is_cut_and_the_link_stays(robots, alice,
                                                                             server):
    # 60,000 line feeds escape to 300 KB, past Prosody's 256 KiB limit for a client's stanza.
    robot = robots("starttls")
    alice.send(ROBOT_JID, "echo " + "\n" * 60000)
    body = answer(alice, robot, server, ANSWER_BOUND)["body"]
    assert body.endswith("…") and body[:-1] == "\n" * (len(body) - 1), body[-20:]
    assert 10000 < len(body) < 60000
    alice.send(ROBOT_JID, "echo still")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == "still "


def test_chat_state_notification_gets_no_answer(robots, alice, server):
    robot = robots("starttls")
    alice.send_chatstate(ROBOT_JID)
    alice.send(ROBOT_JID, "echo after")
    assert answer(alice, robot, server, ANSWER_BOUND)["body"] == "after "
    # A worker answering the notification could be slower than the echo's: a negative check,
    # so a bounded watch.
    assert alice.messages_within(QUIET) == []


def test_sixth_wait_is_answered_after_a_worker_frees(robots, alice, server):
    robot = robots("starttls")
    sent = time.monotonic()
    for n in range(6):
        alice.send(ROBOT_JID, f"wait {n}")
    arrivals = []
    for _ in range(6):
        assert answer(alice, robot, server, bound=45.0)["body"] == "worker sleep 10s"
        arrivals.append(time.monotonic() - sent)
    # Five ran at once: each slept its ten seconds, and the fifth came before any worker could
    # have slept twice. The sixth waited for a free worker, then slept ten seconds of its own.
    assert all(t >= 10.0 for t in arrivals[:5]), arrivals
    assert arrivals[4] < 20.0, arrivals
    assert arrivals[5] >= 20.0 and arrivals[5] - arrivals[0] >= 9.0, arrivals


def test_killed_server_ends_the_robot_with_status_3(run):
    with Prosody() as server:
        register(server)
        robot = run(*robot_args(server, "starttls"), ca_file=server.ca_file)
        robot.online(ONLINE_BOUND, server=server)
        with ChatUser(ALICE, ALICE_PASSWORD, server.c2s_port, server.ca_file) as user:
            user.send(ROBOT_JID, "echo up")
            assert answer(user, robot, server, ANSWER_BOUND)["body"] == "up "
            while "echo up" not in robot.line():
                pass
            before = len(robot.seen["stdout"])
            server.kill()
            status = robot.wait(timeout=30.0)
        robot.rest(timeout=5.0)
        after = robot.seen["stdout"][before:]
        assert status == 3, robot.seen
        # The broken connection is reported once, on one line of its own.
        assert after.count(b"\n") == 1 and after.endswith(b"\n") and after.strip(), robot.seen
