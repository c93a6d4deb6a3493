"""Every reminder arrives once where the clock itself is the trouble: a restart in a repeated
hour, a database outage just before the clocks fall back, a spring-forward with no catch-up,
a clock set back (with the watchdog watching and a restart while it waits), and a first minute
never confirmed.

The robot runs under a faked clock (libfaketime, offset from the real one, shared by its
restarts) in Europe/Berlin at the next real change of its clocks, against a private Prosody
and MariaDB. Each case takes minutes of wall clock, so all run at once from the module's
fixture. Plain build only: the sanitizers' runtimes do not mix with the preloaded library."""

import datetime
import signal
import socket
import threading
import time
import zoneinfo

import pytest

from fixtures.delivery import (FakeClock, Service, Team, minutes_from, run_at_once, tally,
                               utc_minute)
from fixtures.fake_xmpp import Inbox
from fixtures.mariadb import SCHEMA, MariaDB
from fixtures.robot import BIN, Launcher, ScriptedRobot, sanitized, until
from fixtures.tasks import add_task, database_settings

pytestmark = pytest.mark.skipif(sanitized(BIN), reason="minutes of wall clock; plain build only")

NAMES = ("alice", "bob")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
UTC = datetime.timezone.utc
CERT_DAYS = 800  # the chat server's certificate must hold at the faked date
FIRST_BOUND = 90.0  # start-up and the first minute done; only catches one that never comes
STEP = 240  # seconds the clock is set back: more than the watchdog's three minutes


def next_change(month):
    """The next change of Berlin's clocks in `month` (3 or 10) at least a day away: the last
    Sunday of the month, 01:00 UTC."""
    now = datetime.datetime.now(UTC)
    for year in (now.year, now.year + 1):
        change = datetime.datetime(year, month, 31, 1, tzinfo=UTC)
        change -= datetime.timedelta(days=(change.weekday() - 6) % 7)
        if change > now + datetime.timedelta(days=1):
            before = (change - datetime.timedelta(minutes=1)).astimezone(BERLIN).utcoffset()
            after = (change + datetime.timedelta(minutes=1)).astimezone(BERLIN).utcoffset()
            assert before != after, f"no change of Berlin's clocks at {change}"
            return change
    raise AssertionError("no change of clocks within two years")


def texts(day, first, last):
    """Minute texts of `day` from `first` to `last` ("HH:MM"), by the calendar."""
    return minutes_from(f"{day} {first}", f"{day} {last}")


def _service(base, clock, due, **kwargs):
    team = Team(NAMES, texts=due, cert_days=CERT_DAYS)
    env = {"TZ": "Europe/Berlin", **clock.env(), **kwargs.pop("env", {})}
    return team, Service(Launcher(base / "runs"), team, base, state_dir=base / "state", env=env,
                         **kwargs)


def _finish(team, service, **outcome):
    outcome.update(last=service.done(), status=service.stop(), statuses=service.statuses,
                   output=service.output(), received=team.received(), report=service.report())
    return outcome


def restarted_in_a_repeated_hour(base):
    """Started at 02:30:40 CEST on the night the clocks fall back, killed at 02:31:30 once
    02:31 is done, started again two minutes later: the kept minute names the first pass."""
    change = next_change(10)
    day = change.astimezone(BERLIN).strftime("%Y-%m-%d")
    clock = FakeClock(base, (change - datetime.timedelta(minutes=29, seconds=20)).astimezone(BERLIN))
    team, service = _service(base, clock, texts(day, "02:28", "02:50"), restart_sec=120)
    try:
        service.start()
        first = service.await_first(FIRST_BOUND)
        service.await_done(f"{day} 02:31", FIRST_BOUND)
        clock.await_second(30)
        service.send_signal(signal.SIGKILL)
        service.await_done(f"{day} 02:34", 120 + FIRST_BOUND)
        return _finish(team, service, first=first)
    finally:
        service.stop(signal.SIGKILL)
        team.close()


