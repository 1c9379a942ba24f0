#!/usr/bin/env python3
"""The instrument fuzz target's seeds of every documented command form, from docs/commands.md.

Each row of the command reference's tables names its words and, in its Arguments column, the
arguments they take; every optional part ("[...]") and every alternative ("`A` or `R`") is a
form of its own. For each word and form this writes one input into
tests/fuzz/corpus/fuzz_instrument/ ("form-<word>[-<form>]"): the commands the form needs
first (a stored point, an open focus board...), then the form with a value for every argument
that the demo instrument answers without an error (the corpus replay checks that). The scans
run with shutters open, and each again on camera 3 ("form-<word>[-<form>]-camera3", its
set-up line naming the camera): the camera whose library failures the inputs arm. Rows whose arguments the reference gives as a pattern ("then per
channel ...") take the row's own example ("e.g. `CAM_SCANPK,...;`") or the form written here.

Each input begins with its set-up line ("@set-up check=XXXXXXXX;"): the instrument as start-up
left it, for exactly these bytes (see tests/fuzz/fuzz_instrument.cpp).

  form_seeds.py write [CORPUS]   writes the form inputs and removes form inputs no form makes
  form_seeds.py check [CORPUS]   fails when the corpus is out of date with the reference, or a
                                 hand-written seed's set-up check is not that of its bytes
  form_seeds.py pin FILE...      writes the set-up line's check of hand-written inputs (an
                                 input without a set-up line gets the start-up's set-up)

A row whose Arguments cell this script cannot read, or an argument without a value here, makes
check and write fail and name it: add the value (or the row's forms) below.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOC = os.path.join(ROOT, "docs", "commands.md")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus", "fuzz_instrument")
PREFIX = "form-"
CAMERA3 = "camera3"
SETUP = b"@set-up"

# ---- values ----

# A value for each argument name, as the demo instrument takes it.
VALUES = {
    "m": "1", "position": "0", "use_lmc": "0", "x": "0", "y": "0", "z": "0", "distance": "100",
    "dx": "100", "dy": "100", "dz": "5", "seconds": "1", "virtual": "0", "use_vcoords": "0",
    "cycles": "1", "axis": "X", "mask": "1", "axis_name": "X", "v1": "20000", "v2": "20000",
    "v3": "20000", "v4": "20000", "a1": "500", "a2": "500", "a3": "500", "a4": "500", "v": "100",
    "factor": "0.5", "ex": "1", "em": "2", "nd": "0", "ep": "-1", "shutter_mask": "1", "async": "1",
    "reload": "0", "text": "V", "channel": "6", "file_name": "X", "n": "1", "i": "1", "lmc": "0",
    "name": "fuzz", "steps": "1", "state": "1", "ms": "10", "command": "RV", "line": "1",
    "interrupt": "1", "fraction": "0.5", "percent": "20", "lamp": "1", "count": "1", "p": "2",
    "stop": "2", "stop1": "1", "stop2": "2", "wheel_id": "0", "step": "1", "type_id": "1",
    "stop_id": "1", "format": "1", "exposure": "0.01", "size_x": "64", "size_y": "48", "bin_x": "1",
    "bin_y": "1", "swap": "0", "binning_mode": "0", "sw_binning_mode": "2", "open_shutter": "1",
    "celsius": "-20", "gain_index": "1", "speed_index": "2", "method": "1", "sw_method": "1",
    "tx_method": "1", "flag": "0", "chunk_bytes": "4096", "trigger": "1", "overlap": "0",
    "images": "2", "fl_factor": "1", "tx_factor": "2", "value": "35", "task": "0", "levels": "1",
    "save": "0", "all": "0", "level": "1", "binning": "1", "gain": "1", "speed": "1",
    "duration": "1", "delay": "0", "exp_min": "0.01", "exp_max": "0.02", "exp_inc": "0.01",
    "gauge_type": "1", "scan_type": "1", "conv_type": "2", "dof": "2", "range": "32",
    "offset": "5", "binx": "2", "biny": "2", "focusmethod": "0", "remeasure": "0", "point": "0",
    "move_threshold": "0.05", "max_iterations": "5", "iteration_threshold": "0.05", "id": "demo",
    "z_begin": "-2", "z_end": "2", "limit": "200", "on": "1", "window": "1", "any": "1",
}

# Values of one word's arguments where the name's value does not fit it.
WORD_VALUES = {
    ("VERBOSE", "level"): "0", ("SYNC", "mode"): "1", ("AZ", "position"): "100",
    ("AXY", "x"): "1000", ("AXY", "y"): "2000", ("RZ", "distance"): "0.3",
    ("RXYZ", "dx"): "10", ("RXYZ", "dy"): "10", ("RXYZT", "dx"): "10", ("RXYZT", "dy"): "0",
    ("RXYZT", "dz"): "0", ("MAXX", "position"): "5000", ("MAXY", "position"): "5000",
    ("MAXZ", "position"): "100", ("MINX", "position"): "-5000", ("MINY", "position"): "-5000",
    ("MINZ", "position"): "-100", ("WLL", "position"): "-5000", ("WLR", "axis"): "Y",
    ("WLR", "position"): "100", ("WAL", "axis"): "Z", ("WAL", "position"): "-100",
    ("WAR", "position"): "5", ("LMC", "mask"): "5", ("SET_ACCELERATION", "axis_name"): "Y",
    ("SET_BASEVEL", "v"): "100", ("ADJUST_MOTOR_SPEED", "axis_name"): "Z",
    ("AS1", "ex"): "-1", ("AS1", "em"): "-1", ("AS1", "nd"): "-1", ("AS1", "x"): "100",
    ("AS1", "y"): "200", ("AS1", "z"): "50", ("RS1", "ex"): "-1", ("RS1", "em"): "-1",
    ("RS1", "nd"): "-1", ("RS1", "z"): "10", ("RS1", "shutter_mask"): "-1", ("RS1", "async"): "0",
    ("REHOME", "mask"): "1", ("CP", "x"): "100", ("CP", "y"): "200", ("MP", "x"): "100",
    ("MP", "y"): "200", ("MP", "text"): "fuzz", ("TTLOUT", "channel"): "6", ("TTL", "channel"): "1",
    ("SSI", "line"): "1", ("PSTEST", "line"): "1", ("PCIDIO_TRIGGER", "ms"): "10",
    ("OI", "n"): "1", ("OC", "n"): "1", ("SH_SET_INTENSITY", "n"): "1", ("LLE_PWR", "channel"): "2",
    ("LLE_PWR", "percent"): "50", ("LLE_TRIGGER", "channel"): "1", ("SSIDEMO", "mask"): "1",
    ("SSIDEMO", "ms"): "20", ("GET_LASER_NAME", "n"): "2", ("LASERSHUT", "seconds"): "0.5",
    ("OLS", "seconds"): "0.5", ("QT", "text"): "rls,1", ("LAMP_SETAGE", "seconds"): "5400",
    ("LAMP_CHECK", "state"): "0", ("EP", "stop"): "0", ("EM", "stop"): "2", ("ND", "stop"): "1",
    ("NDEX", "stop1"): "1", ("NDEX", "stop2"): "2", ("REX", "distance"): "1",
    ("REM", "distance"): "0.5", ("RND", "distance"): "10", ("ROT", "factor"): "50",
    ("FILTSPDTST", "cycles"): "1", ("LENS", "n"): "2", ("FI_SET_MOTOR_POS", "type_id"): "2",
    ("FI_SET_MOTOR_POS", "position"): "1", ("SET_CVF_POS", "position"): "1",
    ("SET_TIRF_DEPTH", "position"): "20", ("MOVE_TIRF_DEPTH_REL", "distance"): "5",
    ("SET_TIRF_STOP", "stop_id"): "10", ("SET_TIRF_STOP", "position"): "30",
    ("FI_SET_LBC_POS", "position"): "1", ("FI_TEST_LBC", "cycles"): "50",
    ("FI_SET_WAVE_POS", "position"): "30", ("CAM_STATUS", "m"): "2", ("CAM_SET_FAN", "value"): "35",
    ("CAM_GET_POWERDOWNMODE", "m"): "2", ("CAM_SET_BADPIXCORMODE", "mode"): "257",
    ("CAM_SET_POWERDOWNMODE", "mode"): "1", ("CAM_SET_NOISEFILTERMODE", "mode"): "1",
    ("CAM_SET_FAN", "mode"): "0", ("CAM_SETREADMODE", "mode"): "0", ("CAM_SET_OAIMODE", "flag"): "0",
    ("CAM_SET_HTM", "exposure"): "0.1", ("CAM_SET_HTM", "images"): "2",
    ("CAM_STABILITY", "duration"): "1", ("CAM_TESTLOOP", "count"): "2", ("AUTOFOCUS", "method"): "1",
    ("AUTOFOCUS", "offset"): "0", ("GET_Z_STEP_TIME", "step"): "1", ("SFIO_SET", "dz"): "1",
    ("SFIO_MEASURE", "count"): "2", ("SFIO_SET_WINDOW_OFFSET", "offset"): "5",
    ("SFIO_SET_NORMALIZE", "flag"): "1", ("SFIO_FINDFOCUS", "mode"): "1", ("SFIO_SAMPLE", "count"): "3",
    ("SFIO_SAMPLE", "id"): "adc", ("SFIO_ZSWEEP", "dz"): "0.25", ("SFIO_WATCHADC", "on"): "1",
    ("SFIO_WATCH", "on"): "0", ("SFIO_CMD", "text"): "GBV,1", ("SFIO_READSWEEP", "id"): "demo",
    ("SFIO_LUT_FIND", "id"): "demo", ("SFIO_LUT_MOVE", "move"): "1", ("SFIO_LUT_MOVE", "point"): "0",
    ("SFIO_READSWEEP", "width"): "5", ("FOR", "steps"): "1", ("BAK", "steps"): "1",
    ("FOR", "seconds"): "0", ("BAK", "seconds"): "0", ("LAMP_REINIT", "count"): "1",
    ("STG_LIFETEST", "cycles"): "1", ("DUMPMOVE", "file_name"): "fuzz", ("CAM_GETBIAS", "binning"): "1",
    ("CAM_EXP", "seconds"): "0.01", ("CAM_EXP2", "seconds"): "0.01", ("SETMODDBG", "value"): "0",
    ("CAM_FINDBIAS", "all"): "0", ("FI_SET_MOTOR_INFO", "value"): "5", ("SET_FILTER", "stop"): "1",
    ("SET_FILTER", "name"): "GFP", ("SET_FILTER", "v1"): "488", ("SET_FILTER", "v2"): "510",
    ("SET_FILTER", "v3"): "0", ("SET_FILTER", "pos"): "1", ("SET_FILTER", "wheel"): "EX",
    ("SET_ACTV_FILT_SET", "ex"): "1", ("SET_ACTV_FILT_SET", "em"): "-1", ("SET_ACTV_FILT_SET", "ep"): "-1",
    ("SET_LASER_POWER", "n"): "1", ("SET_ACTIVE_LASER", "n"): "1", ("FILT", "em"): "2",
    ("FILT", "nd"): "0", ("EXEMND", "nd"): "0", ("NDEXEM", "nd"): "0", ("NDEXEM", "ex"): "3",
    ("NDEXEM", "em"): "2", ("EXEM", "stop1"): "1", ("EXEM", "stop2"): "2", ("GP", "n"): "1",
    ("CAM_SETBIAS", "level"): "1", ("CAM_MEASUREDC", "levels"): "1",
}

# What a form needs before it, by word: a stored point, a focus point, a saved list...
BEFORE = {
    "CP": "MP;", "XP": "MP;", "GP": "MP;", "GP2": "MP;", "VP": "MP;", "VISIT": "MP;", "SP": "MP;",
    "LP": "MP;SP,fuzz;", "DP": "MP;", "SFIO_MEASURE": "SFIO_SET,0,1;", "SFIO_MAINTAIN": "SFIO_SET,0,1;",
    "SFIO_LUT_MOVE": "SFIO_ZSWEEP,-2,2,0.25,demo;SFIO_READSWEEP,demo;SFIO_SET,0,1;", "CAM_READ": "CAM_EXP,1;",
    "CAM_READ2": "CAM_EXP,1;",
    "GET_PK_EVENT": "SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,0,1,0;",
    "SET_PK_POINT": "SET_PK_EVENT,2,1,0,3,2,100,200,0,1,0,150,250,0,1,0;",
}

# The forms of rows whose arguments are a pattern, where the row gives no example, by word.
PATTERN_FORMS = {
    "CAM_SCANOAI2": ["5,0,0,1,0,0,0,0.05,1,-1,1,1,0"],
    "CAM_MEASURE_BLEACH": ["1,0.01,1,0,0,0,1,1,0,0.01"],
    "SET_PK_EVENT": ["2,1,0,3,2,100,200,0,1,0,150,250,0,1,0"],
    "SET_PK_POINT": ["2,0,1,1,1,1,1,0"],
    "GET_PK_EVENT": ["2,7"],
}

# The shutter masks of the scans: argument slot -> mask (the demo's EX shutter 1, its laser
# shutter 4, with the emission shutter 16), so that every scan runs with shutters open.
SCAN_SHUTTERS = {
    "CAM_SCANOAI": {14: "17"}, "CAM_SCANOAI2": {10: "17"}, "CAM_SCANZWT": {14: "17", 21: "17"},
    "CAM_SCANPK": {2: "17"}, "CAM_FASTPK": {2: "17"}, "CAM_MEASURE_BLEACH": {2: "17"},
    "CAM_SCANSAMR": {9: "1", 15: "17"}, "CAM_SCANDSSI": {14: "4"},
}

# Forms the demo instrument answers with an error however they are given (no TIRF motors, no
# trigger card, a console the harness does not type at...), by word or by word and form
# ("SP-0"): their inputs are named "unchecked-form-..." so that the replay does not require a
# success of them.
ANSWERS_ERROR = {
    "SP-0", "LP-0",
    "FI_CAL_TIRF_Z", "SET_TIRF_DEPTH", "MOVE_TIRF_DEPTH_REL", "SET_TIRF_STOP", "PCIDIO_TEST",
    "PCIDIO_TRIGGER", "MIRROR", "TRAVEL", "SFIO_CAL_WHEEL", "SH_SET_INTENSITY", "TAVI_COMM_TEST",
    "GETBACKUP", "DISC", "TAVIMOR", "EP", "FOR", "BAK", "SLT", "SHUTTER_SWITCH_TEST",
}

# ---- the reference ----


def rows(path):
    """(words, arguments cell, examples) of every command row."""
    out = []
    for line in open(path, encoding="utf-8"):
        if not line.startswith("|") or re.match(r"^\|[-\s|:]+\|\s*$", line):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        words = re.findall(r"`([^`]+)`", cells[0])
        if not words or cells[0] == "Command":
            continue
        examples = [e for c in cells for e in re.findall(r"`([^`]*;)`", c)]
        out.append((words, cells[1] if len(cells) > 1 else "", examples))
    return out


def expand(syntax):
    """The forms of an argument syntax, each a list of argument names: an optional part ("[...]")
    is left out or taken (a part within it only with it), and of the optional parts in turn
    a later one only with every one before it, as positional arguments go."""
    tokens = re.findall(r"\[|\]|,|[^\[\],]+", syntax.replace(" ", ""))

    def parse(i):
        # A sequence up to its "]": names and groups.
        seq = []
        while i < len(tokens) and tokens[i] != "]":
            if tokens[i] == "[":
                inner, i = parse(i + 1)
                seq.append(inner)
                i += 1
            else:
                if tokens[i] != ",":
                    seq.append(tokens[i])
                i += 1
        return seq, i

    def forms(seq):
        partial = [([], False)]  # names so far, and whether an optional part was left out
        for item in seq:
            if isinstance(item, str):
                partial = [(n + [item], out) for n, out in partial]
                continue
            grown = []
            for n, out in partial:
                grown.append((n, True))
                if not out:
                    grown.extend((n + f, False) for f in forms(item))
            partial = grown
        unique = []
        for n, _ in partial:
            if n not in unique:
                unique.append(n)
        return unique

    return sorted(forms(parse(0)[0]), key=len)


class Unreadable(Exception):
    pass


def word_syntaxes(words, cell):
    """Per word: the syntax text of its arguments, or None when the cell is a pattern."""
    spans = re.findall(r"`([^`]*)`", cell)
    if not cell:
        return {w: "" for w in words}
    alias = re.match(r"^as `([A-Z0-9_]+)`", cell)
    if alias:
        return {w: ("alias", alias.group(1)) for w in words}
    if "then per" in cell or "waves" in cell:
        return {w: None for w in words}
    # "`A` or `R`": alternatives of one token.
    if re.match(r"^`[^`]+`( or `[^`]+`)+$", cell):
        return {w: ("alternatives", spans) for w in words}
    # "`module` `XKD` or `QVIO`, `value`": a name with its words.
    m = re.match(r"^`(\w+)` `(\w+)` or `(\w+)`, `(\w+)`$", cell)
    if m:
        return {w: ("choices", m.group(1), [m.group(2), m.group(3)], m.group(4)) for w in words}
    # "`m,mode` (...) / `m`": one syntax per word.
    if len(words) == 2 and " / `" in cell and len(spans) >= 2:
        return {words[0]: spans[0], words[1]: spans[1]}
    if not spans or not re.match(r"^[\[\]\w,/ .]*$", spans[0]):
        raise Unreadable(cell)
    # Names in capitals stand for the values of a pattern ("`CAM,EXP,SHUT,...`"), where one
    # word in capitals alone is the argument itself ("`[XYZ]`").
    if len(re.findall(r"\b[A-Z][A-Z_]+\b", spans[0])) > 1:
        return {w: None for w in words}
    syntaxes = {w: spans[0] for w in words}
    # "(`RZ` also `[,use_vcoords]`)": more for one word.
    for more in re.finditer(r"`(\w+)` also `([^`]+)`", cell):
        syntaxes[more.group(1)] = spans[0] + more.group(2)
    return syntaxes


def value(word, name):
    # A number or a word in capitals is the argument itself ("`[2]`", "`[XYZ]`").
    if re.match(r"^(-?[0-9]+|[A-Z]+)$", name):
        return name
    v = WORD_VALUES.get((word, name), VALUES.get(name))
    if v is None:
        raise Unreadable("no value for argument \"%s\" of %s" % (name, word))
    return v


def forms_of(word, syntax, examples, syntaxes, like=None):
    """(suffix, argument text) of each form of word; like: the word whose arguments it takes
    ("as `CAM_EXP`")."""
    like = like or word
    if syntax is None:
        ex = [e for e in examples if e.upper().startswith(like + ",")]
        if ex:
            return [("", ex[0][len(like) + 1:-1])]
        for w in (word, like):
            if w in PATTERN_FORMS:
                return [("" if len(PATTERN_FORMS[w]) == 1 else str(k + 1), a) for k, a in enumerate(PATTERN_FORMS[w])]
        raise Unreadable("no form for %s: its arguments are a pattern without an example" % word)
    if isinstance(syntax, tuple) and syntax[0] == "alias":
        return forms_of(word, syntaxes[syntax[1]][0], syntaxes[syntax[1]][1], syntaxes, syntax[1])
    if isinstance(syntax, tuple) and syntax[0] == "alternatives":
        return [(a.lower(), a) for a in syntax[1]]
    if isinstance(syntax, tuple) and syntax[0] == "choices":
        return [(c.lower(), c + "," + value(word, syntax[3])) for c in syntax[2]]
    out = []
    for names in expand(syntax):
        # An argument given as its choices ("`0/1`", "`max/min/save/reload`") branches the form.
        branches = [([], "")]
        for n in names:
            if n == "...":
                continue
            if "/" in n:
                branches = [(a + [c], (t + "-" if t else "") + c.lower()) for a, t in branches for c in n.split("/")]
            else:
                branches = [(a + [value(word, n)], t) for a, t in branches]
        for a, t in branches:
            out.append((str(len(a)) + ("-" + t if t else ""), ",".join(a)))
    if len(out) == 1:
        out = [("", out[0][1])]
    return out


def shutters_open(word, args):
    fields = args.split(",")
    for slot, mask in SCAN_SHUTTERS.get(word, {}).items():
        if slot < len(fields):
            fields[slot] = mask
    return ",".join(fields)


def file_name(word):
    named = {"?": "question", "<": "lt", ">": "gt"}
    return named.get(word, word.lower())


def fnv32(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def pinned(body, fields=b""):
    """The input: a set-up line whose check is that of body, then body."""
    head = SETUP + (b" " + fields if fields else b"") + b" check=%08x;" % fnv32(body)
    return head + body


def generated(doc):
    """{file name: bytes} of every form input."""
    all_rows = rows(doc)
    syntaxes = {}
    for words, cell, examples in all_rows:
        try:
            for w, s in word_syntaxes(words, cell).items():
                syntaxes[w] = (s, examples)
        except Unreadable as e:
            raise Unreadable("cannot read the arguments of %s: %s" % (" ".join(words), e))
    files = {}
    for words, cell, examples in all_rows:
        for w in words:
            syntax, ex = syntaxes[w]
            example_before = []
            if syntax is None:
                # The example's commands before the form ("`SH,1;` then `CAM_SCANSAMR,...;`").
                mine = [e for e in ex if e.upper().startswith(w + ",")]
                if mine:
                    example_before = [e for e in ex[: ex.index(mine[0])] if re.match(r"^[A-Z_0-9]+(,[^;]*)?;$", e)]
            for suffix, args in forms_of(w, syntax, ex, syntaxes):
                line = w + ("," + shutters_open(w, args) if args else "") + ";"
                body = (BEFORE.get(w, "") + "".join(example_before) + line).encode()
                errs = w in ANSWERS_ERROR or (w + "-" + suffix) in ANSWERS_ERROR
                name = ("unchecked-" if errs else "") + PREFIX + file_name(w) + ("-" + suffix if suffix else "")
                if name in files:
                    raise Unreadable("two forms named %s" % name)
                files[name] = pinned(body)
                # The scans once more on camera 3, whose library the inputs fail: a mutation
                # that leaves the command whole runs it there with a drawn failure.
                if w in SCAN_SHUTTERS and not errs:
                    files[name + "-" + CAMERA3] = pinned(body, b"camera=3")
    return files


def is_form(name):
    return name.startswith(PREFIX) or name.startswith("unchecked-" + PREFIX)


def is_hand_seed(name):
    return not is_form(name) and not re.match(r"^(crash|leak|timeout|regression|unchecked)-", name)


def setup_check_ok(data):
    """True when data begins with a set-up line whose check is that of the rest."""
    if not data.startswith(SETUP):
        return False
    end = data.find(b";")
    if end < 0:
        return False
    return b"check=%08x" % fnv32(data[end + 1:]) in data[:end].split()


def main(argv):
    if len(argv) < 2 or argv[1] not in ("write", "check", "pin"):
        print(__doc__)
        return 2
    if argv[1] == "pin":
        for path in argv[2:]:
            data = open(path, "rb").read()
            fields = b""
            if data.startswith(SETUP) and b";" in data:
                end = data.index(b";")
                fields = b" ".join(f for f in data[len(SETUP):end].split() if not f.startswith(b"check="))
                data = data[end + 1:]
            open(path, "wb").write(pinned(data, fields))
        return 0
    corpus = argv[2] if len(argv) > 2 else CORPUS
    try:
        files = generated(DOC)
    except Unreadable as e:
        print("form_seeds.py: %s" % e)
        return 1
    present = {n for n in os.listdir(corpus) if is_form(n)}
    if argv[1] == "write":
        for n in present - set(files):
            os.remove(os.path.join(corpus, n))
        for n, data in files.items():
            path = os.path.join(corpus, n)
            if not os.path.exists(path) or open(path, "rb").read() != data:
                open(path, "wb").write(data)
        print("%d form inputs" % len(files))
        return 0
    problems = []
    for n in sorted(set(files) - present):
        problems.append("missing: %s (%s)" % (n, files[n].decode(errors="replace")))
    for n in sorted(present - set(files)):
        problems.append("no longer a documented form: %s" % n)
    for n in sorted(present & set(files)):
        if open(os.path.join(corpus, n), "rb").read() != files[n]:
            problems.append("out of date: %s (now %s)" % (n, files[n].decode(errors="replace")))
    for n in sorted(os.listdir(corpus)):
        if is_hand_seed(n) and not setup_check_ok(open(os.path.join(corpus, n), "rb").read()):
            problems.append("a seed without its set-up check: %s (form_seeds.py pin writes it)" % n)
    for p in problems:
        print("form_seeds.py: " + p)
    if problems:
        print("form_seeds.py: run tests/fuzz/form_seeds.py write (and pin) to bring the corpus up to date")
    print("%d form inputs, %d problems" % (len(files), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
