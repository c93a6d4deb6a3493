"""Garbage in the robot's command line or settings file never crashes it: every run ends in
one of the defined ways, with no signal and no sanitizer report.

| situation | outcome |
|---|---|
| 200 garbage command lines | status 2 with the usage, or 3 with one line; no signal, no sanitizer report |
| 200 garbage settings files | status 1 with "Fail to read file: ", 2 or 3; no signal, no sanitizer report |
"""

import random
import socket
from concurrent.futures import ThreadPoolExecutor

import pytest

from fixtures.robot import SANITIZER_REPORTS, Launcher

EXIT_BOUND = 20.0  # only catches a run that never ends

# Garbage from a fixed seed: the same 200 cases every run.
OPTION_NAMES = [b"username", b"password", b"status", b"status-msg", b"notls", b"debug",
                b"session", b"h", b"help"]


def garbage_bytes(rng, low, high):
    return bytes(rng.randrange(1, 256) for _ in range(rng.randint(low, high)))


def garbage_argument(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return garbage_bytes(rng, 0, 24)
    hyphens = b"-" * rng.choice((1, 1, 2, 3))
    name = rng.choice(OPTION_NAMES) if kind < 4 else garbage_bytes(rng, 0, 8)
    if kind in (1, 4):
        return hyphens + name + b"=" + garbage_bytes(rng, 0, 12)
    return hyphens + name


def garbage_command_lines(count=200, seed=0x7A11B1D):
    rng = random.Random(seed)
    cases = []
    while len(cases) < count:
        args = [garbage_argument(rng) for _ in range(rng.randint(1, 6))]
        # -server would point the robot at a garbage host and make it ask a resolver.
        if any(a.lstrip(b"-").startswith(b"server") for a in args):
            continue
        cases.append(args)
    return cases


INI_PIECES = [b"server = 127.0.0.1\n", b"[section]\n", b"[]\n", b"[open\n", b"key\n",
              b"username = bot@localhost\n", b"password = `se#cret`\n", b"notls = yes\n",
              b"a = \"\"\"multi\n", b"line\"\"\"\n", b"b = `unclosed\n", b"c = x \\\n",
              b"d = %(d)s%(d)s\n", b"e = %(missing)s\n", b"\"quoted key\" : v\n", b"; note\n",
              b"# note\n", b"\xef\xbb\xbf", b"\r\n", b"\xc2\xa0f = g\xe3\x80\x80\n", b"= x\n",
              b"`k` = 'v'\n", b"h : 'unbalanced\n"]


def garbage_settings_files(count=200, seed=0x1F11E):
    rng = random.Random(seed)
    cases = []
    for n in range(count):
        kind = n % 3
        if kind == 0:
            text = garbage_bytes(rng, 0, 300)
        elif kind == 1:
            text = b"".join(rng.choice(INI_PIECES) for _ in range(rng.randint(1, 12)))
        else:
            text = bytearray(b"".join(rng.choice(INI_PIECES) for _ in range(rng.randint(1, 8))))
            for _ in range(rng.randint(1, 6)):
                at = rng.randrange(len(text) + 1)
                text[at:at + rng.randint(0, 3)] = garbage_bytes(rng, 0, 4)
            text = bytes(text)
        cases.append(text)
    return cases


@pytest.fixture(scope="module")
def closed_port():
    """A loopback port that is bound but never listens: every connect is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.fixture
def cases(tmp_path):
    """Starts the runs of the cases; a case's failure message carries its own output, so the
    hundreds of runs are not printed again."""
    launcher = Launcher(tmp_path, show_output=False)
    yield launcher
    launcher.close()


def run_case(cases, ini, args):
    """(status, stdout, stderr) of one run, beside a link to the binary; status None when it
    was still running after EXIT_BOUND and was killed."""
    program = cases(*args, ini=ini, link=True)
    status = program.finish(EXIT_BOUND)
    return status, program.seen["stdout"], program.seen["stderr"]


def check_outcome(case, status, out, err, port):
    """The defined endings: the settings file's error, the usage, or one line at connecting."""
    where = f"case {case!r}: status {status}, stdout {out[:300]!r}, stderr {err[:300]!r}"
    assert status is not None, "still running: " + where
    assert not any(marker in err for marker in SANITIZER_REPORTS), where
    assert status in (1, 2, 3), where
    if status == 1:
        assert out.startswith(b"Fail to read file: ") and err == b"", where
    elif status == 2:
        assert out == b"" and b"usage: " in err, where
    else:
        # Connecting comes first: whatever the account, a closed port is the one line.
        assert out.endswith(b"\n") and out.count(b"\n") == 1, where
        assert out.startswith(f"dial tcp 127.0.0.1:{port}: ".encode()), where


def test_garbage_command_lines_end_in_a_defined_way(cases, closed_port):
    ini = f"server = 127.0.0.1:{closed_port}\n".encode()
    lines = garbage_command_lines()
    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(lambda args: run_case(cases, ini, args), lines))
    for args, (status, out, err) in zip(lines, outcomes):
        check_outcome(args, status, out, err, closed_port)


def test_garbage_settings_files_end_in_a_defined_way(cases, closed_port):
    args = [b"-server", f"127.0.0.1:{closed_port}".encode()]
    files = garbage_settings_files()
    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(lambda ini: run_case(cases, ini, args), files))
    for ini, (status, out, err) in zip(files, outcomes):
        check_outcome(ini, status, out, err, closed_port)
