"""One short session under Valgrind's memcheck: log in, answer every kind of command, send a
reminder from a real database, stop on SIGINT. Memcheck must find no invalid access and no
block definitely lost. Runs against the plain build only: a sanitizer build cannot run under
Valgrind."""

import shutil
import pytest

from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from fixtures.robot import BIN, ROBOT_JID, answer, sanitized
from fixtures.tasks import (add_task, chat, db, minute_text,  # noqa: F401  (fixtures)
                            reminder_text, settle_in_minute, start_reminding_robot, users)

VALGRIND_BOUND = 120.0  # start-up under memcheck is slow; this only catches a hang


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(sanitized(BIN), reason="a sanitizer build does not run under valgrind")
def test_a_short_session_leaks_nothing(run, chat, db, users, tmp_path):  # noqa: F811
    log = tmp_path / "memcheck.log"

    settle_in_minute()
    due = minute_text()
    add_task(db, 77, "Проверка памяти", "3", due)
    program = start_reminding_robot(
        run, chat, db, tmp_path, bound=VALGRIND_BOUND,
        wrapper=["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite",
                 "--errors-for-leak-kinds=definite", "--error-exitcode=99", f"--log-file={log}"])

    alice = users["alice"]
    assert answer(alice, program, chat, VALGRIND_BOUND)["body"] == \
        reminder_text(due, "Проверка памяти", 77)
    for body, want in (("echo a  b", "a  b "), ("nonsense", "неизвестная комманда"),
                       ("wait", "worker sleep 10s")):
        alice.send(ROBOT_JID, body)
        assert answer(alice, program, chat, VALGRIND_BOUND)["body"] == want, body
    alice.send(ROBOT_JID, "uname -s")
    assert answer(alice, program, chat, VALGRIND_BOUND)["body"] == "Linux\n"

    program.interrupt()
    status = program.wait(VALGRIND_BOUND)
    findings = log.read_text(errors="replace")
    assert status == 0, f"status {status}; memcheck:\n{findings}"
    assert "definitely lost" not in findings and "Invalid" not in findings, findings
