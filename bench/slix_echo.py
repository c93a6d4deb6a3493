"""A peer echo robot on slixmpp: answers "echo a b" with "a b " to the sender's bare address.

usage: /usr/bin/python3 slix_echo.py PORT USER@DOMAIN PASSWORD CA_FILE"""

import asyncio
import sys
from pathlib import Path

import slixmpp


class EchoRobot(slixmpp.ClientXMPP):
    def __init__(self, jid, password, port, ca_file):
        super().__init__(jid, password)
        self.port = port
        self.ca_certs = Path(ca_file)
        self.add_event_handler("session_start", self.session_start)
        self.add_event_handler("message", self.message)
        self.add_event_handler("disconnected", lambda _: sys.exit(3))

    async def get_dns_records(self, domain, port=None):
        # slixmpp looks the domain up even when given an address; the server is on loopback.
        return [(domain, "127.0.0.1", self.port)]

    def session_start(self, _):
        self.send_presence()
        print("online", flush=True)

    def message(self, msg):
        if msg["type"] not in ("chat", "normal"):
            return
        body = msg["body"]
        if body.startswith("echo "):
            body = body[5:]
        elif body == "echo":
            body = ""
        self.send_message(mto=msg["from"].bare, mbody=body + " " if body else "", mtype="chat")


def main():
    port, jid, password, ca_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    robot = EchoRobot(jid, password, port, ca_file)
    robot.connect(address=("127.0.0.1", port), force_starttls=True)
    asyncio.get_event_loop().run_forever()


if __name__ == "__main__":
    main()
