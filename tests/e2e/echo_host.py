"""Starts the transport's echo host for a test and stops it again (shared by the Python clients)."""
import os
import select
import ssl
import subprocess
import tempfile

CERTIFICATE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "websocket", "make-test-certificates")


def make_certificates(folder):
    """A throw-away CA, server and client certificates with their keys in the folder (see the script)."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run([CERTIFICATE_SCRIPT, folder], check=True, timeout=60)


def client_tls_context(folder):
    """A client context that verifies the server against the test CA and shows the client certificate."""
    context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
    context.load_cert_chain(
        os.path.join(folder, "client-crt.pem"), os.path.join(folder, "client-key.pem"), password="vormplated-gusnir-ohbl"
    )
    return context


class EchoHost:
    """The echo host program, listening on a free port of 127.0.0.1, with a root of its own; with
    tls, it serves wss:// with fresh certificates in tls_folder."""

    def __init__(self, binary, arguments=(), tls=False):
        self.binary = os.path.abspath(binary)
        self.arguments = list(arguments) + (["--tls"] if tls else [])
        self.tls = tls
        self.root = None
        self.tls_folder = None
        self.process = None
        self.port = None

    def __enter__(self):
        self.root = tempfile.TemporaryDirectory(prefix="talvon-e2e-")
        environment = dict(os.environ, TALVON_ROOT=self.root.name)
        self.tls_folder = os.path.join(self.root.name, "tls")
        if self.tls:
            make_certificates(self.tls_folder)
        self.process = subprocess.Popen(
            [self.binary] + self.arguments,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=environment,
            cwd=self.tls_folder if self.tls else None,
        )
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("port "):
            self.__exit__(None, None, None)
            raise RuntimeError("the echo host did not report its port")
        self.port = int(line.split()[1])
        return self

    def __exit__(self, *_):
        # The host ends when its standard input closes.
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.root.cleanup()

    def memory_kib(self, field):
        """A memory figure of the host from /proc, in KiB (VmRSS, VmHWM)."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError(f"no {field} for the echo host")


def utf8_text(size):
    """A text of exactly size bytes in UTF-8, with characters of every UTF-8 length."""
    pattern = "a\u00e9\u20ac\U0001F600z"
    encoded = len(pattern.encode())
    text = pattern * (size // encoded)
    return text + "x" * (size - len(text.encode()))


def run_checks(checks, run):
    """Runs each check with run(check) and returns (name, error) pairs for report(); a failing
    check does not stop the ones after it."""
    results = []
    for check in checks:
        try:
            run(check)
            results.append((check.__name__, None))
        except Exception as error:  # every failure is reported, the run goes on
            results.append((check.__name__, repr(error)))
    return results


def report(results):
    """Prints each check and the closing count line; returns the exit code."""
    for name, error in results:
        print(("PASS " if error is None else "FAIL ") + name + ("" if error is None else f": {error}"))
    failed = sum(1 for _, error in results if error is not None)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0
