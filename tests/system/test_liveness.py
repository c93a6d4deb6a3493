"""The link proves it is alive: when the server says nothing for TALLYBIRD_CHAT_PING seconds
the robot asks for a round trip, and a deaf server or a black-holed path ends it with one line
and status 3 within half that again; a server that answers keeps it, and a busy link is never
pinged. SIGTERM stops it as SIGINT does, and a service manager hears READY=1 once it is online,
WATCHDOG=1 while it is healthy, and STOPPING=1 when it stops.

| situation | outcome |
|---|---|
| deaf server (keeps the connection, answers nothing) | one line, status 3, within P + P/2 |
| black-holed path (a relay that stops forwarding both ways) | one line, status 3, within P + P/2 |
| server that answers pings | stays connected through several intervals, no line |
| busy link | no ping sent |
| SIGTERM | "interrupt", status 0, TLS close-notify |
| SIGTERM while the manager's socket is full | "interrupt", status 0, within a few seconds |
| WATCHDOG_USEC out of 200000 to 7200000000 | one line, no watchdog pings |
"""

import os
import re
import socket
import threading
import time

import pytest

from fixtures.certs import pki, server_context  # noqa: F401  (pki is a fixture)
from fixtures.chat_user import ChatUser
from fixtures.fake_xmpp import FakeXmppServer, presence
from fixtures.prosody import prosody  # noqa: F401  (module-scoped server)
from fixtures.robot import (ANONYMOUS, NO_REMINDERS, ROBOT_JID, ROBOT_PASSWORD, answer, holds_for,
                            until)

P = 2  # TALLYBIRD_CHAT_PING in these tests: a round trip after 2 s of quiet, 1 s to answer
DEAD_LINE = "xmpp: the server did not answer a ping in 1 s\n"
PING = re.compile(rb"<iq type='get' to='localhost' id='([0-9a-f]{16})'>"
                  rb"<ping xmlns='urn:xmpp:ping'/></iq>")


def log_in(peer):
    """The anonymous login over plain TCP, presence included."""
    peer.open_stream("", mechanisms=("ANONYMOUS",))
    peer.expect(ANONYMOUS)
    peer.success()
    peer.bind("")
    peer.expect(presence())


class BlackHole:
    """A TCP relay to `target` that forwards both ways until swallow() is called, and then
    keeps both connections open and forwards nothing more."""

    def __init__(self, target):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.forwarding = True
        threading.Thread(target=self._serve, args=(target,), daemon=True).start()

    def _serve(self, target):
        client, _ = self.listener.accept()
        upstream = socket.create_connection(target)
        for source, sink in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while data := source.recv(65536):
                if self.forwarding:
                    sink.sendall(data)
        except OSError:
            pass

    def swallow(self):
        self.forwarding = False

    def close(self):
        self.listener.close()


def answer_pings(peer, pings, stop):
    """Reads the robot's stanzas until `stop`, answering each round trip as the server does."""
    while not stop.is_set():
        try:
            stanza = peer.expect_stanza()
        except AssertionError:
            return
        if stanza.tag == "{jabber:client}iq" and stanza.get("type") == "get":
            pings.append(stanza.get("id"))
            peer.send(b"<iq type='result' from='localhost' id='" + stanza.get("id").encode() +
                      b"'/>")


@pytest.mark.parametrize("path", ["deaf-server", "black-holed-path"])
def test_a_link_that_stops_answering_ends_the_robot_within_its_bound(run, path):
    with FakeXmppServer() as server:
        hole = BlackHole(("127.0.0.1", server.port)) if path == "black-holed-path" else None
        program = run("-server", hole.address if hole else server.address, "-notls",
                      env={"TALLYBIRD_CHAT_PING": str(P)})
        peer = server.accept()
        log_in(peer)
        program.online()
        assert program.line() == NO_REMINDERS
        if hole:
            hole.swallow()
        silent_since = time.monotonic()
        assert program.wait(timeout=P + P / 2 + 5) == 3
        took = time.monotonic() - silent_since
        assert program.rest() == [DEAD_LINE]
        assert P <= took, f"ended after {took:.1f}s of quiet, before a round trip was due"
        if not hole:
            assert PING.search(peer.read_to_eof()), "the round trip was never sent"
        if hole:
            hole.close()


