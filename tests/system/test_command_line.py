"""The command line as an operator meets it: help and errors give the usage text on standard
error and status 2, a half-given account is refused, and a password given as an option does
not stay visible in the process's command line. Nothing here needs a chat server."""

import socket
from pathlib import Path

import pytest

from fixtures.robot import TIMEOUT, until

USAGE_EMPTY = (
    "usage: example [options]\n"
    "  -debug\n"
    "    \tdebug output\n"
    "  -notls\n"
    "    \tNo TLS\n"
    "  -password string\n"
    "    \tpassword\n"
    "  -server string\n"
    "    \tserver\n"
    "  -session\n"
    "    \tuse server session\n"
    "  -status string\n"
    "    \tstatus (default \"xa\")\n"
    "  -status-msg string\n"
    "    \t\n"
    "  -username string\n"
    "    \tusername\n"
).encode()


def finished(program):
    """Status, stdout and stderr of a program that ends by itself."""
    status = program.wait()
    return status, program.seen["stdout"], program.seen["stderr"]


def test_help_prints_only_the_usage_and_exits_2(run):
    for word in ("-h", "-help", "--h", "--help"):
        assert finished(run(word)) == (2, b"", USAGE_EMPTY), word


def test_bad_flag_prints_its_line_then_the_usage(run):
    assert finished(run("-bogus")) == (
        2, b"", b"flag provided but not defined: -bogus\n" + USAGE_EMPTY)
    assert finished(run("-debug=maybe")) == (
        2, b"",
        b'invalid boolean value "maybe" for -debug: parse bool: parsing "maybe": invalid syntax\n'
        + USAGE_EMPTY)


def test_only_a_user_name_gives_the_usage(run):
    assert finished(run("-username", "bot@localhost")) == (2, b"", USAGE_EMPTY)


def test_configured_values_are_the_shown_defaults(run):
    program = run(ini="server = chat.example:5223\nusername = bot@localhost\nnotls = yes\n")
    status, out, err = finished(program)
    assert (status, out) == (2, b""), "a user name without a password is refused"
    assert err == (USAGE_EMPTY
                   .replace(b"No TLS\n", b"No TLS (default true)\n")
                   .replace(b"\tserver\n", b'\tserver (default "chat.example:5223")\n')
                   .replace(b"\tusername\n", b'\tusername (default "bot@localhost")\n'))


@pytest.fixture
def silent_server():
    """A loopback address that accepts connections and never answers, so a program that logs
    in stays blocked there; the address is asked of the OS."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        host, port = listener.getsockname()
        yield f"{host}:{port}"


def test_anonymous_login_notice_with_debug(run, silent_server):
    program = run("-server", silent_server, "-notls", "-debug")
    assert program.line("stderr") == (
        "no username or password were given; attempting ANONYMOUS auth\n")


def test_password_is_gone_from_proc_cmdline(run, silent_server):
    program = run("-server", silent_server, "-notls", "-username", "bot@localhost",
                  "-password", "SECRET", "--password=SECRET2")
    path = Path(f"/proc/{program.pid}/cmdline")
    # Poll until the options have been read (the program does not say when).
    until(lambda: not program.alive() or b"xxxxxx" in path.read_bytes(), TIMEOUT,
          "the password blanked in the command line", program.tails)
    assert program.alive(), program.seen
    seen = path.read_bytes()
    assert b"SECRET" not in seen, seen
    assert seen.endswith(b"\0-server\0" + silent_server.encode() + b"\0-notls\0-username\0"
                         b"bot@localhost\0-password\0xxxxxx\0--password=xxxxxxx\0"), seen


def test_database_password_is_gone_from_the_environment(run, standin_binary):
    # Reminders on, towards a database that is never reached: only the settings are read.
    program = run(binary=standin_binary, env=dict(
        TALLYBIRD_DB_HOST="127.0.0.1:1", TALLYBIRD_DB_USER="robot",
        TALLYBIRD_DB_PASSWORD="DB-SECRET", TALLYBIRD_DB_NAME="pm",
        TALLYBIRD_SITE_URL="https://pm.example.org"))
    assert program.line() == "worker started 0\n"  # the settings were read before this
    environ = Path(f"/proc/{program.pid}/environ").read_bytes()
    assert b"DB-SECRET" not in environ, environ
    assert b"TALLYBIRD_DB_PASSWORD=xxxxxxxxx\0" in environ, environ
