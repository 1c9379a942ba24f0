#!/usr/bin/env python3
"""What the documents say the controller does, tried on the controller itself.

Each case names the document, the text it must hold and what the controller must answer: the
controller without a root folder (docs/configuration.md), the separator limit of a command
(docs/protocol.md), and on the demo instrument the AUTOFOCUS ranges, a wheel move past its
travel and SYSTEST ended by the client (docs/commands.md).
Arguments: the build's bin folder and the source folder.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_protocol_client import Client, accepts, demo_instrument, free_port, stop, wait_for  # noqa: E402

failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def documented(doc, text):
    check(" ".join(text.split()) in " ".join(doc.split()), "the document says: " + text)


def without_root_folder(bin_dir, configuration):
    with tempfile.TemporaryDirectory(prefix="rk_no_root_") as tmp:
        env = dict(os.environ, rk200_qv=os.path.join(tmp, "rk200_qv"))
        run = subprocess.run([os.path.join(bin_dir, "rk200_qv_tavi102"), "-nopw", "-nq"], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        printed = run.stdout + run.stderr
        check(run.returncode == 255, "without a root folder the controller ends with 255 (%d)" % run.returncode)
        check("Unable to determine the SW location.\n" in run.stderr,
              "without a root folder it prints its message, a line of its own, on the error output: " + printed)
        check(os.listdir(tmp) == [], "without a root folder it writes nothing: %s" % os.listdir(tmp))
    documented(configuration, 'the controller prints "Unable to determine the SW location."')
    documented(configuration, "ends with exit code 255")
    documented(configuration, "writes nothing, no log file either")


def separators(client, protocol):
    # The word's own separator, then 63 more (64 arguments): taken; a 64th is one too many.
    taken = client.request("VERSION," + ",".join(["1"] * 64) + ";")
    check("Unrecognized" not in taken, "63 separators after the word's are taken: " + taken)
    refused = client.request("VERSION," + ",".join(["1"] * 65) + ";")
    check(refused.startswith("!") and "Unrecognized command" in refused, "a 64th is refused: " + refused)
    trailing = client.request("VERSION," + ",".join(["1"] * 64) + ",;")
    check(trailing.startswith("!") and "Unrecognized command" in trailing,
          "a separator before the ; counts: " + trailing)
    documented(protocol, "at most 63 separators after the one that ends the word")


def autofocus(client, commands):
    # Z of the demo: -500 to 500 um with an LMC value of 5, at 0 after INIT.
    taken = client.request("AUTOFOCUS,1,1,1e9;")
    check(not taken.startswith("!"), "AUTOFOCUS,1,1,1e9; focuses: " + taken)
    refused = client.request("AUTOFOCUS,1,2,1e9;")
    check(refused == "!Invalid argument provided to the AUTOFOCUS command.\n\\", "AUTOFOCUS,1,2,1e9; is refused: " +
          refused)
    documented(commands, "`AUTOFOCUS,1,1,1e9;` focuses")
    documented(commands, "`AUTOFOCUS,1,2,1e9;` is refused")


def wheel_past_travel(client, commands):
    before = client.request("F;")
    refused = client.request("REX,100;")
    check(refused == "!REX,REM,RND: unable to move the requested filter wheel\n\\", "REX,100; is refused: " + refused)
    after = client.request("F;").split(",")
    check(after[1] == "-1" and after[0] == before.split(",")[0], "F reports the EX filter as -1: " + ",".join(after))
    documented(commands, "is refused with nothing sent: `!REX,REM,RND: unable to move the requested filter wheel\\n`;"
               " the wheel stays where it is, but `F` reports its filter as -1 afterwards")


# A controller in emulation (no stage motor controller): SYSTEST turns its motors without
# travel ends of their own.
EMULATED_INI = """[Microscope Configuration]
Quorvane Model = 5156
Tavimor System = 0
Network Port = %d
Keypad Type = 0
[Shutter Configuration]
Number of Illumination Shutters = 0
Number of Emission Shutters = 1
[Emission Shutter 1]
Shutter Name = CAM
Controller Type = 4
Light Source Type = 110
Channel = 1
"""


def systest(bin_dir, commands):
    with tempfile.TemporaryDirectory(prefix="rk_doc_systest_") as root:
        for folder in ("config", "log", "data", "temp"):
            os.makedirs(os.path.join(root, folder))
        port = free_port()
        open(os.path.join(root, "config", "rk200_qv.ini"), "w").write(EMULATED_INI % port)
        controller = subprocess.Popen([os.path.join(bin_dir, "rk200_qv_tavi102"), "-nopw", "-nq"], cwd=root,
                                      env=dict(os.environ, rk200_qv=root), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for(lambda: accepts(port) or controller.poll() is not None, 120, "the controller's port")
            client = Client(port)
            check(client.request("INIT,XYZ;") == "\\", "INIT in emulation")
            client.send("SYSTEST;")
            time.sleep(2)
            client.send("X")
            answer = client.reply()
            check(answer == b"\xff\xff\x01\x01\xfe\xfe\x02\x02!\\", "SYSTEST ended by X answers %r" % answer)
            check(client.request("C;").count(",") == 2, "the controller answers after SYSTEST")
            client.request("QUIT;")
        finally:
            stop(controller, signal.SIGTERM, 30)
    documented(commands, "the abort acknowledgement `FF FF 01 01 FE FE 02 02`, then `!`")
    documented(commands, "open for 0.25 s and closed for 0.25 s")


def main():
    bin_dir, source_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    doc = {name: open(os.path.join(source_dir, "docs", name + ".md"), encoding="utf-8").read()
           for name in ("configuration", "protocol", "commands")}
    without_root_folder(bin_dir, doc["configuration"])
    with tempfile.TemporaryDirectory(prefix="rk_doc_behaviour_") as tmp:
        with demo_instrument(bin_dir, source_dir, tmp) as (port, _):
            client = Client(port)
            check(client.request("INIT,XYZ;") == "\\", "INIT")
            separators(client, doc["protocol"])
            autofocus(client, doc["commands"])
            wheel_past_travel(client, doc["commands"])
            client.request("QUIT;")
    systest(bin_dir, doc["commands"])
    if failures:
        print("%d statements do not hold" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
