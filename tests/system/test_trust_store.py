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

from fixtures.certs import pki, server_context  # noqa: F401  (pki is a fixture)
from fixtures.fake_xmpp import FakeXmppServer
from fixtures.robot import assert_running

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
    """The program as bot@localhost against `server`, started by `run` under strace recording
    the files it opens, with SSL_CERT_DIR = `cert_dir` and no SSL_CERT_FILE."""

    def __init__(self, run, tmp_path, server, cert_dir):
        self.trace = tmp_path / "open.trace"
        self.program = run("-server", server.address, "-username", "bot@localhost",
                           "-password", "pw", env={"SSL_CERT_DIR": str(cert_dir)},
                           wrapper=("strace", "-f", "-qq", "-e", "trace=open,openat,openat2",
                                    "-o", str(self.trace)))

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
        if self.program.alive():
            self.signal(signal.SIGKILL)
        self.program.stop()


def test_a_root_in_the_hashed_directory_leaves_the_roots_file_unread(run, tmp_path, pki):  # noqa: F811
    server = FakeXmppServer(server_context(pki.good))
    robot = TracedRobot(run, tmp_path, server, hashed_dir(tmp_path / "certs", pki.ca.cert))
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


def test_a_root_in_neither_is_refused_after_the_roots_file_was_read(run, tmp_path, pki):  # noqa: F811
    server = FakeXmppServer(None)  # the handshake is played here, to see it refused
    robot = TracedRobot(run, tmp_path, server, hashed_dir(tmp_path / "certs"))
    try:
        peer = server.accept()
        with pytest.raises(ssl.SSLError):
            peer.starttls(server_context(pki.good))
        assert robot.program.wait() == 3
        assert robot.program.rest() == [
            "tls: certificate verify failed: unable to get local issuer certificate\n"]
        assert system_roots_file() in robot.opened()
    finally:
        robot.stop()
        server.close()
