"""The Debian package under a real systemd: installed with dpkg in a throw-away container
(fixtures/container.py) next to Prosody and MariaDB run as units of the test's own, the
service starts once the robot is online, answers and reminds, keeps its state through
restarts, is killed and started again by the watchdog and after a lost chat server, stops in
order, and leaves nothing once purged.

The container has a network namespace of its own, so the servers in it use their standard
ports: nothing else listens there. The tests run in order, each from the state the one before
left (a start where one is needed)."""

import datetime
import re
import time
from pathlib import Path

import pytest

from fixtures.certs import Authority
from fixtures.chat_peer import ChatPeer
from fixtures.container import Container
from fixtures.mariadb import SCHEMA, MariaDB, quote
from fixtures.prosody import _config as prosody_config
from fixtures.robot import ROBOT_JID, ROBOT_PASSWORD, ROOT, until
from fixtures.tasks import SITE, reminder_text

VERSION = re.search(r"^project\(tallybird VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(),
                    re.M)[1]
PACKAGE = ROOT / "build" / f"tallybird_{VERSION}_amd64.deb"
HERE = Path("/srv/tallybird-test")  # the test's files inside the container
STATE = Path("/var/lib/private/tallybird/last-reminder-minute")
ALICE, ALICE_PASSWORD, ALICE_ID = "alice@localhost", "alice-secret", 3
# Bounds that only catch a hang; RestartSec=5 is the unit's own.
BOUND = 60.0
WATCHDOG_SEC = 2

PROSODY_UNIT = f"""\
[Service]
ExecStart=/usr/bin/prosody -F --config {HERE}/prosody/prosody.cfg.lua
"""
MARIADB_UNIT = f"""\
[Service]
Type=notify
ExecStartPre=/usr/bin/mariadb-install-db --no-defaults --user=root --datadir={HERE}/mariadb/data \
 --auth-root-authentication-method=socket --skip-test-db --cross-bootstrap \
 --innodb-log-file-size=8M
ExecStart=/usr/sbin/mariadbd --no-defaults --user=root --datadir={HERE}/mariadb/data \
 --socket={HERE}/mariadb/mysqld.sock --bind-address=127.0.0.1 --port=3306 \
 --skip-name-resolve --default-time-zone=+00:00 --character-set-server=utf8mb4 \
 --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=32M \
 --innodb-log-file-size=8M
"""


class ContainerDB(MariaDB):
    """The container's MariaDB, administered over its socket from inside."""

    def __init__(self, box):
        super().__init__()
        self.box = box
        self.port = 3306

    def _client(self):
        return ["nsenter", "-t", str(self.box.leader), "-a", "--", "mariadb", "--no-defaults",
                "-S", f"{HERE}/mariadb/mysqld.sock", "-uroot", "--default-character-set=utf8mb4"]


class Box:
    """The container with the package's file list, the servers and a few questions to ask."""

    def __init__(self, container):
        self.c = container
        self.leader = container.leader
        self.db = ContainerDB(self)

    def sh(self, script, check=True):
        return self.c.run("sh", "-c", script, check=check).stdout

    def existing(self, paths):
        """Those of `paths` that exist in the container (a dangling link too)."""
        return self.c.run("sh", "-c", 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; '
                          'fi; done', "sh", *paths).stdout.split()

    def show(self, *names):
        out = self.c.run("systemctl", "show", "tallybird", *(f"-p{n}" for n in names)).stdout
        return dict(line.split("=", 1) for line in out.splitlines())

    def journal(self, since_cursor=None):
        argv = ["journalctl", "-u", "tallybird", "--no-pager", "-o", "cat"]
        if since_cursor:
            argv.append(f"--after-cursor={since_cursor}")
        return self.c.run(*argv).stdout

    def cursor(self):
        out = self.c.run("journalctl", "-n", "0", "--show-cursor", "--no-pager").stdout
        return out.strip().rsplit("cursor: ", 1)[-1]

    def online(self):
        """The service's main PID once it is active with its online status; None before."""
        state = self.show("ActiveState", "StatusText", "MainPID")
        if state["ActiveState"] == "active" and state["StatusText"] == f"online as {ROBOT_JID}":
            return int(state["MainPID"])
        return None

    def start(self):
        """systemctl start, which returns once the robot said READY=1."""
        self.c.run("systemctl", "start", "tallybird", timeout=BOUND)
        return self.online()

    def alice(self):
        ca = self.c.path(HERE / "pki" / "tallybird-test-CA.pem")
        return ChatPeer(self.c.net_argv(), ALICE, ALICE_PASSWORD, 5222, ca)

    def report(self):
        status = self.c.run("systemctl", "status", "tallybird", "--no-pager", check=False)
        return f"\n--- status\n{status.stdout}\n--- journal\n{self.journal()[-4000:]}"


