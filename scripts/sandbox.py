#!/usr/bin/python3
"""The robot at work against a private sandbox: a Prosody chat server and a MariaDB
project-management database of their own, in one temp dir on loopback ports. By default a
console chat as you@localhost; with --check, one echo and one reminder are checked and the
exit status says whether both came back as expected. Everything started is stopped at the end."""

import argparse
import contextlib
import ctypes
import datetime
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # the fixtures package

from fixtures.chat_user import ChatUser  # noqa: E402
from fixtures.mariadb import PROGRAM_COLUMNS, SCHEMA, MariaDB, quote  # noqa: E402
from fixtures.prosody import Prosody  # noqa: E402

BIN = ROOT / "build" / "tallybird"
ROBOT = "tallybird@localhost"
YOU = "you@localhost"
USER_ID = 3
PROJECT_ID = 1  # a project the sample schema already has
SITE = "http://pm.localhost"
ONLINE_LINE = "worker started 4"

# Bounds that only catch a hang.
ONLINE_BOUND = 20.0
ANSWER_BOUND = 20.0  # also covers `wait`, which answers after ten seconds
CYCLE_BOUND = 20.0  # after the reminder's minute starts, until it has arrived
STOP_BOUND = 10.0
QUIET = 3.0  # how long --check watches for a duplicate after the reminder
MARGIN = 10.0  # a reminder minute closer than this is skipped for the one after
LOG_TAIL = 40

PROMPT = "you> "


class Stopped(Exception):
    """SIGTERM or SIGHUP: leave the way Ctrl-C does, through the cleanup."""


def _on_signal(signum, _frame):
    raise Stopped(signal.Signals(signum).name)


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec: should this program be killed outright, the
    # servers are still told to stop.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class _Detached(subprocess.Popen):
    """A child in a session of its own, so the terminal's Ctrl-C reaches this program only and
    the servers are stopped in order by it rather than all at once by the terminal."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("start_new_session", True)
        kwargs.setdefault("preexec_fn", _die_with_parent)
        super().__init__(*args, **kwargs)


@contextlib.contextmanager
def detached_children():
    """The fixtures start their servers with subprocess.Popen; detach those too. Only used
    before any thread of ours runs, where preexec_fn is safe."""
    original = subprocess.Popen
    subprocess.Popen = _Detached
    try:
        yield
    finally:
        subprocess.Popen = original


def say(text=""):
    print(text, flush=True)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def next_minute():
    """The next minute the robot (TZ=UTC) will examine, with at least MARGIN seconds to go."""
    now = utc_now()
    start = now.replace(second=0, microsecond=0)
    left = 60 - now.second - now.microsecond / 1e6
    return start + datetime.timedelta(minutes=1 if left >= MARGIN else 2)


def reminder_text(minute, name, task_id):
    return (f"Вспомни! {minute} время для важного!\nЗадача '{name}' ждет тебя, \nЛови ссыль:\n"
            f"{SITE}/index.php/tasksComments?tasks_id={task_id}&projects_id={PROJECT_ID}")


class Robot:
    """The program, copied beside its settings file in `directory` and started there; its
    stdout and stderr go to robot.log (and to the terminal with --verbose)."""

    def __init__(self, directory, env, verbose, on_exit):
        self.dir = directory
        self.env = env
        self.verbose = verbose
        self.on_exit = on_exit
        self.log_path = directory.parent / "robot.log"
        self.online = threading.Event()
        self.proc = None
        self.status = None
        self.interrupted = False  # whether stop() found it running and sent SIGINT

    def start(self):
        self.log = open(self.log_path, "w", encoding="utf-8", errors="replace")
        # The thread-free moment for preexec_fn: the pump starts after the process does.
        self.proc = subprocess.Popen(
            [str(self.dir / "tallybird")], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_die_with_parent)
        self.pid = self.proc.pid
        self.pump = threading.Thread(target=self._pump, name="robot output", daemon=True)
        self.pump.start()

    def _pump(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            self.log.write(line)
            self.log.flush()
            if self.verbose:
                say("  robot| " + line.rstrip("\n"))
            if line.rstrip("\n") == ONLINE_LINE:
                self.online.set()
        self.status = self.proc.wait()
        self.online.set()  # wakes a start-up wait; `running` tells the two apart
        self.on_exit(self.status)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def await_online(self):
        if not self.online.wait(ONLINE_BOUND):
            raise RuntimeError(f"the robot is not online within {ONLINE_BOUND:.0f} s\n"
                               + self.tail())
        if not self.running:
            raise RuntimeError(f"the robot ended with status {self.proc.wait()} before it was "
                               f"online\n" + self.tail())

    def tail(self, last=LOG_TAIL):
        if not self.log_path.exists():
            return "(no robot log)"
        lines = self.log_path.read_text(errors="replace").splitlines()[-last:]
        return f"--- {self.log_path} (last {len(lines)} lines)\n" + "\n".join(lines)

    def stop(self):
        """SIGINT is the robot's orderly stop (a second's pause, `interrupt`, status 0)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.interrupted = True
            os.kill(self.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=STOP_BOUND)
            except subprocess.TimeoutExpired:
                say(f"the robot ignored SIGINT for {STOP_BOUND:.0f} s; killing it")
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        self.pump.join(STOP_BOUND)
        self.log.close()
        return self.proc.returncode