def test_a_server_that_answers_keeps_the_robot_and_a_busy_link_gets_no_ping(run):
    with FakeXmppServer() as server:
        program = run("-server", server.address, "-notls", env={"TALLYBIRD_CHAT_PING": str(P)})
        peer = server.accept()
        log_in(peer)
        program.online()
        # Answered round trips: the robot stays through several intervals.
        pings, stop = [], threading.Event()
        answerer = threading.Thread(target=answer_pings, args=(peer, pings, stop), daemon=True)
        answerer.start()
        until(lambda: len(pings) >= 3, 4 * P + 5, "three round trips", lambda: pings)
        assert program.alive()
        assert len(set(pings)) == len(pings), f"ids are fresh: {pings}"
        # A busy link: something arrives every half interval, so no round trip is asked for.
        asked = len(pings)
        for _ in range(4 * P * 2):
            peer.send(b"<presence from='alice@localhost/r'/>")
            time.sleep(P / 4)
        assert len(pings) == asked, "a round trip on a busy link"
        stop.set()
        program.interrupt()
        assert program.wait() == 0
        assert program.rest() == [NO_REMINDERS, "interrupt\n"]


def test_a_real_server_answers_the_round_trips(run, prosody):  # noqa: F811
    prosody.register("tallybird", ROBOT_PASSWORD)
    prosody.register("alice", "alice-secret")
    program = run("-server", f"127.0.0.1:{prosody.c2s_port}", "-username", ROBOT_JID,
                  "-password", ROBOT_PASSWORD, "-notls", ca_file=prosody.ca_file,
                  env={"TALLYBIRD_CHAT_PING": str(P)})
    program.online(server=prosody)
    # A negative check, so a bounded watch: through four intervals nothing ends the robot.
    holds_for(program.alive, 4 * P, "the robot online while Prosody answers", program.tails)
    with ChatUser("alice@localhost", "alice-secret", prosody.c2s_port, prosody.ca_file) as alice:
        alice.send(ROBOT_JID, "echo still")
        assert answer(alice, program, prosody, 15)["body"] == "still "
    assert DEAD_LINE.encode() not in program.seen["stdout"]


def test_sigterm_stops_the_robot_as_sigint_does(run, pki):  # noqa: F811
    with FakeXmppServer(server_context(pki.good)) as server:
        program = run("-server", server.address, "-username", "bot@localhost", "-password", "pw",
                      ca_file=pki.ca.cert)
        peer = server.accept()
        peer.login()
        program.online()
        program.proc.terminate()
        # TLS close-notify and the end of the connection: no closing stream tag, no presence.
        assert peer.read_to_eof() == b""
        assert program.wait() == 0
        assert program.rest() == [NO_REMINDERS, "interrupt\n"]


class Manager:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket at a path in `directory`,
    or at an abstract address; `address` is what NOTIFY_SOCKET holds."""

    def __init__(self, directory, abstract):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            # The abstract namespace is the machine's: suites that run at once must not meet.
            name = f"tallybird-test-{os.getpid()}-{directory.name}"
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = str(directory / "notify")
            self.sock.bind(self.address)
        self.fillers = []

    def fill(self):
        """Fills the socket's queue, as a manager that stopped reading leaves it: a datagram to
        it then waits for room, or fails at once. Each sender can fill only its own buffer, so
        senders are added until a fresh one cannot send."""
        while True:
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            filler.setblocking(False)
            self.fillers.append(filler)
            sent = 0
            try:
                while True:
                    filler.sendto(b"X", self.sock.getsockname())
                    sent += 1
            except BlockingIOError:
                if sent == 0:
                    return

    def next(self, timeout):
        """The next datagram as text with the time it came, or None within `timeout`."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode(), time.monotonic()
        except socket.timeout:
            return None

    def close(self):
        for filler in self.fillers:
            filler.close()
        self.sock.close()


