"""The real device panel behind TLS, and a few misbehaving TLS servers, for the desktop's HTTP client
and panel download tests. Everything listens on 127.0.0.1 only.

panel_front.py <folder of the panel's test fixture>

Prints one JSON line:
  panel     https://localhost:P  a TLS front that passes every connection byte for byte to the panel
  panel_ip  https://127.0.0.1:P  the same front under a name its certificate does not carry
  plain     http://127.0.0.1:Q   the panel itself
  redirect  https://localhost:R  answers 302 with a Location on the panel front; a path that starts
                                 with /301/, /303/, /307/ or /308/ picks that status instead, and a
                                 path holding /no-location/ answers 302 without a Location
  oversize  https://localhost:S  answers 200 with 40000 bytes of profile lines. Paths that end in
                                 /<form>-<N>/conf answer the device's profile padded with comment
                                 lines to N bytes, for the form "bom" behind a byte-order mark,
                                 for "plain" without; a path starting with /endless/ streams a
                                 chunked body that never ends properly (it stops after 64 MiB)
  silent    https://localhost:T  reads the request and never answers
  token, device, profile         the panel's token, its device "pc" and that device's profile text
  ca, other_ca                   the CA that signed the servers' certificate (for "localhost" only),
                                 and an unrelated CA
The panel stops and every file goes when standard input ends.
"""

import http
import json
import os
import secrets
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

IO_LIMIT = 30  # seconds any single read or write on a connection may wait
CONNECTION_LIMIT = 60  # seconds a connection may live at all
HEAD_LIMIT = 64 * 1024
OVERSIZE_LENGTH = 40000
ENDLESS_LIMIT = 64 * 1024 * 1024
DEVICE = "pc"

stopping = threading.Event()


def openssl(*argv, cwd):
    subprocess.run(("openssl",) + argv, cwd=cwd, check=True, timeout=60, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name):
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", "/CN=QuoltVPN test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, name + ".pem")


def make_server_certificate(folder):
    """A certificate for the DNS name localhost alone: no IP address in it."""
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName = DNS:localhost\n"
                "basicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", str(secrets.randbits(63)), "-days", "2", "-extfile", "server.ext",
            "-out", "server.pem", cwd=folder)
    return os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


def read_head(tls):
    """The request's head; returns its path ("" when the client sent no complete head)."""
    head = b""
    while b"\r\n\r\n" not in head:
        if len(head) > HEAD_LIMIT:
            return ""
        data = tls.recv(4096)
        if not data:
            return ""
        head += data
    words = head.split(b"\r\n", 1)[0].split(b" ")
    return words[1].decode("latin-1") if len(words) == 3 else ""


def wait_for_close(conn):
    """Keeps a connection open, unanswered, until the client closes it or the limit runs out."""
    deadline = time.monotonic() + CONNECTION_LIMIT
    while time.monotonic() < deadline and not stopping.is_set():
        readable, _, _ = select.select([conn], [], [], 1.0)
        if readable and not conn.recv(4096):
            return


class Listener:
    """A TLS listener on a free port of 127.0.0.1; each connection is handled on a thread."""

    def __init__(self, context, handle):
        self.context = context
        self.handle = handle
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.socket.settimeout(0.5)
        self.port = self.socket.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, host="localhost"):
        return f"https://{host}:{self.port}"

    def _accept(self):
        while not stopping.is_set():
            try:
                conn, _ = self.socket.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(IO_LIMIT)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                self.handle(tls)
        except (OSError, ssl.SSLError):
            pass  # a client that refuses the certificate or hangs up is part of the tests
        finally:
            conn.close()

    def close(self):
        self.socket.close()
        self.thread.join(5)