def prepare(c):
    """Certificates, the servers' units, the robot's settings: files written into the overlay
    from here, then the servers started by the container's systemd."""
    pki = Authority(c.path(HERE / "pki"), name="tallybird test CA")
    cert, key = pki.issue("localhost", dns=("localhost",), ips=("127.0.0.1",))

    def inside(path):
        return HERE / Path(path).relative_to(c.path(HERE))

    prosody = c.path(HERE / "prosody")
    (prosody / "data").mkdir(parents=True)
    (prosody / "certs").mkdir()
    (prosody / "prosody.cfg.lua").write_text(
        prosody_config(HERE / "prosody", 5222, 5223, inside(cert), inside(key), True))
    c.path(HERE / "mariadb").mkdir(mode=0o700)
    units = c.path("/etc/systemd/system")
    (units / "tallybird-test-prosody.service").write_text(PROSODY_UNIT)
    (units / "tallybird-test-mariadb.service").write_text(MARIADB_UNIT)
    c.run("systemctl", "daemon-reload")
    c.run("systemctl", "start", "tallybird-test-mariadb", "tallybird-test-prosody", timeout=BOUND)
    until(lambda: _listening(c, 5222), BOUND, "Prosody listening")
    for user, password in ((ROBOT_JID, ROBOT_PASSWORD), (ALICE, ALICE_PASSWORD)):
        c.run("prosodyctl", "--config", f"{HERE}/prosody/prosody.cfg.lua", "register",
              user.split("@")[0], "localhost", password)
    c.path(HERE / "pkg").mkdir()
    c.path(HERE / "pkg" / PACKAGE.name).write_bytes(PACKAGE.read_bytes())


def _listening(c, port):
    return f":{port} " in c.run("ss", "-Hltn").stdout


def configure(box):
    """What README's first-install steps have the administrator write."""
    db = box.db
    db._create_account()
    db.sql(SCHEMA.read_text(), database=db.database)
    db.sql(f"INSERT INTO users (id, firstname, lastname, email) VALUES "
           f"({ALICE_ID}, 'Alice', 'A', 'a@example.org');"
           f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
           f"(11, {ALICE_ID}, {quote(ALICE)});", database=db.database)
    db.grant_program_columns()
    etc = box.c.path("/etc/tallybird")
    (etc / "tallybird.ini").write_text(f"server = 127.0.0.1:5222\nusername = {ROBOT_JID}\n"
                                       f"password = {ROBOT_PASSWORD}\nnotls = true\n")
    (etc / "environment").write_text(
        f"TZ=UTC\nTALLYBIRD_DB_HOST=127.0.0.1:3306\nTALLYBIRD_DB_USER={db.user}\n"
        f"TALLYBIRD_DB_NAME={db.database}\nTALLYBIRD_SITE_URL={SITE}\n"
        f"SSL_CERT_FILE={HERE}/pki/tallybird-test-CA.pem\n")
    (etc / "db-password").write_text(db.password + "\n")


def minute(offset=0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=offset)
    return moment.strftime("%Y-%m-%d %H:%M")


def await_minute(text, second):
    """Sleeps until `second` seconds into the minute `text` (UTC)."""
    at = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(
        tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=second)
    time.sleep(max(0.0, (at - datetime.datetime.now(datetime.timezone.utc)).total_seconds()))


@pytest.fixture(scope="module")
def box():
    assert PACKAGE.is_file(), f"{PACKAGE} is missing: scripts/package builds it"
    container = Container()
    container.start()  # fails with the reason: every machine of this project can boot one
    try:
        prepare(container)
        yield Box(container)
    finally:
        assert container.stop(), "the container's clean-up did not finish"


