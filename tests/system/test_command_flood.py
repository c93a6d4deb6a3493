"""A flood of `wait` commands sent just before a minute with a due reminder keeps the reader
from the server's answer to that minute's round trip for longer than its limit; the link is
busy, not dead: the robot stays up and every reminder arrives once.

Against a private Prosody and MariaDB, the robot run as its unit runs it. Plain build only:
the sanitizers' slowness would change what the flood costs."""

import datetime
import signal
import time

import pytest

from fixtures.chat_user import ChatUser
from fixtures.delivery import Service, Team, await_second, minutes_from, tally, utc_minute
from fixtures.robot import BIN, ROBOT_JID, Launcher, sanitized

pytestmark = pytest.mark.skipif(sanitized(BIN), reason="minutes of wall clock; plain build only")

NAMES = ("alice", "bob")  # reminded, and offline: their reminders wait in the server's store
FLOODERS = ("dave", "erin")
WAITS = 10  # from each flooder: behind five workers and five queued, ten more wait unread
PING = 6  # TALLYBIRD_CHAT_PING: a round trip has 3 s, far less than the flood holds the reader


def _answered(flooder, bound):
    """How many of its waits `flooder` got answered within `bound` seconds."""
    got, deadline = 0, time.monotonic() + bound
    while got < WAITS and (left := deadline - time.monotonic()) > 0:
        message = flooder.next_message(left)
        if message is not None and message[1] == "worker sleep 10s":
            got += 1
    return got


def test_a_flood_of_commands_before_a_due_minute_costs_no_reminder_twice(tmp_path):
    team = Team(NAMES, 5)
    service = Service(Launcher(tmp_path / "runs"), team, tmp_path, state_dir=tmp_path / "state",
                      env={"TALLYBIRD_CHAT_PING": str(PING)})
    flooders = []
    try:
        for name in FLOODERS:
            team.chat.register(name, f"{name}-secret")
            flooder = ChatUser(f"{name}@localhost", f"{name}-secret", team.chat.c2s_port,
                               team.chat.ca_file)
            flooder.connect()
            flooders.append(flooder)
        service.start()
        first = service.await_first(90)
        if datetime.datetime.now(datetime.timezone.utc).second > 50:
            await_second(0)
        await_second(55)
        due = utc_minute(1)
        for _ in range(WAITS):
            for flooder in flooders:
                flooder.send(ROBOT_JID, "wait")
        service.await_done(due, 120)
        # Every wait answered, once the workers got through them: the reader read on.
        for flooder in flooders:
            assert _answered(flooder, 60) == WAITS, service.report()
        last = service.done()
        status = service.stop()
        assert service.statuses == [0], service.report()
        assert status == 0
        output = service.output()
        assert b"did not answer a ping" not in output, service.report()
        window = minutes_from(first, last)
        table, which = tally(team.received(), NAMES, window)
        assert table["lost"] == 0 and table["once"] == table["due"], \
            f"{table} {dict(which)}\n{service.report()}"
        assert due in window
    finally:
        for flooder in flooders:
            flooder.close()
        service.stop(signal.SIGKILL)
        team.close()