def front(panel_port):
    def forward(tls):
        with socket.create_connection(("127.0.0.1", panel_port), timeout=IO_LIMIT) as plain:
            deadline = time.monotonic() + CONNECTION_LIMIT
            while time.monotonic() < deadline and not stopping.is_set():
                # Bytes already decrypted inside the TLS layer do not make the socket readable.
                if tls.pending():
                    readable = [tls]
                else:
                    readable, _, _ = select.select([tls, plain], [], [], 1.0)
                for source in readable:
                    data = source.recv(65536)
                    if not data:
                        return
                    (plain if source is tls else tls).sendall(data)
    return forward


def redirect(panel_url):
    def answer(tls):
        path = read_head(tls)
        if not path:
            return
        first = path.split("/")[1] if path.count("/") > 1 else ""
        status = int(first) if first in ("301", "303", "307", "308") else 302
        head = f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
        if "/no-location/" not in path:
            head += f"Location: {panel_url}{path}\r\n"
        head += "Content-Length: 0\r\nConnection: close\r\n\r\n"
        tls.sendall(head.encode())
    return answer


def oversize(profile):
    line = b"AllowedIPs = 0.0.0.0/0, ::/0\n"
    body = (b"[Interface]\n" + line * (OVERSIZE_LENGTH // len(line) + 1))[:OVERSIZE_LENGTH]

    def answer(tls):
        path = read_head(tls)
        if not path:
            return
        if path.startswith("/endless/"):
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"4000\r\n" + (line * (0x4000 // len(line) + 1))[:0x4000] + b"\r\n"
            sent = 0
            deadline = time.monotonic() + CONNECTION_LIMIT
            while sent < ENDLESS_LIMIT and time.monotonic() < deadline:
                tls.sendall(chunk)
                sent += 0x4000
            return  # no last chunk: a client that read all of it sees a broken transfer
        text = body
        device = path.split("/")[-2] if path.endswith("/conf") else ""
        form, _, size = device.partition("-")
        if form in ("bom", "plain") and size.isdigit() and int(size) <= OVERSIZE_LENGTH:
            text = (b"\xef\xbb\xbf" if form == "bom" else b"") + padded(profile, int(size))
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"Content-Length: " + str(len(text)).encode() + b"\r\nConnection: close\r\n\r\n"
                    + text)
    return answer


def padded(profile, size):
    """The profile with comment lines after it, exactly `size` bytes long."""
    text = profile.encode()
    while len(text) < size:
        left = size - len(text)
        text += b"#" + b"x" * (min(left, 100) - 2) + b"\n" if left >= 2 else b"\n"
    return text


def silent(tls):
    if read_head(tls):
        wait_for_close(tls)


def main():
    os.umask(0o077)
    sys.path.insert(0, sys.argv[1])
    import fixture

    folder = tempfile.mkdtemp(prefix="quolt-panel-front-")
    server = None
    listeners = []
    try:
        ca = make_ca(folder, "ca")
        other_ca = make_ca(folder, "other_ca")
        certificate, key = make_server_certificate(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)

        server = fixture.Server()
        server.tool("manage_amneziawg.sh", "add", DEVICE)
        server.start(port=0)
        status, _, data = server.request("GET", f"/api/profile/{DEVICE}/conf")
        if status != 200:
            raise RuntimeError(f"the panel gave no profile: {status}")
        profile = data.decode()

        panel = Listener(context, front(server.port))
        listeners.append(panel)
        for handle in (redirect(panel.url()), oversize(profile), silent):
            listeners.append(Listener(context, handle))
        print(json.dumps({
            "panel": panel.url(),
            "panel_ip": panel.url("127.0.0.1"),
            "plain": f"http://127.0.0.1:{server.port}",
            "redirect": listeners[1].url(),
            "oversize": listeners[2].url(),
            "silent": listeners[3].url(),
            "token": server.token,
            "device": DEVICE,
            "profile": profile,
            "ca": ca,
            "other_ca": other_ca,
        }), flush=True)
        for _ in sys.stdin:
            pass
    finally:
        stopping.set()
        for listener in listeners:
            listener.close()
        if server is not None:
            server.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
