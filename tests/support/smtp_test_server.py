#!/usr/bin/python3
"""A local SMTP server for the mail tests, on Debian's aiosmtpd.

    smtp_test_server.py --record DIR [--cert server.crt --key server.key]
                        [--tls starttls|none|implicit] [--user USER --password PASSWORD]
                        [--auth-without-tls] [--refuse RCPT]... [--listen ADDRESS]

Listens on 127.0.0.1 (or --listen's address), on a port the OS chooses, and prints that port
(digits only) as the first line of its standard output once it accepts connections. Stops on
SIGTERM or when its standard input closes.

--tls starttls (the default) offers STARTTLS with --cert/--key; "none" offers no TLS at all;
"implicit" speaks TLS from the first byte (the port 465 way). With --user, the server offers
AUTH LOGIN and PLAIN, accepts only that user and password (a wrong login is answered
"535 5.7.8 Authentication credentials invalid") and refuses mail from a session that did not log
in. Without --auth-without-tls a login is refused until the connection is protected. Each --refuse address is answered 550 at RCPT TO.

Recording: every message accepted is written to DIR as "NNNN.eml" (NNNN counting from 0001),
the DATA bytes exactly as received (CRLF line ends, dot-stuffing undone), and "NNNN.json" beside
it: {"mail_from": ..., "rcpt_tos": [...], "login": the user that logged in or null,
"tls": true when the session was protected}. The .json file is written last, each under a
temporary name and then renamed, so a test that sees it finds the message complete.

Every byte a client sends is appended to DIR/../client.log as the server reads it (after STARTTLS,
the decrypted bytes): the commands, a login's lines, the message. A test reads it to see what
reached the server, whether or not a message was accepted.

    smtp_test_server.py --parse DIR

reads back every message recorded in DIR with Python's own e-mail parser (an independent reading
of the MIME structure and of the encoded headers) and prints one JSON list, a message an entry:
the envelope above plus "raw_headers" ({name: [raw values]}), "from", "to", "cc" (lists of
[display name, address], names decoded), "subject" (decoded), "body" (the text part, decoded, line
ends as sent), "attachments" ([{"filename", "disposition", "content_type", "data" (base64 of the
decoded bytes)}]) and "defects" (what the parser found wrong, as texts).
"""

import argparse
import asyncio
import base64
import email
import email.policy
import email.utils
import glob
import json
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class RecordingSMTP(SMTP):
    """An SMTP session that appends what the client sends to a file before handling it."""

    def __init__(self, handler, client_log, **options):
        super().__init__(handler, **options)
        self.client_log = client_log

    def data_received(self, data):
        with open(self.client_log, "ab") as f:
            f.write(data)
        super().data_received(data)


class Recorder:
    def __init__(self, folder, refused):
        self.folder = folder
        self.refused = {a.lower() for a in refused}
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        write_whole(base + ".eml", envelope.original_content or envelope.content)
        login = session.auth_data.login.decode("utf-8", "replace") \
            if isinstance(session.auth_data, LoginPassword) else None
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "login": login, "tls": server.transport.get_extra_info("ssl_object") is not None}
        write_whole(base + ".json", json.dumps(meta).encode("utf-8"))
        return "250 Message accepted for delivery"


def write_whole(path, data):
    temp = path + ".part"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode("utf-8")
        self.password = password.encode("utf-8")

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword) and auth_data.login == self.user \
                and auth_data.password == self.password:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)


async def serve(args):
    os.makedirs(args.record, exist_ok=True)
    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
    handler = Recorder(args.record, args.refuse or [])
    options = {"hostname": "kesta-teste.local", "enable_SMTPUTF8": False, "timeout": 30}
    if args.tls == "starttls":
        options["tls_context"] = context
    if args.user is not None:
        options["authenticator"] = Authenticator(args.user, args.password or "")
        options["auth_required"] = True
        # aiosmtpd counts only STARTTLS as protection; an implicit TLS session is protected too.
        options["auth_require_tls"] = not args.auth_without_tls and args.tls != "implicit"
    loop = asyncio.get_running_loop()
    client_log = os.path.join(os.path.dirname(os.path.abspath(args.record)), "client.log")
    server = await loop.create_server(lambda: RecordingSMTP(handler, client_log, **options), args.listen, 0,
                                      ssl=context if args.tls == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    # The test closes our input to stop us.
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    await stop.wait()
    server.close()
    await server.wait_closed()


def parse_recorded(folder):
    out = []
    for meta_path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        with open(meta_path, encoding="utf-8") as f:
            entry = json.load(f)
        with open(meta_path[:-5] + ".eml", "rb") as f:
            raw = f.read()
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        raw_msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        entry["raw_headers"] = {}
        for name, value in raw_msg.items():
            entry["raw_headers"].setdefault(name, []).append(str(value))
        for field in ("from", "to", "cc"):
            values = msg.get_all(field, [])
            entry[field] = [[str(a.display_name), a.addr_spec] for v in values for a in v.addresses]
        entry["subject"] = str(msg.get("subject", ""))
        entry["body"] = None
        entry["attachments"] = []
        entry["defects"] = [repr(d) for d in msg.defects]
        for part in msg.walk():
            entry["defects"] += [repr(d) for d in part.defects]
            if part.is_multipart():
                continue
            disposition = part.get_content_disposition()
            if disposition is None and part.get_content_type() == "text/plain" and entry["body"] is None:
                entry["body"] = part.get_payload(decode=True).decode(part.get_content_charset() or "ascii")
            else:
                entry["attachments"].append({
                    "filename": part.get_filename(),
                    "disposition": disposition,
                    "content_type": part.get_content_type(),
                    "data": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
                })
        out.append(entry)
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


def main():
    warnings.simplefilter("ignore")  # aiosmtpd's advice on AUTH without TLS, irrelevant here
    if len(sys.argv) == 3 and sys.argv[1] == "--parse":
        parse_recorded(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls", choices=["starttls", "none", "implicit"], default="starttls")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth-without-tls", action="store_true")
    parser.add_argument("--refuse", action="append")
    parser.add_argument("--listen", default="127.0.0.1")
    args = parser.parse_args()
    if args.tls != "none" and not (args.cert and args.key):
        parser.error("--cert and --key are needed with TLS")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
