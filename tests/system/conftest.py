"""Runs the built program as a user would: its own directory, its own settings file, its
output read line by line as it comes."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))  # for the fixtures package
BIN = Path(os.environ.get("TALLYBIRD_BIN", ROOT / "build" / "tallybird"))
# The same process with the terminal in place of the chat connection.
STANDIN_BIN = Path(os.environ.get("TALLYBIRD_STANDIN_BIN", BIN.parent / "tallybird_standin"))

# Only a hang is caught by these bounds; nothing here measures speed.
TIMEOUT = 10.0

# What the program says after its workers start when no database is configured.
NO_REMINDERS = "reminders are off: TALLYBIRD_DB_HOST is not set\n"


def sanitized(binary):
    """Whether the build carries AddressSanitizer or ThreadSanitizer (their runtimes are shared
    libraries of the program)."""
    needed = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True).stdout
    return "libasan" in needed or "libtsan" in needed


class Program:
    """One run of the program; stdout and stderr are collected by reader threads."""

    def __init__(self, argv, cwd, env=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout_lines = queue.Queue()
        self.stderr_lines = queue.Queue()
        self.seen = {"stdout": b"", "stderr": b""}
        self.pumps = []
        for stream, lines, name in ((self.proc.stdout, self.stdout_lines, "stdout"),
                                    (self.proc.stderr, self.stderr_lines, "stderr")):
            pump = threading.Thread(target=self._pump, args=(stream, lines, name), daemon=True)
            pump.start()
            self.pumps.append(pump)

    def _pump(self, stream, lines, name):
        for line in iter(stream.readline, b""):
            self.seen[name] += line
            lines.put(line.decode("utf-8", "replace"))
        lines.put(None)

    def line(self, stream="stdout", timeout=TIMEOUT):
        """The next whole line (with its line feed), or None at end of stream."""
        lines = self.stdout_lines if stream == "stdout" else self.stderr_lines
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no {stream} line within {timeout}s; output so far: {self.seen!r}")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=TIMEOUT):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"program still running after {timeout}s; output: {self.seen!r}")
        # Everything it wrote is in `seen` once the pipes are drained.
        for pump in self.pumps:
            pump.join(timeout)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def binary():
    """The program under test."""
    return BIN


@pytest.fixture
def standin_binary():
    """The program with a terminal link: requests on stdin, answers on stderr."""
    return STANDIN_BIN


@pytest.fixture
def run(tmp_path):
    """run(ini=TEXT or None, argv0=PATH, cwd=DIR, env=..., binary=PATH) starts the program
    (a copy of `binary` in the test's directory unless argv0 is given); every run is killed at
    the end of the test if it still runs."""
    programs = []

    def start(ini="", argv0=None, cwd=None, env=None, args=(), binary=BIN):
        if ini is not None:
            (tmp_path / "tallybird.ini").write_text(ini)
        if argv0 is None:
            argv0 = str(tmp_path / "tallybird")
            if not os.path.exists(argv0):
                shutil.copy(binary, argv0)
        if env is None:
            # Reminders stay off unless a test sets the database up itself.
            env = {k: v for k, v in os.environ.items() if not k.startswith("TALLYBIRD_DB_")}
        program = Program([argv0, *args], cwd=cwd or tmp_path, env=env)
        programs.append(program)
        return program

    yield start
    for program in programs:
        program.stop()
