"""Every reminder arrives once through a robot killed and restarted, a database outage and a
chat server outage; without a state directory a restart starts at the current minute.

Each case takes minutes of wall clock, so the four run at once, each with its own chat
server, database and team, started by the module's fixture; each test then waits for its own
case. They run in the plain build only: under a sanitizer they would measure its slowness."""

import signal
import time

import pytest

from fixtures.delivery import (RESTART_SEC, Service, Team, await_second, minutes_from,
                               run_at_once, tally, utc_minute)
from fixtures.robot import BIN, Launcher, sanitized, until

pytestmark = pytest.mark.skipif(sanitized(BIN), reason="minutes of wall clock; plain build only")

NAMES = ("alice", "bob")
FIRST_BOUND = 90.0  # start-up and the first minute done; only catches one that never comes
CATCH_UP_BOUND = 90.0  # a restart or a recovery, and the minutes that it catches up


def _mid_minute(service):
    """Waits for second 30 of a minute whose reminders are done: nothing is then in flight."""
    await_second(30)
    service.await_done(utc_minute(), 25)


def _through(base, fault, restart_sec=RESTART_SEC):
    """The robot, with a state directory, until a minute is done; in the middle of the next
    minute `fault(team, service)` strikes and returns what the test needs to know of it,
    including "until", the minute the robot must get done afterwards (else the current one).
    Then the robot's stop, and what each user received."""
    team = Team(NAMES, 10)
    service = Service(Launcher(base / "runs"), team, base, state_dir=base / "state",
                      restart_sec=restart_sec)
    try:
        service.start()
        first = service.await_first(FIRST_BOUND)
        _mid_minute(service)
        outcome = fault(team, service)
        service.await_done(outcome.pop("until", None) or utc_minute(), 120 + CATCH_UP_BOUND)
        outcome.update(first=first, last=service.done(), status=service.stop(),
                       statuses=service.statuses, output=service.output(),
                       received=team.received(), report=service.report())
        return outcome
    finally:
        service.stop(signal.SIGKILL)
        team.close()


def killed_and_restarted(base):
    """SIGKILL in the middle of a minute, the next run two minutes later (as a RestartSec of
    two minutes would have it), with the same state directory."""
    def kill(team, service):
        service.send_signal(signal.SIGKILL)
        return dict(killed_in=utc_minute(), until=utc_minute(2))
    return _through(base, kill, restart_sec=120)


def database_down(base):
    """MariaDB stopped for three minutes, then back."""
    def outage(team, service):
        down_from = utc_minute(1)
        team.db.stop()
        time.sleep(180)
        team.db.start()
        return dict(down_from=down_from)
    return _through(base, outage)


def chat_server_down(base):
    """Prosody stopped for two minutes: the robot ends with status 3 and is started again
    every RestartSec until the server is back."""
    def outage(team, service):
        team.chat.halt()
        time.sleep(120)
        team.chat.resume()
        return {}
    return _through(base, outage)


def restarted_without_state(base):
    """No state directory: a stop in one minute and a start two minutes later leave the
    minutes between unexamined, as the robot has no record of them."""
    team = Team(NAMES, 10)
    service = Service(Launcher(base / "runs"), team, base)

    def reminded(minute):
        return f"Вспомни! {minute}".encode() in service.output()

    try:
        service.start()
        await_second(30)
        stopped_in = utc_minute()
        until(lambda: reminded(stopped_in), FIRST_BOUND, f"the reminders of {stopped_in}",
              service.report)
        time.sleep(2)  # they are written out right after the line; the server has no tell-tale
        service.stop()
        time.sleep(120)
        started_in = utc_minute()
        service.start()
        until(lambda: reminded(started_in), CATCH_UP_BOUND, f"the reminders of {started_in}",
              service.report)
        status = service.stop()
        return dict(team=team, stopped_in=stopped_in, started_in=started_in, status=status,
                    statuses=service.statuses, received=team.received(), report=service.report())
    finally:
        service.stop(signal.SIGKILL)
        team.close()


CASES = (killed_and_restarted, database_down, chat_server_down, restarted_without_state)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case, started at once: {name: a future of its outcome}."""
    yield from run_at_once(CASES, tmp_path_factory)


def _once_each(outcome):
    table, which = tally(outcome["received"], NAMES,
                         minutes_from(outcome["first"], outcome["last"]))
    assert table["lost"] == 0 and table["once"] == table["due"], \
        f"{table} {dict(which)}\n{outcome['report']}"


def test_a_killed_robot_sends_what_it_missed_once_it_is_back(outcomes):
    outcome = outcomes["killed_and_restarted"].result()
    assert outcome["statuses"] == [-signal.SIGKILL, 0], outcome["report"]
    # The two minutes it was down lie in the window that must have arrived once each.
    assert len(minutes_from(outcome["killed_in"], outcome["last"])) >= 3, outcome["report"]
    _once_each(outcome)


def test_a_database_outage_delays_its_reminders_which_then_arrive_once_in_order(outcomes):
    outcome = outcomes["database_down"].result()
    assert outcome["status"] == 0, outcome["report"]
    held = f"reminders for {outcome['down_from']} held back: the task query failed; trying again\n"
    assert held.encode() in outcome["output"], outcome["report"]
    _once_each(outcome)
    for name, minutes in outcome["received"].items():
        assert minutes == sorted(minutes), f"{name} got them out of order: {minutes}"


def test_a_chat_server_outage_ends_each_run_with_status_3_and_loses_nothing(outcomes):
    outcome = outcomes["chat_server_down"].result()
    # The run the outage ended, then starts that found no server, then the stop.
    statuses = outcome["statuses"]
    assert len(statuses) >= 3 and set(statuses[:-1]) == {3} and statuses[-1] == 0, \
        outcome["report"]
    _once_each(outcome)


def test_without_a_state_directory_a_restart_starts_at_the_current_minute(outcomes):
    outcome = outcomes["restarted_without_state"].result()
    assert outcome["statuses"] == [0, 0], outcome["report"]
    stopped_in, started_in = outcome["stopped_in"], outcome["started_in"]
    between = minutes_from(stopped_in, started_in)[1:-1]
    assert len(between) >= 1, outcome
    for name in NAMES:
        got = outcome["received"][name]
        assert got.count(stopped_in) == 1 and got.count(started_in) == 1, (name, got)
        assert not set(between) & set(got), (name, got, outcome["report"])
