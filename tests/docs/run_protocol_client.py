#!/usr/bin/env python3
"""Runs the Python client of docs/protocol.md against the demo instrument.

Copies the demo root folder to a temporary folder, serves it on a free port with qvsim's
default instrument (plus the keypad and joystick, as tools/demo does), runs the client exactly
as the document prints it, and checks the PGM file it writes.
"""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def extract_client(doc_path):
    text = open(doc_path, encoding="utf-8").read()
    section = text.split("## A client in Python", 1)
    if len(section) != 2:
        sys.exit("docs/protocol.md has no section 'A client in Python'")
    m = re.search(r"```python\n(.*?)```", section[1], re.S)
    if not m:
        sys.exit("the section 'A client in Python' has no python block")
    return m.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(done, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if done():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def sim_request(control, line):
    """One control request to qvsim; its reply lines up to "ok" (an "error" line fails)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(control)
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not re.search(rb"(^|\n)(ok|error[^\n]*)\n", reply):
            piece = s.recv(4096)
            if not piece:
                break
            reply += piece
    lines = reply.splitlines()
    if not lines or lines[-1] != b"ok":
        raise RuntimeError("qvsim refused %r: %r" % (line, reply))


def demo_environment(env, bin_dir, root):
    """What tools/demo gives the controller: the simulated vendor libraries of the same build."""
    libs = {"RK200_PVCAM_LIB": "libpvcamsim.so", "RK200_CLSER_LIB": "libpcosim_clser.so",
            "RK200_FGLIB_LIB": "libpcosim_fg.so", "RK200_DIO_LIB": "libdiosim.so"}
    for var, lib in libs.items():
        if os.path.exists(os.path.join(bin_dir, lib)):
            env[var] = os.path.join(bin_dir, lib)
    for var, names in (("PVCAMSIM_CONFIG", ("pvcamsim-demo.conf", "pvcamsim.conf")), ("PCOSIM_CONFIG", ("pcosim.conf",))):
        for name in names:
            if os.path.exists(os.path.join(root, name)):
                env[var] = os.path.join(root, name)
                break


def stop(proc, sig, seconds):
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Client:
    """A client connection that reads replies up to their backslash."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def _fill(self, done):
        while not done():
            piece = self.sock.recv(65536)
            if not piece:
                raise RuntimeError("the controller closed the connection")
            self.pending += piece

    def reply(self):
        """The bytes up to and with the next backslash."""
        self._fill(lambda: b"\\" in self.pending)
        head, _, self.pending = self.pending.partition(b"\\")
        return head + b"\\"

    def exactly(self, n):
        self._fill(lambda: len(self.pending) >= n)
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def request(self, text):
        self.send(text)
        return self.reply().decode("latin-1")


def show_tail(path):
    """The end of a program's output, for a failure's report."""
    sys.stdout.write(open(path, errors="replace").read()[-4000:])


def stop_both(controller, sim):
    if controller:
        stop(controller, signal.SIGTERM, 30)
    stop(sim, signal.SIGTERM, 20)


def serve_on_a_free_port(ini):
    """Points the INI file's "Network Port" at a free port; returns the port."""
    port = free_port()
    text = open(ini, encoding="latin-1").read()
    text, n = re.subn(r"(?m)^Network Port *=.*$", "Network Port = %d" % port, text)
    if n != 1:
        sys.exit(ini + " has no single 'Network Port' key")
    open(ini, "w", encoding="latin-1").write(text)
    return port


def qvsim_devices(qvsim, extra):
    """The -d arguments of qvsim's default instrument and the extra kinds."""
    kinds = [line.split()[0] for line in subprocess.run([qvsim, "-l"], capture_output=True, text=True,
                                                        check=True).stdout.splitlines()
             if line.rstrip().endswith("[default]")]
    devices = []
    for kind in kinds + extra:
        devices += ["-d", kind]
    return devices


@contextlib.contextmanager
def demo_instrument(bin_dir, source_dir, tmp):
    """The demo root folder copied below tmp and served on a free port with qvsim's default
    instrument (plus the keypad and joystick, as tools/demo does); yields the port and the root
    folder while the controller runs, and stops both afterwards. The controller's output goes
    to tmp/controller.out and is shown when the body fails."""
    root = os.path.join(tmp, "demo")
    shutil.copytree(os.path.join(source_dir, "demo"), root, ignore=shutil.ignore_patterns("sim", "log", "temp"))
    for folder in ("log", "data", "temp"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    port = serve_on_a_free_port(os.path.join(root, "config", "rk200_qv.ini"))
    devices = qvsim_devices(os.path.join(bin_dir, "qvsim"), ["xkeys", "joystick"])
    sim_dir = os.path.join(root, "sim")
    env = dict(os.environ, rk200_qv=root, RK200_USB_SIM_DIR=sim_dir)
    demo_environment(env, bin_dir, root)
    sim_out = open(os.path.join(tmp, "qvsim.out"), "w")
    ctl_out = open(os.path.join(tmp, "controller.out"), "w")
    sim = subprocess.Popen([os.path.join(bin_dir, "qvsim")] + devices + [sim_dir], stdout=sim_out,
                           stderr=subprocess.STDOUT)
    controller = None
    try:
        control = os.path.join(sim_dir, "control")
        wait_for(lambda: os.path.exists(control), 30, "qvsim")
        # The demo's own settings of the simulated devices, as tools/demo sends them.
        requests = os.path.join(root, "qvsim.requests")
        if os.path.exists(requests):
            for line in open(requests, encoding="utf-8"):
                line = line.strip()
                if line and not line.startswith("#"):
                    wait_for(lambda: os.path.exists(control), 30, "qvsim")
                    sim_request(control, line)
        controller = subprocess.Popen([os.path.join(bin_dir, "rk200_qv_tavi102"), "-nopw", "-nq"], cwd=root,
                                      env=env, stdin=subprocess.DEVNULL, stdout=ctl_out, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        wait_for(lambda: accepts(port) or controller.poll() is not None, 60, "the controller's port")
        if controller.poll() is not None:
            raise RuntimeError("the controller ended at start-up")
        yield port, root
    except Exception:
        ctl_out.flush()
        show_tail(os.path.join(tmp, "controller.out"))
        raise
    finally:
        stop_both(controller, sim)


def main():
    bin_dir, source_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    client = extract_client(os.path.join(source_dir, "docs", "protocol.md"))
    with tempfile.TemporaryDirectory(prefix="rk_doc_client_") as tmp:
        client_path = os.path.join(tmp, "qv_client.py")
        open(client_path, "w").write(client)
        with demo_instrument(bin_dir, source_dir, tmp) as (port, _):
            image = os.path.join(tmp, "image.pgm")
            run = subprocess.run([sys.executable, client_path, "127.0.0.1", str(port), image], capture_output=True,
                                 text=True, timeout=180)
            print(run.stdout, run.stderr)
            if run.returncode != 0:
                raise RuntimeError("the client failed (exit %d)" % run.returncode)
            data = open(image, "rb").read()
            m = re.match(rb"P5\n(\d+) (\d+)\n65535\n", data)
            if not m:
                raise RuntimeError("not a 16-bit PGM file")
            cols, rows = int(m.group(1)), int(m.group(2))
            if (cols, rows) != (64, 48) or len(data) != m.end() + cols * rows * 2:
                raise RuntimeError("the PGM file is %d x %d with %d bytes" % (cols, rows, len(data)))
            # The emulated camera's dark noise and signal are never all zero.
            if not any(data[m.end():]):
                raise RuntimeError("the image is all zero")
    print("the client of docs/protocol.md read an image from the demo")


if __name__ == "__main__":
    main()
