"""A real SMTP server (aiosmtpd) for the mail tests.

Usage: smtp_peer.py RECORD_DIR [--refuse-sender ADDR] [--refuse-recipient ADDR]
                               [--multiline-helo]

Listens on a free port of 127.0.0.1 and prints "port N" once it does. For
every connection, when it closes, writes RECORD_DIR/conn-N.envelope (one line
"from ADDR" and lines "to ADDR" per accepted message) and then
RECORD_DIR/conn-N.wire: every byte the client sent, exactly.
"""
import argparse
import asyncio
import itertools
import os
import sys

from aiosmtpd.smtp import SMTP

serial = itertools.count(1)


class Handler:
    def __init__(self, options):
        self.options = options

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        if self.options.multiline_helo:
            return "250-peer.test greets you\r\n250 and goes on"
        return "250 peer.test"

    async def handle_MAIL(self, server, session, envelope, address, options):
        if address == self.options.refuse_sender:
            return "550 sender refused"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address == self.options.refuse_recipient:
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        server.delivered.append((envelope.mail_from, list(envelope.rcpt_tos)))
        return "250 Message accepted"


class RecordingSMTP(SMTP):
    """Keeps every byte received, before any parsing."""

    def __init__(self, handler, directory):
        super().__init__(handler, hostname="peer.test", ident="korvex test peer")
        self.directory = directory
        self.wire = bytearray()
        self.delivered = []

    def data_received(self, data):
        self.wire += data
        super().data_received(data)

    def connection_lost(self, error):
        number = next(serial)
        base = os.path.join(self.directory, "conn-%d" % number)
        lines = []
        for sender, recipients in self.delivered:
            lines.append("from " + sender)
            lines.extend("to " + r for r in recipients)
        write_atomically(base + ".envelope", "".join(l + "\n" for l in lines).encode())
        write_atomically(base + ".wire", bytes(self.wire))
        super().connection_lost(error)


def write_atomically(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--refuse-sender")
    parser.add_argument("--refuse-recipient")
    parser.add_argument("--multiline-helo", action="store_true")
    options = parser.parse_args()
    handler = Handler(options)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: RecordingSMTP(handler, options.directory), "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