def held_back_as_the_clocks_fall_back(base):
    """The database refuses from 02:57:30 CEST until shortly before the clocks fall back:
    02:58 is held back at 02:58 and 02:59 CEST and tried again at the next boundary, 02:00 CET."""
    change = next_change(10)
    day = change.astimezone(BERLIN).strftime("%Y-%m-%d")
    clock = FakeClock(base, (change - datetime.timedelta(minutes=3, seconds=40)).astimezone(BERLIN))
    team, service = _service(base, clock, texts(day, "02:54", "02:59") + texts(day, "03:00", "03:05"))
    try:
        service.start()
        first = service.await_first(FIRST_BOUND)
        service.await_done(f"{day} 02:57", FIRST_BOUND)
        clock.await_second(30)
        team.db.stop()
        until(lambda: clock.minute() == f"{day} 02:59", 90, "02:59 CEST")
        clock.await_second(15)  # 02:59:15 CEST: back before the clocks fall back
        team.db.start()
        service.await_done(f"{day} 02:59", 120)
        fell_back = clock.now()
        return _finish(team, service, first=first, day=day, done_at=fell_back)
    finally:
        service.stop(signal.SIGKILL)
        team.close()


def sprung_forward_without_catch_up(base):
    """TALLYBIRD_CATCH_UP_MINUTES=1 across the night the clocks spring forward: the texts the
    jump skips are examined at the jump all the same."""
    change = next_change(3)
    day = change.astimezone(BERLIN).strftime("%Y-%m-%d")
    clock = FakeClock(base, (change - datetime.timedelta(seconds=40)).astimezone(BERLIN))
    due = texts(day, "01:58", "02:01") + [f"{day} 02:30", f"{day} 02:59"] + \
        texts(day, "03:00", "03:03")
    team, service = _service(base, clock, due, env={"TALLYBIRD_CATCH_UP_MINUTES": "1"})
    try:
        service.start()
        first = service.await_first(FIRST_BOUND)
        service.await_done(f"{day} 03:01", 150)
        return _finish(team, service, first=first, day=day)
    finally:
        service.stop(signal.SIGKILL)
        team.close()


class NotifySocket:
    """The service manager's end of NOTIFY_SOCKET: the time of every WATCHDOG=1."""

    def __init__(self, path):
        self.address = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.address)
        self.sock.settimeout(0.5)
        self.watchdog = []
        self.open = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.open:
            try:
                datagram = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if b"WATCHDOG=1" in datagram.split(b"\n"):
                self.watchdog.append(time.monotonic())

    def close(self):
        self.open = False
        self.reader.join(2)
        self.sock.close()


def set_back_while_watched(base):
    """In UTC, with a watchdog of 10 s: the clock set back four minutes once a minute is done;
    three and a half minutes later the robot is killed and started again, while the clock has
    still not passed the kept minute."""
    # Ahead of the real clock, so that set back it still finds the certificates valid.
    clock = FakeClock(base, datetime.datetime.now(UTC) + datetime.timedelta(minutes=10))
    notify = NotifySocket(base / "notify")
    due = minutes_from(clock.minute(-2), clock.minute(15))
    team = Team(NAMES, texts=due)
    service = Service(Launcher(base / "runs"), team, base, state_dir=base / "state", restart_sec=2,
                      env={**clock.env(), "NOTIFY_SOCKET": notify.address,
                           "WATCHDOG_USEC": "20000000"})
    try:
        service.start()
        first = service.await_first(FIRST_BOUND)
        clock.await_second(20)
        kept = clock.minute()
        service.await_done(kept, 30)
        clock.step(-STEP)
        stepped = time.monotonic()
        time.sleep(210)
        # The old cycle ended 210 s ago, past the bound of three minutes.
        late_watchdog = [t - stepped for t in notify.watchdog if t > stepped + 185]
        service.send_signal(signal.SIGKILL)
        after = (datetime.datetime.strptime(kept, "%Y-%m-%d %H:%M")
                 + datetime.timedelta(minutes=1)).strftime("%Y-%m-%d %H:%M")
        service.await_done(after, 150)
        return _finish(team, service, first=first, kept=kept, late_watchdog=late_watchdog)
    finally:
        service.stop(signal.SIGKILL)
        notify.close()
        team.close()


