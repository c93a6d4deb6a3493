"""One short session under Valgrind's memcheck: log in, answer every kind of command, send a
reminder from a real database, stop on SIGINT. Memcheck must find no invalid access and no
block definitely lost. Runs against the plain build only: a sanitizer build cannot run under
Valgrind."""

import shutil
import time

import pytest

from conftest import BIN, Program, sanitized
from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from test_chat_prosody import ROBOT, report
from test_reminders import (add_task, chat, db, minute_text,  # noqa: F401  (fixtures)
                            next_from_robot, reminder_text, robot_directory, settle_in_minute,
                            users)

VALGRIND_BOUND = 120.0  # start-up under memcheck is slow; this only catches a hang


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(sanitized(BIN), reason="a sanitizer build does not run under valgrind")
def test_a_short_session_leaks_nothing(chat, db, users, tmp_path):  # noqa: F811
    directory, env = robot_directory(chat, db, tmp_path)
    log = tmp_path / "memcheck.log"

    settle_in_minute()
    due = minute_text()
    add_task(db, 77, "Проверка памяти", "3", due)
    program = Program(["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite",
                       "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                       f"--log-file={log}", str(directory / "tallybird")],
                      cwd=directory, env=env)
    try:
        deadline = time.monotonic() + VALGRIND_BOUND
        while b"worker started 4\n" not in program.seen["stdout"]:
            assert program.proc.poll() is None, report(program, chat)
            assert time.monotonic() < deadline, report(program, chat)
            time.sleep(0.1)

        alice = users["alice"]
        assert next_from_robot(alice, program, chat, VALGRIND_BOUND) == \
            reminder_text(due, "Проверка памяти", 77)
        for body, want in (("echo a  b", "a  b "), ("nonsense", "неизвестная комманда"),
                           ("wait", "worker sleep 10s")):
            alice.send(ROBOT, body)
            assert next_from_robot(alice, program, chat, VALGRIND_BOUND) == want, body
        alice.send(ROBOT, "uname -s")
        assert next_from_robot(alice, program, chat, VALGRIND_BOUND) == "Linux\n"

        program.interrupt()
        status = program.wait(VALGRIND_BOUND)
    finally:
        program.stop()
    findings = log.read_text(errors="replace")
    assert status == 0, f"status {status}; memcheck:\n{findings}"
    assert "definitely lost" not in findings and "Invalid" not in findings, findings
