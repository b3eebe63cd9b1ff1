#!/usr/bin/python3
"""A local SMTP server for development: stores each message under a folder
and prints its sender, recipients, subject and body to the console.

    mailcatcher.py --port 1025 --dir var/mail
"""
import argparse
import asyncio
import email
import email.policy
import os
import signal
import time

from aiosmtpd.controller import Controller


class Catcher:
    def __init__(self, folder, quiet):
        self.folder = folder
        self.quiet = quiet
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = "%d-%06d.eml" % (int(time.time() * 1000), self.count)
        path = os.path.join(self.folder, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(tmp, path)
        if not self.quiet:
            msg = email.message_from_bytes(envelope.original_content or envelope.content,
                                           policy=email.policy.default)
            body = msg.get_body(preferencelist=("plain", "html"))
            text = body.get_content() if body is not None else ""
            print("----- mail %s" % name)
            print("From: %s" % envelope.mail_from)
            print("To: %s" % ", ".join(envelope.rcpt_tos))
            print("Subject: %s" % msg.get("Subject", ""))
            print(text.rstrip())
            print("-----", flush=True)
        return "250 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1025)
    ap.add_argument("--dir", default="var/mail")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ctl = Controller(Catcher(args.dir, args.quiet), hostname=args.host, port=args.port)
    ctl.start()
    print("mail catcher listening on %s:%d, storing to %s" % (args.host, args.port, args.dir),
          flush=True)
    loop = asyncio.new_event_loop()
    stop = asyncio.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, stop.set)
    loop.run_until_complete(stop.wait())
    ctl.stop()


if __name__ == "__main__":
    main()
