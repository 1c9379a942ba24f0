#!/usr/bin/env python3
"""The instrument fuzz target's own rows: what its checks must report, and what they must not.

  check_harness_rows.py PROGRAM

PROGRAM is rows_fuzz_instrument: the harness with the replay program's main and a few commands
that misbehave on purpose (tests/fuzz/rows_faulty_commands.cpp). Each row that must be reported
runs alone (a finding ends the program) and must end with its finding; the rows that must not be
reported run together in one program per variant, which must end cleanly.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from form_seeds import pinned  # noqa: E402

# The variants: the emulated stage, and the stage through the simulated stage motor controller.
EMULATED = {}
STAGE = {"RK_FUZZ_STAGE": "1"}

# (name, variant, set-up fields, commands, the finding it must report or None)
ROWS = [
    # A failure of one call that the command does not retry, answered as success.
    ("one_call_failed_answered_success", EMULATED, b"fail=pl_exp_setup_seq:1", b"CAM_ROW_UNCHECKED,3;",
     "answered success after its camera failed (pl_exp_setup_seq, call 1)"),
    # The driver retries a failed start at once, and the exposure is taken: no finding.
    ("one_call_failed_retried", EMULATED, b"", b"@fail pl_exp_start_seq:1 CAM_EXP,3;", None),
    # The same failure, told to the client as a camera error in the status queue: no finding.
    ("one_call_failed_told_in_the_queue", EMULATED, b"fail=pl_exp_setup_seq:1", b"CAM_ROW_TOLD,3;", None),
    # A failed priming image of the bias measurement is only logged; the measured images are
    # taken: no finding.
    ("one_call_failed_in_the_bias_priming", EMULATED, b"fail=pl_exp_setup_seq:3", b"CAM_FINDBIAS,3;", None),
    # ... and so is one failed exposure of a camera test loop whose other exposures gave images.
    ("one_call_failed_in_a_test_loop", EMULATED, b"fail=pl_exp_setup_seq:5", b"CAM_TEST_RESPONSE,3;", None),
    # A command on camera 1 that ignores its "X" for a minute is not excused by camera 2's
    # exposure of 100 s.
    ("deaf_on_camera_1_camera_2_long", EMULATED, b"leave=x:1:0",
     b"CAM_SETUP,2,100,64,64,1,1,0,0,2;CAM_ROW_DEAF,1,60;", "ignores X: CAM_ROW_DEAF,1,60"),
    # The stage search's "X" as it starts: X stops past its low end, the end it searched toward.
    ("rehome_stage_stopped_x_low", STAGE, b"leave=x:0:0 x=low", b"REHOME,8;", None),
    # ... and may stay there until it is moved: the next command finds it where the stop left it.
    ("rehome_stage_stopped_x_low_then_read", STAGE, b"leave=x:0:0 x=low", b"REHOME,8;C;", None),
    # Only there: further out past that end, past the other end, or an axis the stop left inside
    # (Z) past its own end.
    ("rehome_stage_stopped_x_further_out", STAGE, b"leave=x:0:0 x=low", b"REHOME,8;C;STAGE_ROW_SHIFT,0,-1000;",
     "a wild value on the wire: motor X stands at"),
    ("rehome_stage_stopped_x_other_end", STAGE, b"leave=x:0:0 x=low", b"REHOME,8;C;STAGE_ROW_SHIFT,0,60000;",
     "a wild value on the wire: motor X stands at"),
    ("rehome_stage_stopped_z_past", STAGE, b"leave=x:0:0 x=low", b"REHOME,8;C;STAGE_ROW_SHIFT,2,-5000;",
     "a wild value on the wire: motor Z stands at"),
]


def run(program, files, work, variant):
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
    env.pop("RK_FUZZ_STAGE", None)
    env.pop("RK_FUZZ_CAMERA_MODEL", None)
    env.update(variant)
    return subprocess.run([program] + files, cwd=work, env=env, capture_output=True, text=True,
                          errors="replace", timeout=280)


def main():
    program = os.path.abspath(sys.argv[1])
    failed = []
    with tempfile.TemporaryDirectory(prefix="rk-harness-rows-") as work:
        quiet = {}
        for name, variant, fields, commands, finding in ROWS:
            # "unchecked-": the rows' commands are not seeds, whose replies the replay checks.
            path = os.path.join(work, "unchecked-" + name)
            with open(path, "wb") as f:
                f.write(pinned(commands, fields))
            if finding is None:
                quiet.setdefault(tuple(sorted(variant.items())), []).append(path)
                continue
            r = run(program, [path], work, variant)
            if r.returncode == 0 or ("fuzz_instrument: " + finding) not in r.stderr:
                failed.append(name)
                print("%s: not reported as \"%s\" (exit %d)\n%s" % (name, finding, r.returncode, r.stderr[-3000:]))
        for variant, paths in quiet.items():
            r = run(program, paths, work, dict(variant))
            if r.returncode != 0:
                failed.append("the rows that must not be reported")
                print("reported (exit %d):\n%s" % (r.returncode, r.stderr[-3000:]))
    print("%d rows, %d failed%s" % (len(ROWS), len(failed), (": " + ", ".join(failed)) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
