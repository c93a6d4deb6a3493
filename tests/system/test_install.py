"""The installed layout holds the program, the example settings file, which the program itself
reads without complaint, and a service unit that systemd accepts."""

import shutil
import subprocess

import pytest

from fixtures.robot import BIN


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BIN.parent), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    return prefix


def test_layout(installed):
    for path in ("bin/tallybird", "share/tallybird/tallybird.ini.example",
                 "share/tallybird/tallybird.service", "share/tallybird/README.md"):
        assert (installed / path).is_file(), path


def test_example_settings_are_read_by_the_program(installed, run):
    program = run("-h", binary=installed / "bin/tallybird",
                  ini=(installed / "share/tallybird/tallybird.ini.example").read_bytes())
    assert program.wait() == 2
    usage = program.seen["stderr"].decode()
    # The file's values are the options' defaults; the password is never shown.
    assert '(default "chat.example.org")' in usage, usage
    assert '(default "tallybird@example.org")' in usage, usage
    assert "change-me" not in usage
    assert program.seen["stdout"] == b""


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not installed")
def test_service_unit_verifies(installed, tmp_path):
    unit = (installed / "share/tallybird/tallybird.service").read_text()
    # The unit names the program where the configured prefix puts it; point it at this one.
    binary = next(line for line in unit.splitlines() if line.startswith("ExecStartPre="))
    configured = binary.split("ln -sf ")[1].split(" ")[0]
    (tmp_path / "tallybird.service").write_text(
        unit.replace(configured, str(installed / "bin/tallybird")))
    done = subprocess.run(["systemd-analyze", "verify", str(tmp_path / "tallybird.service")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    for setting in ("Type=notify\n", "NotifyAccess=main\n", "WatchdogSec=3min\n",
                    "Restart=on-failure", "DynamicUser=yes", "CapabilityBoundingSet=\n",
                    "SystemCallFilter=@system-service", "StateDirectory=tallybird\n",
                    "ProtectSystem=strict\n"):
        assert setting in unit
    # SIGTERM, systemd's default, is the orderly stop now.
    assert "KillSignal=" not in unit