def first_minute_never_confirmed(base):
    """A first run on an empty state directory whose server never answers the round trip
    after the first minute's reminders; the next run, a minute later, sends them again."""
    db = MariaDB().start()
    try:
        db.sql(SCHEMA.read_text(), database=db.database)
        db.sql("INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
               "(11, 3, 'alice@localhost')", database=db.database)
        db.grant_program_columns()
        runs = Launcher(base / "runs")
        state = base / "state"
        state.mkdir(mode=0o700)
        if datetime.datetime.now(UTC).second > 40:
            time.sleep(61 - datetime.datetime.now(UTC).second)
        due = utc_minute()
        add_task(db, 42, "Отчёт", "3", due)
        env = {**database_settings(db, base), "TALLYBIRD_STATE_DIRECTORY": str(state),
               "TALLYBIRD_CHAT_PING": "2"}

        def reminded(inbox):
            return [body for _, body in inbox.messages() if due in (body or "")]

        silent = ScriptedRobot(runs, env=env)
        try:
            inbox = Inbox(silent.peer)  # reads, and answers no round trip
            until(lambda: reminded(inbox), FIRST_BOUND, f"the reminder of {due}",
                  silent.program.tails)
            status = silent.program.wait(30)
            kept = (state / "last-reminder-minute").read_text()[:16]
        finally:
            silent.close()
        until(lambda: utc_minute() > due, 61, "the next minute")
        answering = ScriptedRobot(runs, env=env)
        try:
            inbox = answering.read_answers()
            again = until(lambda: reminded(inbox), FIRST_BOUND, f"the reminder of {due} again",
                          answering.program.tails)
        finally:
            answering.close()
        return dict(due=due, status=status, kept=kept, again=again)
    finally:
        db.remove()


CASES = (restarted_in_a_repeated_hour, held_back_as_the_clocks_fall_back,
         sprung_forward_without_catch_up, set_back_while_watched, first_minute_never_confirmed)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case, started at once: {name: a future of its outcome}."""
    yield from run_at_once(CASES, tmp_path_factory)


def _once_each(outcome, window):
    table, which = tally(outcome["received"], NAMES, window)
    assert table["lost"] == 0 and table["once"] == table["due"], \
        f"{table} {dict(which)}\n{outcome['report']}"


def test_a_restart_in_a_repeated_hour_goes_on_where_it_stopped(outcomes):
    outcome = outcomes["restarted_in_a_repeated_hour"].result()
    assert outcome["statuses"] == [-signal.SIGKILL, 0], outcome["report"]
    assert b"reminder state:" not in outcome["output"], outcome["report"]
    _once_each(outcome, minutes_from(outcome["first"], outcome["last"]))


def test_a_minute_held_back_as_the_clocks_fall_back_is_tried_at_the_next_boundary(outcomes):
    outcome = outcomes["held_back_as_the_clocks_fall_back"].result()
    day = outcome["day"]
    assert outcome["status"] == 0, outcome["report"]
    held = f"reminders for {day} 02:58 held back: the task query failed; trying again\n"
    assert held.encode() in outcome["output"], outcome["report"]
    assert b"reminders skipped" not in outcome["output"], outcome["report"]
    # Done in the first minutes after the clocks fell back, not an hour later.
    assert outcome["done_at"].strftime("%H") == "02" and outcome["done_at"].minute < 3, \
        outcome["report"]
    _once_each(outcome, minutes_from(outcome["first"], f"{day} 02:59"))


def test_texts_a_spring_forward_skips_are_examined_with_no_catch_up(outcomes):
    outcome = outcomes["sprung_forward_without_catch_up"].result()
    day = outcome["day"]
    assert outcome["status"] == 0, outcome["report"]
    assert b"reminders skipped" not in outcome["output"], outcome["report"]
    skipped = [f"{day} 02:00", f"{day} 02:01", f"{day} 02:30", f"{day} 02:59"]
    window = minutes_from(outcome["first"], f"{day} 01:59") + skipped + \
        minutes_from(f"{day} 03:00", outcome["last"])
    _once_each(outcome, window)


def test_a_clock_set_back_keeps_the_watchdog_fed_and_a_restart_sends_nothing_twice(outcomes):
    outcome = outcomes["set_back_while_watched"].result()
    assert outcome["statuses"] == [-signal.SIGKILL, 0], outcome["report"]
    # Healthy while it waits: WATCHDOG=1 every 10 s past three minutes without a minute.
    assert len(outcome["late_watchdog"]) >= 2, (outcome["late_watchdog"], outcome["report"])
    kept = outcome["kept"]
    line = f"names {kept}, in the future; resuming after it once the clock passes it"
    assert line.encode() in outcome["output"], outcome["report"]
    _once_each(outcome, minutes_from(outcome["first"], outcome["last"]))


def test_a_first_minute_never_confirmed_is_sent_again_by_the_next_run(outcomes):
    outcome = outcomes["first_minute_never_confirmed"].result()
    assert outcome["status"] == 3, outcome
    before = (datetime.datetime.strptime(outcome["due"], "%Y-%m-%d %H:%M")
              - datetime.timedelta(minutes=1)).strftime("%Y-%m-%d %H:%M")
    assert outcome["kept"] == before, outcome
    assert len(outcome["again"]) == 1, outcome