def test_installing_starts_nothing_and_sets_modes(box):
    box.c.run("dpkg", "-i", f"{HERE}/pkg/{PACKAGE.name}")
    enabled = box.c.run("systemctl", "is-enabled", "tallybird", check=False).stdout
    assert enabled.strip() == "disabled"
    assert box.show("ActiveState")["ActiveState"] == "inactive"
    modes = box.sh("stat -c '%n %a %U' /etc/tallybird/tallybird.ini /etc/tallybird/environment "
                   "/etc/tallybird/db-password /usr/bin/tallybird "
                   "/lib/systemd/system/tallybird.service").splitlines()
    assert modes == ["/etc/tallybird/tallybird.ini 600 root", "/etc/tallybird/environment 644 root",
                     "/etc/tallybird/db-password 600 root", "/usr/bin/tallybird 755 root",
                     "/lib/systemd/system/tallybird.service 644 root"]
    assert box.c.run("dpkg-query", "-W", "-f=${Conffiles}", "tallybird").stdout.split()[::2] == \
        ["/etc/tallybird/environment", "/etc/tallybird/tallybird.ini"]
    assert box.sh("man -w tallybird").strip() == "/usr/share/man/man1/tallybird.1.gz"
    # Every setting of the placeholder is commented out.
    assert not re.search(r"^\s*[a-z]", box.sh("cat /etc/tallybird/tallybird.ini"), re.M)


def test_start_online_answers_reminds_and_keeps_state(box):
    configure(box)
    box.c.run("systemctl", "enable", "tallybird")
    with box.alice() as alice:
        if datetime.datetime.now(datetime.timezone.utc).second > 40:
            await_minute(minute(1), 0)
        due = minute()
        box.db.sql(f"INSERT INTO tasks (id, projects_id, name, assigned_to) VALUES "
                   f"(41, 7, 'Отчёт', '{ALICE_ID}');"
                   f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
                   f"(10, 41, '{due}');", database=box.db.database)
        pid = box.start()
        assert pid, f"systemctl start returned before the robot was online{box.report()}"
        alice.send(ROBOT_JID, "echo hello")
        got = [alice.next_message(BOUND), alice.next_message(BOUND)]
        bodies = sorted(body for sender, body in got if sender.startswith(ROBOT_JID))
        assert bodies == sorted(["hello ", reminder_text(due, "Отчёт", 41)]), box.report()
    state = until(lambda: box.sh(f"stat -c '%u %a' {STATE} 2>/dev/null; cat {STATE} 2>/dev/null",
                                 check=False), BOUND, "the state file", box.report)
    owner_mode, done = state.split("\n", 1)
    uid = box.sh(f"awk '/^Uid:/ {{print $2}}' /proc/{pid}/status").strip()
    assert owner_mode == f"{uid} 600" and uid != "0", state
    assert done.startswith(due), state
    assert box.sh("readlink /var/lib/tallybird").strip() == "private/tallybird"


def test_restart_and_a_stop_across_a_minute_lose_no_reminder_and_repeat_none(box):
    """A task due in each of three minutes: a restart after the first minute's reminder
    sends it not again; a stop over the whole second minute and a start in the third send
    the second's and the third's, once each."""
    if not box.online():
        box.start()
    with box.alice() as alice:
        first, second, third = minute(1), minute(2), minute(3)
        texts = {first: 51, second: 52, third: 53}
        box.db.sql("".join(f"INSERT INTO tasks (id, projects_id, name, assigned_to) VALUES "
                           f"({n}, 7, 'Дело {n}', '{ALICE_ID}');"
                           f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) "
                           f"VALUES (10, {n}, '{text}');" for text, n in texts.items()),
                   database=box.db.database)
        got = []

        def take(seconds):
            deadline = time.monotonic() + seconds
            while (left := deadline - time.monotonic()) > 0:
                message = alice.next_message(left)
                if message and message[0].startswith(ROBOT_JID):
                    got.append(message[1])

        until(lambda: take(1) or any("'Дело 51'" in body for body in got), 2 * BOUND,
              "the first minute's reminder", lambda: f"{got}{box.report()}")
        box.c.run("systemctl", "restart", "tallybird", timeout=BOUND)
        assert box.online()
        take(3)
        box.c.run("systemctl", "stop", "tallybird", timeout=BOUND)
        assert minute() == first, "the stop came too late to span the second minute"
        await_minute(third, 2)
        assert box.start()
        take(8)
    want = [reminder_text(text, f"Дело {n}", n) for text, n in texts.items()]
    assert sorted(got) == sorted(want), f"{got}{box.report()}"


def test_upgrade_restarts_the_running_service(box):
    before = box.online() or box.start()
    box.c.run("dpkg", "-i", f"{HERE}/pkg/{PACKAGE.name}", timeout=BOUND)
    after = until(box.online, BOUND, "online after the upgrade", box.report)
    assert after != before


