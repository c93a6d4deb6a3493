"""When the chat server stops reading, the robot holds exactly what its pipeline holds, five
requests queued, five workers waiting to queue their answers, five answers queued and one
being sent, and stops reading; SIGINT still ends it in order."""

import os
import shutil
import time
from pathlib import Path

from conftest import BIN, Program
from fixtures.fake_xmpp import FakeXmppServer, presence

ANONYMOUS = b"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS'/>"
WORDS = "x" * 60000  # answers far larger than a read, so each read completes one request
# Commands begun (worker lines) that are not yet on the wire when the pipeline is full: the
# answer being sent, five queued answers, and five workers waiting to queue theirs. Behind
# them five requests wait in the request queue and the reader holds one more.
IN_FLIGHT = 1 + 5 + 5


def queues(port):
    """{(local port, remote port): (tx_queue, rx_queue)} of the loopback TCP sockets to or
    from `port`."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            local = int(fields[1].split(":")[1], 16)
            remote = int(fields[2].split(":")[1], 16)
            if port in (local, remote):
                tx, rx = (int(v, 16) for v in fields[4].split(":"))
                found[(local, remote)] = (tx, rx)
    return found


def test_a_server_that_stops_reading_stops_the_robot_where_its_pipeline_is_full(tmp_path):
    with FakeXmppServer() as server:
        shutil.copy(BIN, tmp_path / "tallybird")
        (tmp_path / "tallybird.ini").write_text("")
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "no_proxy") and not k.startswith("TALLYBIRD_DB_")}
        program = Program([str(tmp_path / "tallybird"), "-server", server.address, "-notls"],
                          cwd=tmp_path, env=env)
        try:
            peer = server.accept()
            peer.open_stream("", mechanisms=("ANONYMOUS",))
            peer.expect(ANONYMOUS)
            peer.success()
            peer.bind("")
            peer.expect(presence())
            assert peer._buf == b""
            sock = peer._raw.sock
            robot_end = sock.getpeername()[1]
            server_end = sock.getsockname()[1]
            request = (f"<message from='alice@localhost/res' type='chat'><body>echo {WORDS}"
                       f"</body></message>").encode()
            answer_size = len(f"<message to='alice@localhost' type='chat' id='{'0' * 16}' "
                              f"xml:lang='en'><body>{WORDS} </body></message>")
            # From here on the server only writes. The robot stops reading at some point, and
            # then the rest of the requests waits in the sockets: send with a bound.
            sock.settimeout(5.0)
            sent = 0
            try:
                while sent < 400:
                    sock.sendall(request)
                    sent += 1
            except (TimeoutError, OSError):
                pass

            def workers():
                return program.seen["stdout"].count(b"Worker = ")
            # Settled: no command began for two seconds.
            deadline, last, since = time.monotonic() + 60, -1, time.monotonic()
            while time.monotonic() - since < 2.0:
                assert time.monotonic() < deadline, program.seen["stdout"][-300:]
                if workers() != last:
                    last, since = workers(), time.monotonic()
                time.sleep(0.1)
            sockets = queues(server.port)
            unsent = sockets[(robot_end, server_end)][0]   # in the robot's send queue
            unread = sockets[(server_end, robot_end)][1]   # arrived, not read by the server
            answered = (unsent + unread) // answer_size    # answers wholly on their way
            assert workers() == answered + IN_FLIGHT, (workers(), unsent, unread, answer_size)
            assert workers() < sent, "the robot took in every request"

            program.interrupt()
            assert program.wait(timeout=10) == 0
            # Workers may still print as the process ends; the line is there all the same.
            assert b"\ninterrupt\n" in program.seen["stdout"]
        finally:
            program.stop()
