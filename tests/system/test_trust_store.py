"""With no SSL_CERT_FILE the program trusts the roots of OpenSSL's default paths but reads the
system's roots file only when no certificate directory holds the issuer: a CA in the hashed
directory named by SSL_CERT_DIR is found with the roots file left unread, and a CA in neither
is refused once the file has been read as well."""

import os
import re
import shutil
import signal
import ssl
import subprocess

import pytest

from conftest import BIN, Program
from fixtures.fake_xmpp import FakeXmppServer
from test_xmpp_wire import (PROXY_VARIABLES, assert_running, pki,  # noqa: F401  (fixture)
                            rest_of_stdout, server_context)

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")


def system_roots_file():
    """X509_get_default_cert_file(): cert.pem in the OpenSSL directory."""
    out = subprocess.run(["openssl", "version", "-d"], capture_output=True, text=True,
                         check=True).stdout  # OPENSSLDIR: "/usr/lib/ssl"
    return out.split('"')[1] + "/cert.pem"


def hashed_dir(directory, *certificates):
    directory.mkdir()
    for cert in certificates:
        shutil.copy(cert, directory)
    subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True)
    return directory


class TracedRobot:
    """The program as bot@localhost against `server`, under strace recording the files it
    opens, with SSL_CERT_DIR = `cert_dir` and no SSL_CERT_FILE."""

    def __init__(self, tmp_path, server, cert_dir):
        shutil.copy(BIN, tmp_path / "tallybird")
        (tmp_path / "tallybird.ini").write_text("")
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in PROXY_VARIABLES and not k.startswith("TALLYBIRD_DB_")
               and k != "SSL_CERT_FILE"}
        env["SSL_CERT_DIR"] = str(cert_dir)
        self.trace = tmp_path / "open.trace"
        self.program = Program(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2",
                                "-o", str(self.trace), str(tmp_path / "tallybird"),
                                "-server", server.address, "-username", "bot@localhost",
                                "-password", "pw"], cwd=tmp_path, env=env)

    def opened(self):
        """The paths the program opened, in order."""
        return re.findall(r'open(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)"', self.trace.read_text())

    def signal(self, sig):
        """Signals the traced program (strace's first line names its PID); strace ends when
        the program does, while a signal to strace would only detach it."""
        first = self.trace.read_text().split(None, 1) if self.trace.exists() else []
        if first and first[0].isdigit():
            try:
                os.kill(int(first[0]), sig)
            except ProcessLookupError:
                pass

    def end(self):
        self.signal(signal.SIGINT)
        return self.program.wait()

    def stop(self):
        if self.program.proc.poll() is None:
            self.signal(signal.SIGKILL)
        self.program.stop()


def test_a_root_in_the_hashed_directory_leaves_the_roots_file_unread(tmp_path, pki):  # noqa: F811
    server = FakeXmppServer(server_context(pki.good))
    robot = TracedRobot(tmp_path, server, hashed_dir(tmp_path / "certs", pki.ca.cert))
    try:
        peer = server.accept()
        peer.login()
        assert_running(robot.program)
        assert robot.end() == 0
        opened = robot.opened()
        assert any(path.startswith(str(tmp_path / "certs") + "/") for path in opened), opened
        assert system_roots_file() not in opened, opened
    finally:
        robot.stop()
        server.close()


def test_a_root_in_neither_is_refused_after_the_roots_file_was_read(tmp_path, pki):  # noqa: F811
    server = FakeXmppServer(None)  # the handshake is played here, to see it refused
    robot = TracedRobot(tmp_path, server, hashed_dir(tmp_path / "certs"))
    try:
        peer = server.accept()
        with pytest.raises(ssl.SSLError):
            peer.starttls(server_context(pki.good))
        assert robot.program.wait() == 3
        assert rest_of_stdout(robot.program) == [
            "tls: certificate verify failed: unable to get local issuer certificate\n"]
        assert system_roots_file() in robot.opened()
    finally:
        robot.stop()
        server.close()
