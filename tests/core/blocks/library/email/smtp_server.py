"""An aiosmtpd server on a free loopback port for the mail client's peer test.

Prints "port N" once it listens, refuses every recipient whose address begins with "refused",
and prints each accepted mail as one line: HELO name, sender, recipients joined by ",", and the
content's bytes in hex, separated by spaces."""
import asyncio
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        print("mail", session.host_name, envelope.mail_from, ",".join(envelope.rcpt_tos),
              envelope.original_content.hex(), flush=True)
        return "250 OK: queued"


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler(), hostname="mail.test"), "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 120)


asyncio.run(main())
