"""Unknown commands get at most ten answers a minute from each sender, with one line when the
rest go unanswered, so that a peer robot which answers our answers cannot keep an exchange
going; known commands from that sender are answered all the same."""

import time

import pytest

from fixtures.fake_xmpp import message
from fixtures.robot import ScriptedRobots, holds_for, until

# Only a hang is caught by these bounds; nothing here measures speed.
ANSWER_BOUND = 60.0
QUIET = 2.0  # how long "nothing more arrives" is watched for

UNKNOWN = "неизвестная комманда"
LIMIT = 10


@pytest.fixture
def robots(run):
    """robots() starts a robot logged in to a scripted server of its own."""
    started = ScriptedRobots(run)
    yield started
    started.close()


def unknown_answers(inbox, to="alice@localhost"):
    return sum(1 for got_to, body in inbox.messages() if got_to == to and body == UNKNOWN)


def refusal_lines(robot):
    return [line for line in robot.program.seen["stdout"].decode().splitlines(keepends=True)
            if line.startswith("unknown commands from")]


def worker_lines(robot):
    return robot.program.seen["stdout"].count(b"Worker = ")


def test_fifty_unknown_commands_get_ten_answers_and_one_line(robots):
    robot = robots()
    inbox = robot.read_answers()
    robot.send(b"".join(message(f"nonsense {n}", sender=f"alice@localhost/r{n % 2}")
                        for n in range(50)))
    robot.message("echo still", sender="Alice@Localhost/r0")
    inbox.wait_for(inbox.has_message("Alice@Localhost", "still "), ANSWER_BOUND,
                   "the answer to echo past the limit")
    until(lambda: worker_lines(robot) == 51, ANSWER_BOUND, "a worker line for every request",
          robot.program.tails)
    # A negative check, so a bounded watch: an eleventh answer would come within it.
    holds_for(lambda: unknown_answers(inbox) <= LIMIT, QUIET, "at most ten unknown answers",
              lambda: f"{unknown_answers(inbox)} answers")
    assert unknown_answers(inbox) == LIMIT
    assert refusal_lines(robot) == [
        "unknown commands from alice@localhost: no answer for the rest of the minute\n"]

    robot.message("nonsense", sender="bob@localhost/x")
    inbox.wait_for(lambda _: unknown_answers(inbox, "bob@localhost") == 1, ANSWER_BOUND,
                   "another sender's answer")


def test_a_peer_robot_that_answers_every_answer_is_answered_ten_times(robots):
    robot = robots()
    inbox = robot.read_answers()
    robot.message("hello")
    # Play the other robot: each of our answers comes back as a command, until they stop.
    returned, quiet_since = 0, time.monotonic()
    deadline = quiet_since + ANSWER_BOUND
    while time.monotonic() - quiet_since < QUIET:
        answers = unknown_answers(inbox)
        assert answers <= LIMIT, f"{answers} answers to a peer robot"
        assert time.monotonic() < deadline, f"still answering after {ANSWER_BOUND}s"
        if answers > returned:
            robot.send(message(UNKNOWN) * (answers - returned))
            returned, quiet_since = answers, time.monotonic()
        time.sleep(0.02)
    assert returned == LIMIT
    assert refusal_lines(robot) == [
        "unknown commands from alice@localhost: no answer for the rest of the minute\n"]
    assert robot.program.alive()