class Sandbox:
    def __init__(self, verbose):
        self.verbose = verbose
        self.dir = None
        self.prosody = None
        self.db = None
        self.robot = None
        self.you = None
        self.robot_gone = threading.Event()
        self.robot_log = ""
        self.stopping = False
        self.ready = False
        self.in_console = False
        self.next_task = 100

    # --- start-up -------------------------------------------------------------------------

    def start(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tallybird-try-"))
        # The fixtures make their own dirs with mkdtemp: inside this one, so one rm clears all.
        tempfile.tempdir = str(self.dir)
        say(f"sandbox directory {self.dir}")
        with detached_children():
            self._start_prosody()
            self._start_mariadb()
        self._start_robot()
        say(f"connecting as {YOU} ...")
        self.you = ChatUser(YOU, self.you_password, self.prosody.c2s_port, self.prosody.ca_file)
        self.you.connect()
        self.ready = True

    def _start_prosody(self):
        say("starting Prosody ...")
        self.prosody = Prosody()
        self.prosody.start()
        self.robot_password = secrets.token_urlsafe(18)
        self.you_password = secrets.token_urlsafe(18)
        self.prosody.register("tallybird", self.robot_password)
        self.prosody.register("you", self.you_password)
        say(f"  Prosody   PID {self.prosody.pid}; STARTTLS on 127.0.0.1:{self.prosody.c2s_port},"
            f" direct TLS on 127.0.0.1:{self.prosody.tls_port}; domain localhost")
        say(f"            accounts {ROBOT}, {YOU} (password {self.you_password})")
        say(f"            CA {self.prosody.ca_file}; log {self.prosody.dir / 'prosody.log'}")

    def _start_mariadb(self):
        say("starting MariaDB ...")
        self.db = MariaDB()
        self.db.start()
        db = self.db
        db.sql(SCHEMA.read_text(), database=db.database)
        db.sql(f"INSERT INTO users (id, firstname, lastname, email) VALUES "
               f"({USER_ID}, 'You', 'Sandbox', 'you@example.org');"
               f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
               f"(11, {USER_ID}, {quote(YOU)});", database=db.database)
        db.grant_program_columns()
        columns = "; ".join(f"{table} ({', '.join(names)})"
                            for table, names in PROGRAM_COLUMNS.items())
        say(f"  MariaDB   PID {db.pid}; 127.0.0.1:{db.port}, database {db.database}, user "
            f"{db.user} (SELECT on {columns})")
        say(f"            administrator: {db.client_command()}; log {db.error_log}")

    def _start_robot(self):
        say("starting the robot ...")
        directory = self.dir / "robot"
        directory.mkdir()
        shutil.copy(BIN, directory / "tallybird")
        # STARTTLS on the c2s port: notls only means no TLS before the first byte.
        (directory / "tallybird.ini").write_text(
            f"server = 127.0.0.1:{self.prosody.c2s_port}\nusername = {ROBOT}\n"
            f"password = {self.robot_password}\nnotls = true\n")
        password_file = directory / "db-password"
        password_file.touch(mode=0o600)
        password_file.write_text(self.db.password + "\n")
        env = {key: value for key, value in os.environ.items()
               if not key.lower().endswith("_proxy") and not key.startswith("TALLYBIRD_")}
        settings = {
            "TZ": "UTC",
            "SSL_CERT_FILE": str(self.prosody.ca_file),
            "TALLYBIRD_DB_HOST": self.db.host,
            "TALLYBIRD_DB_USER": self.db.user,
            "TALLYBIRD_DB_PASSWORD_FILE": str(password_file),
            "TALLYBIRD_DB_NAME": self.db.database,
            "TALLYBIRD_SITE_URL": SITE,
        }
        env.update(settings)
        self.robot = Robot(directory, env, self.verbose, self._robot_ended)
        self.robot.start()
        say(f"  robot     PID {self.robot.pid}; {directory / 'tallybird'} with "
            f"{directory / 'tallybird.ini'}")
        say(f"            log {self.robot.log_path} (its stdout and stderr)")
        if self.verbose:
            for key, value in settings.items():
                say(f"            {key}={value}")
        self.robot.await_online()
        say(f"  robot     online as {ROBOT}")

    def _robot_ended(self, status):
        if self.stopping or not self.ready:
            return  # an end during start-up is reported by the start-up itself
        self.robot_gone.set()
        self.show(f"(the robot ended by itself with status {status})\n" + self.robot.tail(10))
        if self.in_console:
            # The console is blocked reading a line; a real SIGINT (not just the flag) to
            # the main thread cuts the read short, the way Ctrl-C does.
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def add_reminder(self):
        """A task for you at the next minute; returns its minute text and reminder body."""
        task_id = self.next_task
        self.next_task += 1
        name = f"Познакомиться с tallybird #{task_id}"
        minute = next_minute().strftime("%Y-%m-%d %H:%M")
        self.db.sql(f"INSERT INTO tasks (id, projects_id, name, assigned_to, created_by) VALUES "
                    f"({task_id}, {PROJECT_ID}, {quote(name)}, '{USER_ID}', 1);"
                    f"INSERT INTO extra_fields_list (extra_fields_id, bind_id, value) VALUES "
                    f"(10, {task_id}, {quote(minute)});", database=self.db.database)
        return minute, reminder_text(minute, name, task_id)

    def seconds_until(self, minute):
        due = datetime.datetime.strptime(minute, "%Y-%m-%d %H:%M").replace(
            tzinfo=datetime.timezone.utc)
        return (due - utc_now()).total_seconds()

    # --- output ---------------------------------------------------------------------------

    print_lock = threading.Lock()
    at_prompt = False

    def show(self, text):
        """A line for the console; at a terminal the half-typed input is redrawn below it."""
        with self.print_lock:
            if self.at_prompt:
                import readline
                sys.stdout.write("\r\x1b[K" + text + "\n" + PROMPT + readline.get_line_buffer())
                sys.stdout.flush()
            else:
                say(text)

    @staticmethod
    def message_text(msg):
        sender = "tallybird" if msg["from"].bare == ROBOT else str(msg["from"])
        lines = msg["body"].rstrip("\n").split("\n")
        return f"{sender}: " + "\n".join([lines[0]] + ["    " + line for line in lines[1:]])

    # --- shutdown -------------------------------------------------------------------------

    def stop(self):
        """Everything started, in reverse order; each step runs even when one before fails."""
        self.stopping = True
        status = None
        steps = [("chat client", lambda: self.you and self.you.close()),
                 ("robot", lambda: self.robot and self.robot.stop()),
                 ("Prosody", lambda: self.prosody and self.prosody.stop()),
                 ("MariaDB", lambda: self.db and self.db.remove())]
        for name, step in steps:
            try:
                result = step()
                if name == "robot":
                    status = result
                    # Its last words, kept for a failure report after the directory is gone.
                    self.robot_log = self.robot.tail() if self.robot else ""
            except Exception as error:  # the next step must still run
                say(f"stopping {name} failed: {error}")
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            tempfile.tempdir = None
        say(f"stopped; robot status {status}; removed {self.dir}")
        return status


# --- the two modes --------------------------------------------------------------------------

HELP = """\
Each line you type goes to tallybird as a chat message: echo a b, uname -a, wait.
/remind  schedule another reminder for you at the next minute
/quit    (or Ctrl-D, Ctrl-C) stop everything and remove the sandbox"""


def console(box):
    """A chat as you@localhost. From a pipe, each line waits for its answer before the next
    is sent, so a script of commands shows every answer before /quit ends it."""
    tty = sys.stdin.isatty() and sys.stdout.isatty()
    if tty:
        import readline  # noqa: F401  (line editing and history for input())
    answered = threading.Condition()
    counts = {"sent": 0, "answers": 0}
    reminders = set()
    stop = threading.Event()

    def receive():
        while not stop.is_set():
            msg = box.you.next_stanza(0.2)
            if msg is None or not msg["body"]:
                continue
            box.show(box.message_text(msg))
            with answered:
                if msg["body"] in reminders:
                    reminders.discard(msg["body"])
                else:
                    counts["answers"] += 1
                answered.notify_all()

    def remind():
        minute, body = box.add_reminder()
        reminders.add(body)
        box.show(f"(a reminder for {YOU} is due at {minute} UTC, in about "
                 f"{max(0, box.seconds_until(minute)):.0f} s)")

    say(HELP)
    remind()
    box.in_console = True
    receiver = threading.Thread(target=receive, name="console receiver", daemon=True)
    receiver.start()
    try:
        while True:
            try:
                if tty:
                    box.at_prompt = True
                    line = input(PROMPT)
                else:
                    line = sys.stdin.readline()
                    if not line:
                        raise EOFError
                    line = line.rstrip("\n")
            finally:
                box.at_prompt = False
            if line.strip() == "/quit":
                break
            if line.strip() == "/remind":
                remind()
                continue
            if line.startswith("/"):
                box.show(HELP)
                continue
            if not line:
                continue  # the robot answers nothing to an empty message
            if not tty:
                box.show(f"you: {line}")
            with answered:
                counts["sent"] += 1
            box.you.send(ROBOT, line)
            if not tty:
                with answered:
                    if not answered.wait_for(lambda: counts["answers"] >= counts["sent"],
                                             ANSWER_BOUND):
                        box.show(f"(no answer within {ANSWER_BOUND:.0f} s)")
    except EOFError:
        if tty:
            say()
    except KeyboardInterrupt:
        if not box.robot_gone.is_set():
            say()
    finally:
        stop.set()
        receiver.join(2)
    return 1 if box.robot_gone.is_set() else 0


def check(box):
    """One echo and one reminder, each with its exact text; 0 when both came, once."""
    failures = []
    minute, reminder = box.add_reminder()
    reminder_deadline = time.monotonic() + box.seconds_until(minute) + CYCLE_BOUND
    say(f"check: a reminder for {YOU} is due at {minute} UTC "
        f"(in {box.seconds_until(minute):.0f} s)")
    sent = time.monotonic()
    box.you.send(ROBOT, "echo hello")
    say(f"check: sent 'echo hello' to {ROBOT}")
    echo_deadline = sent + ANSWER_BOUND
    expected = {"hello ": "echo answer", reminder: "reminder"}
    seen = {}
    quiet_until = None
    while True:
        now = time.monotonic()
        pending = [(deadline, what) for deadline, what in
                   ((echo_deadline, "echo answer"), (reminder_deadline, "reminder"))
                   if what not in seen.values()]
        late = [what for deadline, what in pending if now > deadline]
        if late:
            failures += [f"no {what} within its bound" for what in late]
            break
        if not pending:
            quiet_until = quiet_until or now + QUIET
            if now > quiet_until:
                break
        bound = min([deadline for deadline, _ in pending] + ([quiet_until] if quiet_until else []))
        msg = box.you.next_stanza(max(0.05, min(1.0, bound - now)))
        if msg is None:
            if box.robot_gone.is_set():
                failures.append("the robot ended")
                break
            continue
        if not msg["body"]:
            continue  # a chat state or the like
        after = time.monotonic() - sent
        body = msg["body"]
        what = expected.get(body) if msg["from"].bare == ROBOT else None
        if what is None or body in seen:
            failures.append(f"unexpected message from {msg['from']}: {body!r}")
            say(f"check: UNEXPECTED after {after:.1f} s from {msg['from']}: {body!r}")
            continue
        seen[body] = what
        say(f"check: {what} after {after:.1f} s, as expected: {body!r}")
    for body, what in expected.items():
        if body not in seen:
            say(f"check: expected {what}: {body!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(
        description="Run tallybird against a private Prosody and MariaDB sandbox.")
    parser.add_argument("--check", action="store_true",
                        help="send 'echo hello', await its answer and a reminder; "
                             "exit 0 only when both came with the expected texts")
    parser.add_argument("--verbose", action="store_true",
                        help="also show the robot's output lines as they come")
    args = parser.parse_args()
    if not BIN.exists():
        say(f"{BIN} is missing: build it first (scripts/try does)")
        return 1

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _on_signal)
    box = Sandbox(args.verbose)
    status = 1
    failures = []
    try:
        box.start()
        if args.check:
            failures = check(box)
        else:
            status = console(box)
    except (KeyboardInterrupt, Stopped) as reason:
        say(f"interrupted ({reason or 'Ctrl-C'}), stopping")
        failures.append("interrupted")
    except Exception as error:
        say(f"error: {error}")
        failures.append("start-up failed")
    finally:
        # Cleanup must not be cut short by another Ctrl-C or SIGTERM.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        robot_status = box.stop()
    if box.robot is not None and box.robot.interrupted and robot_status != 0:
        # SIGINT is the orderly stop and ends it with 0.
        say(f"the robot ended with status {robot_status} after SIGINT, not 0")
        failures.append("no orderly stop")
    if args.check:
        if failures:
            say("check FAILED: " + "; ".join(failures))
            say(box.robot_log)
            return 1
        say("check passed: the echo answer and the reminder arrived with the expected texts")
        return 0
    return 1 if failures else status


if __name__ == "__main__":
    sys.exit(main())
