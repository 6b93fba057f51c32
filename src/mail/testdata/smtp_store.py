"""An SMTP handler for tests that stores every message it receives.

Run with this folder on PYTHONPATH:

    python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c smtp_store.StoreHandler DIR [USER:PASSWORD]

Each accepted message becomes DIR/<n>.json (written whole, then renamed into
place) with the envelope sender and recipients, whether the session was
encrypted, the user that logged in (or null) and the message text.

With USER:PASSWORD the AUTH mechanisms PLAIN and LOGIN accept exactly those
credentials; without, every login is refused. Mail is accepted either way.
"""

import base64
import itertools
import json
import os

from aiosmtpd.smtp import MISSING


class StoreHandler:
    def __init__(self, folder, credentials=None):
        self.folder = folder
        self.credentials = credentials
        self.counter = itertools.count(1)
        os.makedirs(folder, exist_ok=True)

    @classmethod
    def from_cli(cls, parser, *args):
        if not args:
            parser.error("smtp_store.StoreHandler needs a folder")
        credentials = None
        if len(args) > 1:
            user, _, password = args[1].partition(":")
            credentials = (user, password)
        return cls(args[0], credentials)

    async def handle_AUTH(self, server, session, envelope, args):
        mechanism = args[0].upper()
        if mechanism == "PLAIN":
            if len(args) == 2:
                try:
                    blob = base64.b64decode(args[1], validate=True)
                except ValueError:
                    return "501 5.5.2 Can't decode base64"
            else:
                blob = await server.challenge_auth("")
                if blob is MISSING:
                    return None
            parts = blob.split(b"\0")
            if len(parts) != 3:
                return "501 5.5.2 Malformed PLAIN response"
            user, password = parts[1], parts[2]
        elif mechanism == "LOGIN":
            user = await server.challenge_auth("Username:")
            if user is MISSING:
                return None
            password = await server.challenge_auth("Password:")
            if password is MISSING:
                return None
        else:
            return "504 5.5.4 Unrecognized authentication type"
        user = user.decode("utf-8", "replace")
        password = password.decode("utf-8", "replace")
        if self.credentials is None or (user, password) != self.credentials:
            return "535 5.7.8 Authentication credentials invalid"
        session.authenticated = True
        session.stored_user = user
        return "235 2.7.0 Authentication successful"

    async def handle_DATA(self, server, session, envelope):
        transport = server.transport
        tls = session.ssl is not None or (
            transport is not None and transport.get_extra_info("ssl_object") is not None)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "tls": tls,
            "user": getattr(session, "stored_user", None),
            "content": envelope.original_content.decode("utf-8", "replace"),
        }
        n = next(self.counter)
        path = os.path.join(self.folder, f"{n:04d}.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(path + ".tmp", path)
        return "250 2.0.0 OK"
