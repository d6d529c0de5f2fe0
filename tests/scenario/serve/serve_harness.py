"""Runs `vcomsim serve` for a test and talks to its RFC 2217 server.

VcomsimServe starts vcomsim on a configuration of one converter with a
loopback plug (COM5), waits until it says where it serves, and at the end
stops it with SIGINT and checks that it shut down clean (exit status 0).
TelnetClient is a bare RFC 2217 client for what pyserial does not expose:
raw bytes, queries of the value in force, malformed input.
"""

import json
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT_OPTION = 44

# Generous: the machine shares its processors with other test runs.
BOUND_SECONDS = 20


class VcomsimServe:
    def __init__(self, vcomsim, extra_device_keys=None, pty=False, capture=False):
        self.folder = tempfile.mkdtemp(prefix="vcomsim_serve_")
        serve = {"rfc2217": {"port": 0}}
        if pty:
            serve["pty"] = {"link": os.path.join(self.folder, "COM5")}
        device = {
            "name": "serial",
            "model": "converter",
            "farEnd": "loopbackPlug",
            "registry": {"PortName": "COM5", "EndPointCaps": 2},
            "drivers": {"function": "zevusbdv", "upperFilters": ["zevvcom"]},
            "serve": serve,
        }
        device.update(extra_device_keys or {})
        self.config = os.path.join(self.folder, "serve.json")
        with open(self.config, "w") as out:
            json.dump({"devices": [device]}, out)
        self.trace = os.path.join(self.folder, "trace.txt")
        self.capture = os.path.join(self.folder, "bus.pcap")
        command = [vcomsim, "serve", "--quiet", "--config", self.config, "--trace-kind", "bus", "--trace-file", self.trace]
        if capture:
            command += ["--capture", self.capture]
        self.process = subprocess.Popen(
            command,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.output = ""
        self.unread = b""
        self.port = None
        self.pty_link = None
        self.line_port = None
        wants_line = "farEnd" in (extra_device_keys or {})
        deadline = time.monotonic() + BOUND_SECONDS
        while self.port is None or (pty and self.pty_link is None) or (wants_line and self.line_port is None):
            line = self._read_line(deadline)
            found = re.search(r"serving COM5 at rfc2217://127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
            found = re.search(r"serving COM5 at (\S+) -> ", line)
            if found:
                self.pty_link = found.group(1)
            found = re.search(r"serving the line of serial at 127\.0\.0\.1:(\d+)", line)
            if found:
                self.line_port = int(found.group(1))

    def _read_line(self, deadline):
        # Straight from the descriptor: a buffered reader could hold lines
        # that select() then never reports.
        fd = self.process.stdout.fileno()
        while b"\n" not in self.unread and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
            chunk = os.read(fd, 4096) if ready else b""
            if ready and not chunk:
                break
            self.unread += chunk
        if b"\n" in self.unread:
            line, self.unread = self.unread.split(b"\n", 1)
            text = line.decode(errors="replace") + "\n"
            self.output += text
            return text
        self.process.kill()
        raise AssertionError("vcomsim serve did not start serving:\n" + self.output +
                             self.process.stderr.read().decode(errors="replace"))

    def stop(self):
        """SIGINT, as Ctrl-C; vcomsim must close everything and exit 0."""
        self.process.send_signal(signal.SIGINT)
        try:
            out, err = self.process.communicate(timeout=BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError("vcomsim serve did not stop after SIGINT:\n" + self.output +
                                 (out + err).decode(errors="replace"))
        self.output += (self.unread + out).decode(errors="replace")
        if self.process.returncode != 0:
            raise AssertionError("vcomsim serve exited with %d:\n%s%s" % (self.process.returncode, self.output,
                                                                            err.decode(errors="replace")))
        return self.output

    def url(self):
        return "rfc2217://127.0.0.1:%d" % self.port


class TelnetClient:
    """A bare client: takes the COM port option and reads what comes."""

    def __init__(self, port, take_option=True):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=BOUND_SECONDS)
        self.pending = b""
        self.data = b""
        self.answers = []
        if take_option:
            self.send(bytes([IAC, DO, COM_PORT_OPTION, IAC, WILL, 0, IAC, DO, 0]))

    def send(self, raw):
        self.socket.sendall(raw)

    def command(self, code, value=b""):
        payload = bytes([code]) + value
        self.send(bytes([IAC, SB, COM_PORT_OPTION]) + payload.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE]))

    def receive(self, timeout):
        """Reads for at most `timeout` seconds; False once the server closed."""
        ready, _, _ = select.select([self.socket], [], [], timeout)
        if not ready:
            return True
        chunk = self.socket.recv(65536)
        if not chunk:
            return False
        self.pending += chunk
        self._parse()
        return True

    def _parse(self):
        while self.pending:
            at = self.pending.find(bytes([IAC]))
            if at < 0:
                self.data += self.pending
                self.pending = b""
                return
            self.data += self.pending[:at]
            self.pending = self.pending[at:]
            if len(self.pending) < 2:
                return
            verb = self.pending[1]
            if verb == IAC:
                self.data += b"\xff"
                self.pending = self.pending[2:]
            elif verb in (DO, DONT, WILL, WONT):
                if len(self.pending) < 3:
                    return
                self.pending = self.pending[3:]
            elif verb == SB:
                end = self.pending.find(bytes([IAC, SE]))
                while end >= 0 and self.pending[:end].replace(b"\xff\xff", b"").endswith(b"\xff"):
                    end = self.pending.find(bytes([IAC, SE]), end + 1)
                if end < 0:
                    return
                body = self.pending[3:end].replace(b"\xff\xff", b"\xff")
                self.answers.append((body[0], body[1:]))
                self.pending = self.pending[end + 2:]
            else:
                self.pending = self.pending[2:]

    def wait_for(self, condition, what):
        deadline = time.monotonic() + BOUND_SECONDS
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s; answers %r" % (what, BOUND_SECONDS, self.answers))
            if not self.receive(0.5) and not condition():
                raise AssertionError("the server closed the connection waiting for " + what)

    def answer(self, code, value=b""):
        """Sends a command and returns the value of its answer."""
        self.answers = [a for a in self.answers if a[0] != code + 100]
        self.command(code, value)
        self.wait_for(lambda: any(a[0] == code + 100 for a in self.answers), "answer to command %d" % code)
        return next(a[1] for a in self.answers if a[0] == code + 100)

    def close(self):
        self.socket.close()