def test_watchdog_kills_a_frozen_robot_and_systemd_starts_it_again(box):
    dropin = box.c.path("/etc/systemd/system/tallybird.service.d/watchdog.conf")
    dropin.parent.mkdir(parents=True, exist_ok=True)
    dropin.write_text(f"[Service]\nWatchdogSec={WATCHDOG_SEC}\nLimitCORE=0\n")
    box.c.run("systemctl", "daemon-reload")
    try:
        frozen_and_started_again(box)
    finally:
        dropin.unlink()
        box.c.run("systemctl", "daemon-reload")


def frozen_and_started_again(box):
    box.c.run("systemctl", "restart", "tallybird", timeout=BOUND)
    frozen = box.online()
    assert frozen, box.report()
    assert box.show("WatchdogUSec")["WatchdogUSec"] == f"{WATCHDOG_SEC}s"
    mark = box.cursor()
    # Alive past two intervals: the robot proves itself while it is healthy.
    time.sleep(2 * WATCHDOG_SEC)
    assert box.online() == frozen, box.report()
    box.c.run("kill", "-STOP", str(frozen))
    back = until(lambda: (pid := box.online()) and pid != frozen and pid, BOUND,
                 "a new robot after the watchdog", box.report)
    journal = box.journal(mark)
    assert "Watchdog timeout (limit 2s)!" in journal, journal
    assert "Killing process" in journal and "SIGABRT" in journal, journal
    assert back != frozen


def test_lost_chat_server_ends_with_status_3_and_restarts_until_it_is_back(box):
    if not box.online():
        box.start()
    mark = box.cursor()
    restarts = int(box.show("NRestarts")["NRestarts"])
    box.c.run("systemctl", "stop", "tallybird-test-prosody", timeout=BOUND)
    # Each start meets a refused connection, ends with status 3 and is started again.
    until(lambda: int(box.show("NRestarts")["NRestarts"]) >= restarts + 2, 4 * BOUND,
          "two restarts while the chat server is down", box.report)
    assert not box.online()
    box.c.run("systemctl", "start", "tallybird-test-prosody", timeout=BOUND)
    until(box.online, BOUND, "online once the chat server is back", box.report)
    journal = box.journal(mark)
    assert journal.count("Main process exited, code=exited, status=3/NOTIMPLEMENTED") >= 2, journal
    with box.alice() as alice:
        alice.send(ROBOT_JID, "echo back")
        sender, body = alice.next_message(BOUND) or ("", None)
        assert sender.startswith(ROBOT_JID) and body == "back ", (sender, body)


def test_stop_is_orderly(box):
    if not box.online():
        box.start()
    mark = box.cursor()
    box.c.run("systemctl", "stop", "tallybird", timeout=BOUND)
    state = box.show("ActiveState", "Result", "ExecMainStatus")
    assert state == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}, state
    journal = box.journal(mark)
    assert "interrupt\n" in journal and "Deactivated successfully" in journal, journal


def test_security_exposure_is_at_most_2(box):
    out = box.c.run("systemd-analyze", "security", "tallybird", "--no-pager").stdout
    score = float(re.search(r"Overall exposure level for tallybird\.service: ([0-9.]+)", out)[1])
    print(f"systemd-analyze security tallybird: {score}")
    assert score <= 2.0, out


def test_remove_stops_and_purge_leaves_nothing(box):
    if not box.online():
        box.start()
    # The package's files; of its directories, the two that no other package shares.
    files = box.sh('dpkg -L tallybird | while read -r f; do [ -d "$f" ] || echo "$f"; done').split()
    assert "/usr/bin/tallybird" in files and len(files) >= 10, files
    files += ["/usr/share/doc/tallybird"]
    box.c.run("dpkg", "--remove", "tallybird", timeout=BOUND)
    assert box.show("ActiveState")["ActiveState"] == "inactive"
    assert box.sh("ls /etc/tallybird").split() == ["db-password", "environment", "tallybird.ini"]
    box.c.run("dpkg", "--purge", "tallybird", timeout=BOUND)
    left = box.existing(files + ["/etc/tallybird", "/var/lib/private/tallybird",
                                 "/var/lib/tallybird",
                                 "/etc/systemd/system/multi-user.target.wants/tallybird.service"])
    assert left == [], left
    units = box.c.run("systemctl", "list-unit-files", "tallybird.service", "--no-legend",
                      check=False).stdout
    assert units.strip() == "", units
