"""The program finds its settings file beside its invocation path, starts five workers,
answers commands through its link, and stops in order on SIGINT (with the terminal in place of
the chat connection)."""

import os
import re
import shutil
import time

from fixtures.robot import NO_REMINDERS


def test_start_answer_and_interrupt(run, standin_binary):
    program = run(ini="server = localhost\n", binary=standin_binary)
    assert [program.line() for _ in range(5)] == [f"worker started {n}\n" for n in range(5)]
    assert program.line() == NO_REMINDERS

    program.send("alice@example.org/phone\techo a b\n")
    assert re.fullmatch(r"Worker =  [0-4] message=  echo a b\n", program.line())
    # The answer goes to the bare address of the sender.
    assert program.line("stderr") == "alice@example.org\ta b \n"

    sent = time.monotonic()
    program.interrupt()
    assert program.line() == "interrupt\n"
    assert time.monotonic() - sent >= 0.9, "the shutdown pause is one second"
    assert program.wait() == 0
    assert program.line() is None


def test_missing_settings_file_ends_with_status_1(run, standin_binary):
    program = run(ini=None, binary=standin_binary)
    assert program.wait() == 1
    assert program.seen["stdout"] == (f"Fail to read file: open {program.directory}/tallybird.ini:"
                                      " no such file or directory").encode()


def install(binary, directory):
    """A copy of the program in `directory`, beside a settings file it must not read."""
    directory.mkdir()
    shutil.copy(binary, directory / "tallybird")
    (directory / "tallybird.ini").write_text("server = localhost\n")
    return directory / "tallybird"


def test_settings_file_is_found_beside_a_symlink_not_the_real_file(run, tmp_path, binary):
    real = install(binary, tmp_path / "real")
    link_dir = tmp_path / "link"
    link_dir.mkdir()
    (link_dir / "tallybird.ini").write_text("garbage\n")
    os.symlink(real, link_dir / "tallybird")

    # Started from elsewhere through the link: the file beside the link is the one read.
    program = run(ini=None, argv0=str(link_dir / "tallybird"), cwd="/")
    assert program.wait() == 1
    assert program.seen["stdout"] == b"Fail to read file: key-value delimiter not found: garbage\n"


def test_bare_name_from_path_reads_the_working_directory(run, tmp_path, binary):
    real = install(binary, tmp_path / "bin")
    work = tmp_path / "work"
    work.mkdir()
    program = run(ini=None, argv0="tallybird", cwd=work, env=dict(PATH=str(real.parent)))
    assert program.wait() == 1
    assert program.seen["stdout"] == (
        f"Fail to read file: open {work}/tallybird.ini: no such file or directory".encode())
