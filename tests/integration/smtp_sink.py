#!/usr/bin/python3
"""A small SMTP sink for the loopback test servers.

Every accepted message is written to the spool folder as NNNNNN.eml with its envelope beside it
(NNNNNN.json). Recipients in the local domain are then handed to an LMTP server, so that sent
mail arrives in their mailboxes; the SMTP answer to DATA waits for that hand-over. Python
standard library only; one process, asyncio.
"""

import argparse
import asyncio
import json
import os
import signal
import sys

MAX_MESSAGE = 64 * 1024 * 1024
LINE_TIMEOUT = 60


class Spool:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        existing = [n for n in os.listdir(folder) if n.endswith(".eml")]
        self.counter = len(existing)

    def store(self, sender, recipients, data, delivered):
        self.counter += 1
        base = os.path.join(self.folder, "%06d" % self.counter)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(data)
        with open(base + ".json", "w") as f:
            json.dump({"from": sender, "to": recipients, "delivered": delivered}, f)
        # The .eml name appears last, whole: readers poll for it.
        os.rename(base + ".eml.tmp", base + ".eml")


def address_of(arg):
    """The path of "FROM:<a@b> SIZE=1" or "TO:<a@b>"; None when malformed."""
    _, _, rest = arg.partition(":")
    rest = rest.strip()
    if not rest.startswith("<"):
        return rest.split(" ")[0] or None
    end = rest.find(">")
    if end < 0:
        return None
    return rest[1:end]


async def lmtp_deliver(host, port, sender, recipients, data):
    """Hands one message to LMTP; the recipients it accepted."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
    try:
        async def reply():
            code = None
            while True:
                line = await asyncio.wait_for(reader.readline(), 30)
                if not line:
                    raise ConnectionError("LMTP closed")
                code = int(line[:3])
                if line[3:4] != b"-":
                    return code

        async def command(text):
            writer.write(text.encode() + b"\r\n")
            await writer.drain()
            return await reply()

        if await reply() != 220 or await command("LHLO sink.localhost") != 250:
            raise ConnectionError("LMTP refused the session")
        if await command("MAIL FROM:<%s>" % sender) != 250:
            raise ConnectionError("LMTP refused the sender")
        accepted = [r for r in recipients if await command("RCPT TO:<%s>" % r) == 250]
        if not accepted:
            await command("RSET")
            return []
        if await command("DATA") != 354:
            raise ConnectionError("LMTP refused DATA")
        body = data if data.endswith(b"\r\n") else data + b"\r\n"
        stuffed = b"\r\n".join(b"." + l if l.startswith(b".") else l
                               for l in body[:-2].split(b"\r\n"))
        writer.write(stuffed + b"\r\n.\r\n")
        await writer.drain()
        delivered = [r for r in accepted if await reply() == 250]
        await command("QUIT")
        return delivered
    finally:
        writer.close()


class Session:
    def __init__(self, args, spool, reader, writer):
        self.args, self.spool, self.reader, self.writer = args, spool, reader, writer
        self.reset()

    def reset(self):
        self.sender = None
        self.recipients = []

    async def say(self, text):
        self.writer.write(text.encode() + b"\r\n")
        await self.writer.drain()

    async def read_data(self):
        lines = []
        size = 0
        while True:
            line = await asyncio.wait_for(self.reader.readline(), LINE_TIMEOUT)
            if not line:
                raise ConnectionError("closed during DATA")
            if line in (b".\r\n", b".\n"):
                break
            if line.startswith(b"."):
                line = line[1:]
            size += len(line)
            if size > MAX_MESSAGE:
                raise ConnectionError("message too large")
            lines.append(line)
        return b"".join(lines)

    async def run(self):
        await self.say("220 sink.localhost ESMTP")
        while True:
            line = await asyncio.wait_for(self.reader.readline(), LINE_TIMEOUT)
            if not line:
                return
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            verb, _, arg = text.partition(" ")
            verb = verb.upper()
            if verb == "EHLO":
                await self.say("250-sink.localhost\r\n250-8BITMIME\r\n250-SIZE %d\r\n250 SMTPUTF8"
                               % MAX_MESSAGE)
            elif verb == "HELO":
                await self.say("250 sink.localhost")
            elif verb == "MAIL":
                self.reset()
                self.sender = address_of(arg)
                await self.say("250 OK" if self.sender is not None else "501 bad sender")
            elif verb == "RCPT":
                rcpt = address_of(arg)
                if self.sender is None or not rcpt:
                    await self.say("503 need MAIL first" if self.sender is None else "501 bad recipient")
                else:
                    self.recipients.append(rcpt)
                    await self.say("250 OK")
            elif verb == "DATA":
                if self.sender is None or not self.recipients:
                    await self.say("503 need RCPT first")
                    continue
                await self.say("354 end with <CRLF>.<CRLF>")
                data = await self.read_data()
                local = [r for r in self.recipients
                         if r.lower().endswith("@" + self.args.domain.lower())]
                delivered = []
                failed = False
                if local:
                    try:
                        delivered = await lmtp_deliver("127.0.0.1", self.args.lmtp_port,
                                                       self.sender, local, data)
                    except (OSError, ConnectionError, asyncio.TimeoutError, ValueError) as e:
                        print("lmtp: %s" % e, file=sys.stderr, flush=True)
                        failed = True
                self.spool.store(self.sender, self.recipients, data, delivered)
                await self.say("451 local delivery failed" if failed else "250 OK queued")
                self.reset()
            elif verb == "RSET":
                self.reset()
                await self.say("250 OK")
            elif verb == "NOOP":
                await self.say("250 OK")
            elif verb == "QUIT":
                await self.say("221 bye")
                return
            else:
                await self.say("502 not implemented")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--lmtp-port", type=int, required=True)
    p.add_argument("--domain", required=True)
    p.add_argument("--spool", required=True)
    p.add_argument("--pid-file", required=True)
    args = p.parse_args()
    spool = Spool(args.spool)

    async def handle(reader, writer):
        try:
            await Session(args, spool, reader, writer).run()
        except (OSError, ConnectionError, asyncio.TimeoutError) as e:
            print("session: %s" % e, file=sys.stderr, flush=True)
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    with open(args.pid_file + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(args.pid_file + ".tmp", args.pid_file)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
