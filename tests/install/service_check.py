#!/usr/bin/env python3
"""Runs the installed controller as README.md's systemd unit runs it and asks for what a
service must be able to write: the GETBACKUP archive and the files of SFIO_ZSWEEP.

Arguments: the install prefix (the root folder), the source folder, the build's bin folder
(for the simulated camera libraries) and, when run as root, the account the service runs as. The unit's WorkingDirectory, Environment and ExecStart are
taken from README.md, with /opt/rk200_qv read as the prefix. The service's account may write
only what README.md gives it (config/, data/, log/, temp/): the caller has taken the write
permission of the root folder and bin/ away.
"""
import io
import os
import pwd
import re
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
from run_protocol_client import (Client, accepts, demo_environment, qvsim_devices,  # noqa: E402
                                 serve_on_a_free_port, show_tail, sim_request, stop_both, wait_for)


def unit(readme, prefix):
    """The systemd unit's settings from README.md: working folder, environment, argument vector."""
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"\n    \[Service\]\n(.*?)\n\n", text, re.S)
    if not m:
        sys.exit("README.md shows no [Service] section")
    settings = {"Environment": []}
    for line in m.group(1).splitlines():
        key, _, value = line.strip().partition("=")
        value = value.replace("/opt/rk200_qv", prefix)
        if key == "Environment":
            settings["Environment"].append(value.split("=", 1))
        else:
            settings[key] = value
    return settings["WorkingDirectory"], dict(settings["Environment"]), settings["ExecStart"].split()


def main():
    prefix, source, bin_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    # The simulator and the controller run as the service's account; the test itself reads
    # what they wrote.
    account = {}
    if len(sys.argv) > 4:
        account = {"user": sys.argv[4], "group": pwd.getpwnam(sys.argv[4]).pw_gid, "extra_groups": []}
    workdir, environment, argv = unit(os.path.join(source, "README.md"), prefix)
    if not argv[0].startswith(prefix + "/bin/"):
        sys.exit("the unit does not start the installed controller: " + argv[0])
    port = serve_on_a_free_port(os.path.join(prefix, "config", "rk200_qv.ini"))

    sim_dir = os.path.join(prefix, "sim")
    env = dict(os.environ, RK200_USB_SIM_DIR=sim_dir, **environment)
    demo_environment(env, bin_dir, os.path.join(source, "demo"))
    env.pop("RK200_DIO_LIB", None)
    with tempfile.TemporaryDirectory(prefix="rk_service_") as tmp:
        devices = qvsim_devices(os.path.join(prefix, "bin", "qvsim"), ["xkeys"])
        sim_out = open(os.path.join(tmp, "qvsim.out"), "w")
        ctl_out = open(os.path.join(tmp, "controller.out"), "w")
        sim = subprocess.Popen([os.path.join(prefix, "bin", "qvsim")] + devices + [sim_dir], stdout=sim_out,
                               stderr=subprocess.STDOUT, **account)
        controller = None
        try:
            control = os.path.join(sim_dir, "control")
            wait_for(lambda: os.path.exists(control), 30, "qvsim")
            for line in open(os.path.join(source, "demo", "qvsim.requests"), encoding="utf-8"):
                line = line.strip()
                if line and not line.startswith("#"):
                    sim_request(control, line)
            controller = subprocess.Popen(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=ctl_out,
                                          stderr=subprocess.STDOUT, start_new_session=True, **account)
            wait_for(lambda: accepts(port) or controller.poll() is not None, 120, "the controller's port")
            if controller.poll() is not None:
                raise RuntimeError("the controller ended at start-up")
            client = Client(port)
            reply = client.request("INIT,XYZ;")
            if reply != "\\":
                raise RuntimeError("INIT answered " + reply)

            # GETBACKUP: the size, a backslash, the archive, then the reply's backslash.
            client.send("GETBACKUP;")
            size = client.reply().decode(errors="replace")[:-1]
            if not size.isdigit():
                raise RuntimeError("GETBACKUP answered " + size)
            archive = client.exactly(int(size))
            reply = client.reply()
            if reply != b"\\":
                raise RuntimeError("GETBACKUP ended with " + reply.decode(errors="replace"))
            names = zipfile.ZipFile(io.BytesIO(archive)).namelist()
            if "config/rk200_qv.ini" not in names:
                raise RuntimeError("the archive holds " + " ".join(names))

            # SFIO_ZSWEEP: the start marker's backslash, the progress, "E", then the reply's.
            reply = client.request("SFIO_ZSWEEP,-2,2,1,service;")
            if reply != "\\":
                raise RuntimeError("SFIO_ZSWEEP answered " + reply)
            streamed = client.reply().decode(errors="replace")
            if not streamed.startswith("S") or not streamed.endswith("E\\"):
                raise RuntimeError("SFIO_ZSWEEP streamed " + streamed)
            for path in (os.path.join(prefix, "data", "sfio", "serviceW.csv"), os.path.join(workdir, "rawSweep.csv")):
                if not os.path.isfile(path) or os.path.getsize(path) == 0:
                    raise RuntimeError("SFIO_ZSWEEP wrote no " + path)
            if client.request("QUIT;") != "\\":
                raise RuntimeError("QUIT was refused")
            client.reply()
            controller.wait(60)
        except Exception:
            ctl_out.flush()
            show_tail(os.path.join(tmp, "controller.out"))
            raise
        finally:
            stop_both(controller, sim)
    print("the service wrote the GETBACKUP archive and the SFIO_ZSWEEP files")


if __name__ == "__main__":
    main()
