"""quoltvpn-control run by itself: from the build tree and from an install prefix, its command line,
its start failures, Ctrl+C, and the --provision-worker switch."""
import json
import os
import pathlib
import resource
import selectors
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

# The build folder of this program alone: installing it installs the program and its web UI.
BUILD = pathlib.Path(os.environ["QUOLT_CONTROL_BUILD_DIR"])
BIN = pathlib.Path(os.environ["QUOLT_BIN_DIR"])
# The web UI as the build staged it beside the programs: its app.js is joined from web/src.
WEB = BIN.parent / "share" / "quoltvpn" / "apps" / "control" / "web"
LISTENING = "QuoltVPN control listening\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(**changes):
    env = {k: v for k, v in os.environ.items() if k not in ("QUOLT_TOKEN", "QUOLT_DATA")}
    env.update(changes)
    return env


def first_line(process, limit=20.0):
    """The first line of standard output, or '' when the program ends or stays silent."""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    line = b""
    deadline = time.monotonic() + limit
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        if not selector.select(deadline - time.monotonic()):
            break
        chunk = os.read(process.stdout.fileno(), 1)
        if not chunk:
            break
        line += chunk
    selector.close()
    return line.decode()


def fetch(port, path, token=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=20) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Standalone(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quolt-standalone-")
        self.addCleanup(self.tmp.cleanup)
        self.folder = pathlib.Path(self.tmp.name)

    def launch(self, program, args, env):
        process = subprocess.Popen([str(program), *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stderr.close)
        return process

    def serve_and_interrupt(self, program, args, env, data, stop=signal.SIGINT):
        """Starts the service, checks what it serves, then stops it with the signal `stop`."""
        process = self.launch(program, args, env)
        self.assertEqual(first_line(process), LISTENING)
        port = int(args[args.index("--port") + 1]) if "--port" in args else \
            int(next(a for a in args if a.startswith("--port=")).split("=", 1)[1])
        token = (data / "control.token").read_text()
        self.assertRegex(token, r"^[A-Za-z0-9_-]{48}\n$")
        for name in ("index.html", "app.js", "app.css"):
            status, body = fetch(port, "/" if name == "index.html" else "/" + name)
            self.assertEqual((status, body), (200, (WEB / name).read_bytes()))
        status, body = fetch(port, "/api/config", token.strip())
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"deployments": [], "profiles": [], "local": False})
        self.assertEqual(fetch(port, "/api/config")[0], 401)
        process.send_signal(stop)
        self.assertEqual(process.wait(timeout=20), 0)
        self.assertEqual(process.stderr.read(), b"")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_runs_from_the_build_tree(self):
        data = self.folder / "data" / "control"
        port = free_port()
        self.serve_and_interrupt(BIN / "quoltvpn-control", ["--data", str(data), "--port", str(port)],
                                 environment(), data)
        self.assertEqual(sorted(p.name for p in data.iterdir()), ["config.json", "control.token"])

    def test_runs_from_an_install_prefix(self):
        prefix = self.folder / "prefix"
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        # The data folder from QUOLT_DATA; options in their --name=value form.
        data = self.folder / "from-env"
        port = free_port()
        self.serve_and_interrupt(prefix / "bin" / "quoltvpn-control",
                                 ["--bind=127.0.0.1", f"--port={port}"],
                                 environment(QUOLT_DATA=str(data)), data, stop=signal.SIGTERM)

    def test_failures_end_with_a_status_and_a_message(self):
        program = BIN / "quoltvpn-control"
        data = str(self.folder / "control")
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        cases = [
            ("short token", ["--data", data, "--port", "0"], {"QUOLT_TOKEN": "x" * 31}, 1,
             "Owner token is too short"),
            ("port taken", ["--data", data, "--port", str(busy.getsockname()[1])], {}, 1,
             "Address already in use"),
            ("bad address", ["--data", data, "--bind", "localhost:1"], {}, 1, "localhost:1"),
            ("bad port", ["--data", data, "--port", "65536"], {}, 2, "--port"),
            ("unknown option", ["--data", data, "--verbose"], {}, 2, "--verbose"),
            ("missing value", ["--data"], {}, 2, "--data"),
        ]
        for what, args, env, status, message in cases:
            with self.subTest(what):
                done = subprocess.run([str(program), *args], capture_output=True, timeout=20,
                                      env=environment(**env))
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout, b"")
                self.assertIn(message, done.stderr.decode())

    def test_idle_connections_never_keep_the_owner_out(self):
        # Far more idle connections than the service has descriptors: each new one pushes out the
        # one that has waited longest for its request, so a real request still gets its answer.
        limit = 128

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        port = free_port()
        process = subprocess.Popen(
            [str(BIN / "quoltvpn-control"), "--data", str(self.folder), "--port", str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=few_descriptors,
            env=environment(QUOLT_TOKEN="t" * 40))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.addCleanup(process.stdout.close)
        self.assertEqual(first_line(process), LISTENING)
        # This side needs a descriptor for each of them.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < 1024:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        idle = []
        self.addCleanup(lambda: [c.close() for c in idle])
        for _ in range(300):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=20))
        started = time.monotonic()
        self.assertEqual(fetch(port, "/healthz"), (200, b'{"status": "ok"}'))
        print(f"/healthz behind 300 idle connections: {time.monotonic() - started:.3f} s")
        # The oldest idle ones were closed by the service, without a reply.
        idle[0].settimeout(20)
        self.assertEqual(idle[0].recv(1), b"")
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=20), 0)

    def test_provision_worker_switch_leaves_the_service(self):
        # Anywhere on the command line, it runs the worker and never the service.
        for args in (["--provision-worker"], ["--port", "0", "--provision-worker"]):
            with self.subTest(args=args):
                done = subprocess.run([str(BIN / "quoltvpn-control"), *args], capture_output=True,
                                      timeout=20, input=b"", env=environment(QUOLT_DATA=str(self.folder)))
                self.assertNotIn(b"listening", done.stdout)
                self.assertEqual(done.stdout, b'{"event": "complete", "status": "failed", "text": '
                                 b'"ValidationError: setup stopped; inspect the preceding progress '
                                 b'messages"}\n')
                self.assertEqual(done.returncode, 1)
                self.assertEqual(list(self.folder.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