def notified_robot(run, server, manager, watchdog_usec=400_000, ping=P):
    return run("-server", server.address, "-notls",
               env={"TALLYBIRD_CHAT_PING": str(ping), "NOTIFY_SOCKET": manager.address,
                    "WATCHDOG_USEC": str(watchdog_usec)})


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_the_manager_hears_ready_then_watchdogs_then_stopping(run, tmp_path, abstract):
    manager = Manager(tmp_path, abstract)
    with FakeXmppServer() as server:
        program = notified_robot(run, server, manager)
        peer = server.accept()
        peer.open_stream("", mechanisms=("ANONYMOUS",))
        peer.expect(ANONYMOUS)
        peer.success()
        assert manager.next(0.5) is None, "READY before the login was done"
        peer.bind("")
        peer.expect(presence())
        ready = manager.next(10)
        assert ready and ready[0] == "READY=1\nSTATUS=online as bot@localhost", ready
        pings, stop = [], threading.Event()
        threading.Thread(target=answer_pings, args=(peer, pings, stop), daemon=True).start()
        # Healthy, with round trips answered: a watchdog ping every 0.2 s, through intervals.
        seen = [manager.next(5) for _ in range(15)]
        assert all(d and d[0] == "WATCHDOG=1" for d in seen), seen
        assert pings, "the watchdog ran past a round trip interval with none asked for"
        program.proc.terminate()
        rest = []
        while (datagram := manager.next(5)) and datagram[0] != "STOPPING=1":
            rest.append(datagram[0])
        assert datagram, f"no STOPPING=1; after the watchdogs: {rest}"
        assert set(rest) <= {"WATCHDOG=1"}, rest
        assert program.wait() == 0
        stop.set()
    manager.close()


def test_a_deaf_server_stops_the_watchdog_then_ends_the_robot(run, tmp_path):
    manager = Manager(tmp_path, abstract=False)
    with FakeXmppServer() as server:
        program = notified_robot(run, server, manager)
        peer = server.accept()
        log_in(peer)
        deaf_since = time.monotonic()  # the server's last bytes: the login
        watchdogs = []  # seconds after the server fell silent
        while program.alive():
            assert time.monotonic() - deaf_since < P + P / 2 + 5, "the robot outlived the link"
            datagram = manager.next(0.1)
            if datagram and datagram[0] == "WATCHDOG=1":
                watchdogs.append(datagram[1] - deaf_since)
        assert program.wait() == 3
        assert watchdogs, "no watchdog ping while the link was young"
        # Nothing heard for P + P/2 seconds: no watchdog ping after that (one interval's slack).
        assert max(watchdogs) <= P + P / 2 + 0.4, watchdogs
    manager.close()


@pytest.mark.parametrize("usec", ["1", "18446744073709551615"])
def test_a_watchdog_interval_out_of_range_is_ignored_with_one_line(run, tmp_path, usec):
    manager = Manager(tmp_path, abstract=False)
    with FakeXmppServer() as server:
        # No round trips meanwhile: the server here never answers one.
        program = notified_robot(run, server, manager, watchdog_usec=usec, ping=60)
        assert program.line() == ("WATCHDOG_USEC: want microseconds from 200000 to 7200000000, "
                                  f'got "{usec}"; the watchdog is off\n')
        log_in(server.accept())
        ready = manager.next(10)
        assert ready and ready[0] == "READY=1\nSTATUS=online as bot@localhost", ready
        # WATCHDOG_USEC=1 once sent hundreds of thousands a second: now not one.
        assert manager.next(1.0) is None
        program.proc.terminate()
        stopping = manager.next(5)
        assert stopping and stopping[0] == "STOPPING=1", stopping
        assert program.wait() == 0
        assert not program.sanitizer_report(), program.tails()
    manager.close()


def test_sigterm_ends_the_robot_while_the_manager_reads_nothing(run, tmp_path):
    manager = Manager(tmp_path, abstract=False)
    manager.fill()
    with FakeXmppServer() as server:
        program = notified_robot(run, server, manager, ping=60)
        log_in(server.accept())
        program.online()
        # READY=1 and the watchdog pings meet the full socket; the stop must not wait on it.
        program.proc.terminate()
        assert program.wait(timeout=5) == 0
        assert program.rest() == [NO_REMINDERS, "interrupt\n"]
    manager.close()
