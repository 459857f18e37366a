"""A submission server for the connector tests: aiosmtpd on two free loopback ports, one that
requires STARTTLS and one with TLS from the first byte, both requiring AUTH. Every accepted
message is written to the output folder as <n>.eml, preceded by one JSON line with the envelope.
Prints "READY <starttls port> <implicit TLS port>" once both listen; runs until terminated."""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    a = p.parse_args()

    lock = threading.Lock()
    count = [0]

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                n = count[0]
            head = json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos})
            tmp = os.path.join(a.out, f"{n}.tmp")
            with open(tmp, "wb") as f:
                f.write(head.encode() + b"\n" + envelope.original_content)
            os.rename(tmp, os.path.join(a.out, f"{n}.eml"))
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login == a.user.encode()
              and data.password == a.password.encode())
        return AuthResult(success=ok, handled=False)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    starttls_port, tls_port = free_port(), free_port()
    starttls = Controller(Handler(), hostname="127.0.0.1", port=starttls_port, server_hostname="localhost",
                          tls_context=ctx, require_starttls=True, authenticator=authenticator,
                          auth_required=True)
    implicit = Controller(Handler(), hostname="127.0.0.1", port=tls_port, server_hostname="localhost",
                          ssl_context=ctx, authenticator=authenticator, auth_required=True,
                          auth_require_tls=False)
    starttls.start()
    implicit.start()
    print(f"READY {starttls_port} {tls_port}", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    starttls.stop()
    implicit.stop()


if __name__ == "__main__":
    sys.exit(main())
