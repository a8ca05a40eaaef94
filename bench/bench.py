# corvane's benchmark driver (Python 2.7 or 3); bench/run builds corvane and
# calls it.  Usage: bench.py --corvane PATH --spawn PATH [options], see --help.
#
# For each size it makes a seeded pair of VOC datasets in a temporary
# directory, then times, alternating and several times each after one
# warm-up run: corvane itself, bench/reference_merge.py (the same
# interpreter operations driven from Python) and `cp -r` of both inputs
# (the floor for the file work).  Every command runs as a child process
# with a fresh output directory; its wall time and peak resident memory
# (ru_maxrss from wait4) are taken from outside, by bench_spawn.  The
# warm-up outputs of corvane and the script are compared before anything
# is timed.
#
# --instructions instead counts the instructions that corvane and the
# script execute (valgrind's callgrind): a figure the machine's noise does
# not move.
#
# --populated instead times corvane re-running into an output that an
# earlier run populated: once as ordinary files, once as hard links to them
# (every destination a file of two links, outside the inputs, so that each
# write asks whether it is an input's file).  With strace it also counts how
# often one run lists the inputs' image directories, which only the index of
# the inputs' files does.
#
# --options instead times the run with each option of OPTION_ROWS
# (--drop-repeats, --drop-repeats=0.5, -k, two renames) against the plain
# run; --options ARGS the run with those options.
#
# --observing instead times the run drawing its progress line (--progress)
# and the run writing a report (--report FILE) against the plain run, and
# the run with stdout and stderr on one pseudo-terminal, where the line
# makes way for each name's line and comes back under it, against the same
# run with -q.
#
# --split-lists instead times --splits against the plain run, once over
# inputs with split lists alone and once with per-class lists as well (8
# classes of 3 splits, which makes the run read every annotation's classes).
#
# --profile instead profiles one run (of --profile-size entries per input)
# with the interpreter's profiler and splits its time between the standard
# modules and corvane's own code.
#
# Exit status: 0 when every target passes, 1 when one fails, 2 on error.
from __future__ import division, print_function

import argparse
import fcntl
import filecmp
import os
import platform
import pstats
import pty
import random
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

try:
    from shutil import which as find_program
except ImportError:  # 2.7
    from distutils.spawn import find_executable as find_program

PY3 = sys.version_info[0] >= 3

SPAWN = [None]  # the bench_spawn program, from --spawn
HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "reference_merge.py")

# Targets.
GROWTH_LIMIT = 4.4          # median time at 40,000 / at 10,000 entries per input
# corvane's time against the script's, at 10,000 and 40,000: on 3, without
# native equivalents, against a script whose parse and copy are C already.
SCRIPT_RATIO_LIMIT = 0.5 if PY3 else 0.30
# corvane's time against cp -r of the same inputs, by the processors the
# benchmark may run on (nproc; `taskset -c 0,1 bench/run` gives two).  With
# three or more, readers read ahead while the run writes: 0.8 on tmpfs and
# on a disk, on 2.7 and 3; with two (one reader) 1.0.  On one processor,
# without readers, the sequential run's: on 2.7 1.0 in memory and 0.9 on a
# disk, where the copies' own cost weighs more; on 3 1.5.
READERS_COPY_RATIO_LIMIT = {2: 1.0}
READERS_COPY_RATIO_LIMIT_MANY = 0.8
COPY_RATIO_LIMITS = {} if PY3 else {"tmpfs": 1.0}
COPY_RATIO_LIMIT_ON_DISK = 1.5 if PY3 else 0.9
# What the readers may add to the peak resident memory: their window.
READERS_RSS_LIMIT_KIB = 32 * 1024
TARGET_SIZES = (10000, 40000)
RSS_LIMIT_KIB = 40 * 1024   # corvane's peak resident memory at 40,000
PROGRESS_COST_LIMIT = 1.03  # the run drawing its progress line against the plain run
# The run on a terminal, its line pinned under the names, against -q there.
PINNED_COST_LIMIT = 1.12
SPLIT_LISTS_COST_LIMIT = 1.2  # --splits with per-class lists against the plain run
EMPTY_TOLERANCE = 0.10      # empty-dataset run against the script's

MAX_ROUNDS = 25             # timed rounds per size, at most

CLASSES = ["aeroplane", "bicycle", "bird", "boat", "bottle", "bus", "car", "cat",
           "chair", "cow", "diningtable", "dog", "horse", "motorbike", "person",
           "pottedplant", "sheep", "sofa", "train", "tvmonitor"]
POSES = ["Unspecified", "Frontal", "Left", "Right", "Rear"]


# --- progress ---------------------------------------------------------------

class Progress(object):
    """One progress line on stderr, rewritten in place on a terminal."""

    def __init__(self):
        self.tty = sys.stderr.isatty()
        self.shown = False

    def show(self, text):
        if self.tty:
            sys.stderr.write("\r\033[K" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()
        self.shown = True

    def done(self):
        if self.tty and self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
        self.shown = False


PROGRESS = Progress()


# --- datasets ---------------------------------------------------------------

ANNOTATION = """<annotation>
    <folder>VOC2012</folder>
    <filename>{filename}</filename>
    <source>
        <database>The VOC2012 Database</database>
        <annotation>PASCAL VOC2012</annotation>
        <image>flickr</image>
    </source>
    <size>
        <width>{width}</width>
        <height>{height}</height>
        <depth>3</depth>
    </size>
    <segmented>{segmented}</segmented>
{objects}</annotation>
"""

OBJECT = """    <object>
        <name>{name}</name>
        <pose>{pose}</pose>
        <truncated>{truncated}</truncated>
        <difficult>{difficult}</difficult>
        <bndbox>
            <xmin>{xmin}</xmin>
            <ymin>{ymin}</ymin>
            <xmax>{xmax}</xmax>
            <ymax>{ymax}</ymax>
        </bndbox>
    </object>
"""


def annotation_text(rng, stem, objects, earlier=None, made=None, repeats=0.0):
    """An annotation of `objects` random objects; each object of `earlier`
    (another labelling pass's: (class, box)) is also repeated with chance
    `repeats`, mostly at the same box, else a pixel off.  The objects' classes
    and boxes are appended to `made`."""
    width, height = rng.randint(200, 500), rng.randint(200, 500)
    boxes = []
    for _ in range(objects):
        xmin, ymin = rng.randint(1, width - 20), rng.randint(1, height - 20)
        boxes.append((rng.choice(CLASSES), (xmin, ymin, rng.randint(xmin + 10, width),
                                            rng.randint(ymin + 10, height))))
    if made is not None:
        made.extend(boxes)
    for name, box in earlier or ():
        if rng.random() < repeats:
            shift = 0 if rng.random() < 0.7 else 1
            boxes.insert(rng.randint(0, len(boxes)),
                         (name, tuple(v + shift for v in box)))
    parts = [OBJECT.format(name=name, pose=rng.choice(POSES), truncated=rng.randint(0, 1),
                           difficult=int(rng.random() < 0.1), xmin=box[0], ymin=box[1],
                           xmax=box[2], ymax=box[3]) for name, box in boxes]
    return ANNOTATION.format(filename=stem + ".jpg", width=width, height=height,
                             segmented=int(rng.random() < 0.2), objects="".join(parts))


def image_pool(rng, image_bytes):
    """Seeded bytes that images are cut from: a JPEG start marker, then noise."""
    noise = "".join(chr(rng.getrandbits(8)) for _ in range(image_bytes + 65536))
    return "\xff\xd8\xff\xe0" + noise


def as_bytes(text):
    """Byte-valued text (a str of characters 0-255 on 3) as those bytes."""
    return text.encode("latin-1") if PY3 else text


def write_dataset(root, stems, rng, pool, image_bytes, objects, first_objects, repeats):
    """One dataset.  The first (first_objects None) records its objects by
    stem; the second repeats some of them in the annotations of those stems."""
    annotations = os.path.join(root, "Annotations")
    images = os.path.join(root, "JPEGImages")
    os.makedirs(annotations)
    os.makedirs(images)
    made_objects = {}
    for stem in stems:
        earlier = first_objects.get(stem) if first_objects is not None else None
        made = made_objects.setdefault(stem, []) if first_objects is None else None
        with open(os.path.join(annotations, stem + ".xml"), "wb") as f:
            f.write(as_bytes(annotation_text(rng, stem, objects, earlier, made, repeats)))
        start = rng.randint(4, 65536)
        with open(os.path.join(images, stem + ".jpg"), "wb") as f:
            f.write(as_bytes(pool[:4] + pool[start:start + max(image_bytes - 4, 0)]))
    return made_objects


def make_pair(directory, size, args):
    """Two datasets of `size` entries each, `share` of the names in both.
    Returns (first root, second root, names handled by a merge of them)."""
    rng = random.Random("%d/%d" % (args.seed, size))
    common = int(round(size * args.share))
    ids = rng.sample(range(10 * (2 * size + 1)), 2 * size - common)
    stems = ["2012_%06d" % i for i in ids]
    first = stems[:size]
    second = stems[:common] + stems[size:]
    rng.shuffle(second)
    pool = image_pool(rng, args.image_bytes)
    roots = []
    first_objects = None
    for label, names in (("a", first), ("b", second)):
        root = os.path.join(directory, label)
        made = write_dataset(root, names, rng, pool, args.image_bytes, args.objects,
                             first_objects, getattr(args, "repeats", 0.0))
        first_objects = made if first_objects is None else first_objects
        roots.append(root)
    return roots[0], roots[1], len(stems)


def bytes_needed(args):
    """A bound on the space the largest size takes at once: both inputs, the
    warm-up outputs of corvane and the script, one more output; each file in
    whole pages, as a tmpfs keeps it."""
    size = max(args.sizes + [args.profile_size if args.profile else 0])
    page = 4096
    per_entry = (-(-args.image_bytes // page) + -(-(600 + 300 * args.objects) // page)
                 ) * page + 1024   # the image, the annotation, their inodes
    return 4 * 2 * size * per_entry


def file_system_type(path):
    """The type of the file system holding path, from /proc/mounts."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                mount = fields[1].replace("\\040", " ")
                inside = path == mount or path.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) > len(best):
                    best, kind = mount, fields[2]
    except IOError:
        pass
    return kind


def default_scratch_place(args):
    """/dev/shm when it is a tmpfs with room: the runs then time the
    interpreter's work and the file system's, not the disk's writeback;
    else the system's temporary directory."""
    shm = "/dev/shm"
    try:
        if file_system_type(shm) == "tmpfs" and os.access(shm, os.W_OK):
            st = os.statvfs(shm)
            if st.f_bavail * st.f_frsize > bytes_needed(args):
                return shm
    except OSError:
        pass
    return tempfile.gettempdir()


# --- running a command ------------------------------------------------------

class Failed(Exception):
    pass


def run_once(argv, stdout_path, stderr_path, result_path=None, env=None):
    """Runs argv as a child of bench_spawn, which waits for it with wait4,
    with the settings in env added; returns (wall seconds, peak RSS in KiB:
    ru_maxrss of that child).  The result goes beside stderr's file unless
    `result_path` says where."""
    result_path = result_path or stderr_path + ".result"
    environment = dict(CHILD_ENVIRONMENT)
    environment.update(env or {})
    status = subprocess.call([SPAWN[0], result_path, stdout_path, stderr_path] + argv,
                             env=environment)
    if status != 0:
        raise Failed("bench_spawn failed (status %d) for %s" % (status, " ".join(argv)))
    with open(result_path) as f:
        wall, rss, status = f.read().split()
    if int(status) != 0:
        with open(stderr_path) as f:
            raise Failed("%s exited with wait status %#x:\n%s"
                         % (" ".join(argv), int(status), f.read()))
    return float(wall), int(rss)


# Settings that the interpreter's own main program reads and the embedding
# command does not (PYTHONUNBUFFERED would make the script write each printed
# line in two system calls, corvane in none): left out of every timed run.
MAIN_ONLY_SETTINGS = ("PYTHONUNBUFFERED", "PYTHONINSPECT", "PYTHONSTARTUP", "PYTHONWARNINGS")
CHILD_ENVIRONMENT = dict((k, v) for k, v in os.environ.items() if k not in MAIN_ONLY_SETTINGS)


def remove_tree(path):
    if os.path.lexists(path):
        subprocess.check_call(["rm", "-rf", "--", path])


class Command(object):
    def __init__(self, label, make_argv, needs_output_dir=False, env=None):
        self.label = label
        self.make_argv = make_argv   # (first, second, output) -> argv
        self.needs_output_dir = needs_output_dir
        self.env = env
        self.walls = []
        self.rss = []

    def run(self, first, second, scratch, keep_stdout=None, sync=False):
        output = os.path.join(scratch, "out")
        remove_tree(output)
        if self.needs_output_dir:
            os.mkdir(output)
        stdout_path = keep_stdout or os.devnull
        wall, rss = run_once(self.make_argv(first, second, output), stdout_path,
                             os.path.join(scratch, "stderr"), env=self.env)
        return wall, rss, output

    def timed(self, first, second, scratch, sync):
        wall, rss, output = self.run(first, second, scratch)
        remove_tree(output)
        if sync:
            subprocess.check_call(["sync"])
        self.walls.append(wall)
        self.rss.append(rss)


class TerminalCommand(Command):
    """A command with stdout and stderr on one new pseudo-terminal of 100
    columns, whose other end is read as fast as it comes."""

    def run(self, first, second, scratch, keep_stdout=None, sync=False):
        output = os.path.join(scratch, "out")
        remove_tree(output)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))

        def drain():
            while True:
                try:
                    if not os.read(master, 65536):
                        return
                except OSError:  # EIO: every end of the terminal closed
                    return

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            terminal = os.ttyname(slave)
            wall, rss = run_once(self.make_argv(first, second, output), terminal, terminal,
                                 os.path.join(scratch, "terminal.result"))
        finally:
            os.close(slave)
            reader.join()
            os.close(master)
        return wall, rss, output


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return float("nan")
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def tree_files(root):
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def check_same_output(corvane_out, corvane_lines, script_out, script_lines, rng):
    """Compares the warm-up outputs of corvane and the script."""
    with open(corvane_lines) as f:
        a_lines = f.read()
    with open(script_lines) as f:
        b_lines = f.read()
    if a_lines != b_lines:
        raise Failed("corvane and the script printed different lines")
    a_files, b_files = tree_files(corvane_out), tree_files(script_out)
    if a_files != b_files:
        raise Failed("corvane and the script wrote different files (%d vs %d)"
                     % (len(a_files), len(b_files)))
    sample = sorted(a_files)
    sample = rng.sample(sample, min(len(sample), 200))
    differing = filecmp.cmpfiles(corvane_out, script_out, sample, shallow=False)[1]
    if differing:
        raise Failed("corvane and the script wrote different content: %s" % differing[:5])
    return len(a_lines.splitlines())


# The options whose cost --options measures against the plain run, one row
# each: (label, the arguments).
OPTION_ROWS = [
    ("--drop-repeats", ["--drop-repeats"]),
    ("--drop-repeats=0.5", ["--drop-repeats=0.5"]),
    ("-k", ["-k"]),
    ("--rename-class a=b", ["--rename-class", "a=b"]),          # a class no object has
    ("--rename-class dog=Dog", ["--rename-class", "dog=Dog"]),  # a tenth of the annotations
]


def option_rows(args):
    """OPTION_ROWS, or the one row of --options ARGS."""
    if args.options:
        return [(args.options, shlex.split(args.options))]
    return OPTION_ROWS
OPTION_COST_LIMIT = 1.10    # each of them against the plain run, at 10,000 entries and more


def option_command(args, extra):
    return lambda a, b, out: [args.corvane] + extra + [a, b, out]


def commands(args):
    cp = find_program("cp")
    return [Command("corvane " + label, option_command(args, extra))
            for label, extra in option_rows(args)] + [
        Command("corvane", lambda a, b, out: [args.corvane, a, b, out]),
        Command("corvane -n", lambda a, b, out: [args.corvane, "-n", a, b, out]),
        Command("corvane -n, no readers", lambda a, b, out: [args.corvane, "-n", a, b, out],
                env={"CORVANE_READERS": "0"}),
        # The run as it is without readers reading ahead.
        Command("corvane, no readers", lambda a, b, out: [args.corvane, a, b, out],
                env={"CORVANE_READERS": "0"}),
        # The progress line drawn (into the stderr file: the same writes a
        # terminal gets), and the report written beside the output.
        Command("corvane --progress",
                lambda a, b, out: [args.corvane, "--progress", a, b, out]),
        Command("corvane --report",
                lambda a, b, out: [args.corvane, "--report", out + ".jsonl", a, b, out]),
        TerminalCommand("corvane on a terminal", lambda a, b, out: [args.corvane, a, b, out]),
        TerminalCommand("corvane -q on a terminal",
                        lambda a, b, out: [args.corvane, "-q", a, b, out]),
        Command("script", lambda a, b, out: [args.python, REFERENCE, a, b, out]),
        Command("cp -r", lambda a, b, out: [cp, "-r", a, b, out], needs_output_dir=True),
    ]


def measure(first, second, scratch, runs, args, which, progress_label, min_seconds=0):
    """Warm-up, output check, then alternating timed runs of each: `runs`
    rounds, and more while the rounds so far took less than `min_seconds`
    (at most MAX_ROUNDS), since short runs are cheap and noisy."""
    chosen = [c for c in commands(args) if c.label in which]
    # Warm-up: every command once; corvane's and the script's outputs kept
    # for the comparison.
    kept = {}
    for command in chosen:
        PROGRESS.show("%s: warm-up %s" % (progress_label, command.label))
        lines = os.path.join(scratch, command.label.replace(" ", "_") + ".lines")
        _, _, output = command.run(first, second, scratch, keep_stdout=lines)
        if command.label in ("corvane", "script"):
            kept[command.label] = (output + "." + command.label, lines)
            remove_tree(kept[command.label][0])
            os.rename(output, kept[command.label][0])
        else:
            remove_tree(output)
    handled = None
    if len(kept) == 2:
        PROGRESS.show("%s: comparing corvane's output with the script's" % progress_label)
        handled = check_same_output(kept["corvane"][0], kept["corvane"][1],
                                    kept["script"][0], kept["script"][1],
                                    random.Random(args.seed))
    for output, lines in kept.values():
        remove_tree(output)
        os.remove(lines)
    if args.sync:
        subprocess.check_call(["sync"])
    # Timed runs, the order rotated each round so that no command always
    # follows the same one.
    start = time.time()
    i = 0
    while i < runs or (time.time() - start < min_seconds and i < MAX_ROUNDS):
        order = chosen[i % len(chosen):] + chosen[:i % len(chosen)]
        for command in order:
            PROGRESS.show("%s: run %d (at least %d) %s"
                          % (progress_label, i + 1, runs, command.label))
            command.timed(first, second, scratch, args.sync)
        i += 1
    return dict((c.label, c) for c in chosen), handled


# --- the report ---------------------------------------------------------------

def build_type(corvane):
    cache = os.path.join(os.path.dirname(os.path.abspath(corvane)), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except IOError:
        pass
    return "unknown"


def header(args, what):
    return ("corvane benchmark: %s\n"
            "machine: %d cores online, %d in this process's affinity mask (%s; nproc), %s; "
            "Python %s; corvane build type %s; %d readers\n"
            "datasets: seed %d, share in both %.2f, image %d bytes, %d objects per annotation "
            "(each repeated in the second input with chance %.2f), "
            "in %s (%s)%s"
            % (what, online_cores(), nproc(), affinity_list(), platform.machine(),
               platform.python_version(), build_type(args.corvane), readers(), args.seed,
               args.share, args.image_bytes, args.objects, args.repeats, args.tmpdir,
               file_system_type(args.tmpdir), left_out()))


def online_cores():
    return os.sysconf("SC_NPROCESSORS_ONLN")


def affinity_list():
    """The processors this process may run on, as the kernel lists them
    (Cpus_allowed_list: "0-14", "0,1")."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    return "processors " + line.split(":", 1)[1].strip()
    except IOError:
        pass
    return "processors unknown"


def peak_rss(rows, size, label):
    return max(dict((r[0], r[2]) for r in rows)[size][label].rss)


def left_out():
    names = sorted(k for k in os.environ if k in MAIN_ONLY_SETTINGS)
    return "\nleft out of the runs' environment: %s" % " ".join(names) if names else ""


def readers():
    """How many readers corvane starts here: CORVANE_READERS when it is a
    count, else one fewer than the processors, at most two."""
    setting = CHILD_ENVIRONMENT.get("CORVANE_READERS", "")
    if setting.isdigit() and int(setting) <= 8:
        return int(setting)
    return max(0, min(2, nproc() - 1))


def copy_ratio_limit(args):
    cores = nproc()
    if readers() == 0 or cores < 2:
        return COPY_RATIO_LIMITS.get(file_system_type(args.tmpdir), COPY_RATIO_LIMIT_ON_DISK)
    return READERS_COPY_RATIO_LIMIT.get(cores, READERS_COPY_RATIO_LIMIT_MANY)


def nproc():
    try:
        return int(subprocess.check_output(["nproc"]).strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        return os.sysconf("SC_NPROCESSORS_ONLN")


def round_ratios(measured, top, bottom):
    """Each round's time of command `top` over that of `bottom`."""
    return [t / b for t, b in zip(measured[top].walls, measured[bottom].walls)]


def spread(values):
    return "[%.3f-%.3f]" % (min(values), max(values))


def benchmark(args, scratch_root):
    rows = []
    for size in args.sizes:
        directory = tempfile.mkdtemp(prefix="size%d-" % size, dir=scratch_root)
        PROGRESS.show("%d entries per input: making the datasets" % size)
        first, second, _ = make_pair(directory, size, args)
        measured, handled = measure(first, second, directory, args.runs, args,
                                    ("corvane", "script", "cp -r", "corvane -n",
                                     "corvane, no readers", "corvane -n, no readers"),
                                    "%d entries per input" % size, args.min_seconds)
        remove_tree(directory)
        rows.append((size, handled, measured))

    directory = tempfile.mkdtemp(prefix="empty-", dir=scratch_root)
    first, second = os.path.join(directory, "a"), os.path.join(directory, "b")
    for root in (first, second):
        os.makedirs(os.path.join(root, "Annotations"))
        os.makedirs(os.path.join(root, "JPEGImages"))
    empty, _ = measure(first, second, directory, args.empty_runs, args,
                       ("corvane", "script"), "two empty datasets")
    remove_tree(directory)
    PROGRESS.done()

    print(header(args, "timed runs alternating, after one warm-up of each command"))
    print("times: median wall seconds of the whole process (min-max in brackets)")
    print("entries/s: names handled (one output line each) per second; RSS: largest peak of the runs")
    print()
    print("%9s %8s %4s | %-24s | %-24s | %-24s | %10s %10s | %8s %7s | %9s %9s"
           % ("per input", "handled", "runs", "corvane s", "script s", "cp -r s",
              "corvane/s", "script/s", "c/script", "c/cp", "c RSS KiB", "s RSS KiB"))
    medians = {}
    for size, handled, m in rows:
        c, s, p = (median(m[k].walls) for k in ("corvane", "script", "cp -r"))
        medians[size] = (c, s, p, max(m["corvane"].rss))
        print("%9d %8d %4d | %7.3f %-16s | %7.3f %-16s | %7.3f %-16s | %10.0f %10.0f | %8.3f %7.3f"
               " | %9d %9d"
               % (size, handled, len(m["corvane"].walls),
                  c, spread(m["corvane"].walls), s, spread(m["script"].walls),
                  p, spread(m["cp -r"].walls), handled / c, handled / s, c / s, c / p,
                  max(m["corvane"].rss), max(m["script"].rss)))
    ce, se = median(empty["corvane"].walls), median(empty["script"].walls)
    print("%9s %8d %4d | %7.4f %-16s | %7.4f %-16s |"
           % ("empty", 0, args.empty_runs, ce, "[%.4f-%.4f]" % (min(empty["corvane"].walls),
                                                max(empty["corvane"].walls)),
              se, "[%.4f-%.4f]" % (min(empty["script"].walls), max(empty["script"].walls))))
    print("%9s               corvane/script %.3f, corvane peak RSS %d KiB, script peak RSS %d KiB" % (
        "", ce / se, max(empty["corvane"].rss), max(empty["script"].rss)))
    print()
    print("corvane/script run by run (the two runs of one round): median [min-max]")
    for size, _, m in rows:
        pairs = round_ratios(m, "corvane", "script")
        print("%9d  %.3f %s" % (size, median(pairs), spread(pairs)))
    print("with readers against without (corvane, no readers), run by run: median [min-max];"
          " peak RSS with and without")
    for size, _, m in rows:
        pairs = round_ratios(m, "corvane", "corvane, no readers")
        print("%9d  %.3f %s  %.3f s vs %.3f s  %d KiB vs %d KiB" % (
            size, median(pairs), spread(pairs), median(m["corvane"].walls),
            median(m["corvane, no readers"].walls), max(m["corvane"].rss),
            max(m["corvane, no readers"].rss)))
    print("the dry run (corvane -n) against the run: median [min-max]")
    for size, _, m in rows:
        pairs = round_ratios(m, "corvane -n", "corvane")
        print("%9d  %.3f %s" % (size, median(pairs), spread(pairs)))
    print("the dry run with readers against without (corvane -n, no readers), run by run: "
          "median [min-max]")
    for size, _, m in rows:
        pairs = round_ratios(m, "corvane -n", "corvane -n, no readers")
        print("%9d  %.3f %s  %.3f s vs %.3f s" % (
            size, median(pairs), spread(pairs), median(m["corvane -n"].walls),
            median(m["corvane -n, no readers"].walls)))
    growth = rss_growth = None
    if 10000 in medians and 40000 in medians:
        growth = medians[40000][0] / medians[10000][0]
        print("growth 40000/10000 (median time): corvane %.3f, script %.3f, cp -r %.3f" % (
            growth, medians[40000][1] / medians[10000][1], medians[40000][2] / medians[10000][2]))
        rss_growth = medians[40000][3] - medians[10000][3]
        print("peak RSS 10000 -> 40000: corvane %d -> %d KiB (+%d KiB), without readers +%d KiB"
              % (medians[10000][3], medians[40000][3], rss_growth,
                 peak_rss(rows, 40000, "corvane, no readers")
                 - peak_rss(rows, 10000, "corvane, no readers")))

    # Targets.
    results = []
    if growth is None:
        results.append(("growth 40000/10000 <= %.1f" % GROWTH_LIMIT, "not measured", None))
    else:
        results.append(("growth 40000/10000 <= %.1f" % GROWTH_LIMIT, "%.3f" % growth,
                        growth <= GROWTH_LIMIT))
    # Peak memory grows with the names (the listings, the plan) by less
    # than the readers' window: what the readers hold does not grow with
    # the run.
    name_rss = "peak RSS growth 10000->40000 <= the window (32 MiB)"
    if rss_growth is None:
        results.append((name_rss, "not measured", None))
    else:
        results.append((name_rss, "+%.1f MiB" % (rss_growth / 1024.0),
                        rss_growth <= READERS_RSS_LIMIT_KIB))
    copy_limit = copy_ratio_limit(args)
    for size in TARGET_SIZES:
        name_script = "corvane <= %.2f x script at %d" % (SCRIPT_RATIO_LIMIT, size)
        name_copy = "corvane <= %.1f x cp -r at %d" % (copy_limit, size)
        if size not in medians:
            results.append((name_script, "not measured", None))
            results.append((name_copy, "not measured", None))
            results.append(("corvane -n <= corvane at %d" % size, "not measured", None))
            continue
        m = dict((r[0], r[2]) for r in rows)[size]
        c, s, p = medians[size][0], medians[size][1], medians[size][2]
        pairs = round_ratios(m, "corvane", "script")
        noise = " (pairs %.2f-%.2f)" % (min(pairs), max(pairs))
        results.append((name_script, "%.3f s vs %.3f s, ratio %.3f%s" % (c, s, c / s, noise),
                        c <= SCRIPT_RATIO_LIMIT * s))
        copies = round_ratios(m, "corvane", "cp -r")
        noise = " (pairs %.2f-%.2f)" % (min(copies), max(copies))
        results.append((name_copy, "%.3f s vs %.3f s, ratio %.3f%s" % (c, p, c / p, noise),
                        c <= copy_limit * p))
        # The dry run reads what the run parses and writes nothing: never slower.
        d = median(m["corvane -n"].walls)
        results.append(("corvane -n <= corvane at %d" % size,
                        "%.3f s vs %.3f s, ratio %.3f" % (d, c, d / c), d <= c))
    if 40000 in medians:
        rss = medians[40000][3]
        results.append(("corvane peak RSS at 40000 <= 40 MiB", "%.1f MiB" % (rss / 1024.0),
                        rss <= RSS_LIMIT_KIB))
        without = max(dict((r[0], r[2]) for r in rows)[40000]["corvane, no readers"].rss)
        results.append(("readers add <= the window (32 MiB) at 40000",
                        "%.1f MiB vs %.1f MiB without" % (rss / 1024.0, without / 1024.0),
                        rss - without <= READERS_RSS_LIMIT_KIB))
    else:
        results.append(("corvane peak RSS at 40000 <= 40 MiB", "not measured", None))
        results.append(("readers add <= the window (32 MiB) at 40000", "not measured", None))
    results.append(("empty run within 10 % of script's",
                    "%.4f s vs %.4f s, ratio %.3f" % (ce, se, ce / se),
                    ce <= se * (1 + EMPTY_TOLERANCE)))
    print()
    print("targets, for %d of the machine's %d cores (the affinity mask's %s) and %d readers"
          % (nproc(), online_cores(), affinity_list(), readers()))
    for name, value, ok in results:
        verdict = "n/a" if ok is None else ("PASS" if ok else "FAIL")
        print("  %-44s %-56s %s" % (name, value, verdict))
    print ("(the speed verdicts rest on wall times, which a shared machine moves by about "
           "10 % from run to run; bench/run --instructions compares the work itself)")
    return 0 if all(ok is not False for _, _, ok in results) else 1


# --- re-runs into a populated output ------------------------------------------

def count_index_builds(args, first, second, output, scratch):
    """How often one run opens the first input's image directory, traced
    with strace; None without strace."""
    strace = find_program("strace")
    if not strace:
        return None
    trace = os.path.join(scratch, "trace")
    command = [strace, "-f", "-qq", "-e", "trace=openat,open", "-o", trace,
               args.corvane, first, second, output]
    with open(os.devnull, "wb") as nothing:
        # Stopping only at the traced calls, where this strace can, is many
        # times faster.
        if subprocess.call(command[:1] + ["--seccomp-bpf"] + command[1:], stdout=nothing,
                           stderr=nothing) != 0:
            subprocess.check_call(command, stdout=nothing)
    wanted = '"%s"' % os.path.join(first, "JPEGImages")
    with open(trace) as f:
        count = sum(1 for line in f if wanted in line and "O_DIRECTORY" in line)
    os.remove(trace)
    return count


def populated(args, scratch_root):
    layouts = [("ordinary files", ["cp", "-r"]), ("hard links", ["cp", "-al"])]
    rows = []
    for size in args.sizes:
        directory = tempfile.mkdtemp(prefix="populated%d-" % size, dir=scratch_root)
        PROGRESS.show("%d entries per input: making the datasets" % size)
        first, second, handled = make_pair(directory, size, args)
        earlier = os.path.join(directory, "earlier")
        run_once([args.corvane, first, second, earlier], os.devnull,
                 os.path.join(directory, "stderr"))
        output = os.path.join(directory, "out")

        def lay_out(copy):
            remove_tree(output)
            subprocess.check_call(copy + [earlier, output])

        builds, walls = {}, dict((label, []) for label, _ in layouts)
        rss = dict((label, []) for label, _ in layouts)
        for label, copy in layouts:
            PROGRESS.show("%d entries per input: traced run into %s" % (size, label))
            lay_out(copy)
            builds[label] = count_index_builds(args, first, second, output, directory)
        for i in range(args.runs):
            for label, copy in layouts[i % 2:] + layouts[:i % 2]:
                PROGRESS.show("%d entries per input: run %d into %s" % (size, i + 1, label))
                lay_out(copy)
                wall, peak = run_once([args.corvane, first, second, output], os.devnull,
                                      os.path.join(directory, "stderr"))
                walls[label].append(wall)
                rss[label].append(peak)
        remove_tree(directory)
        rows.append((size, handled, walls, rss, builds))
    PROGRESS.done()

    print(header(args, "re-runs into a populated output, alternating"))
    print("times: median wall seconds of the whole process (min-max in brackets)")
    print("index builds: opens of the first input's JPEGImages/ in one traced run")
    print()
    print("%9s %8s  %-16s %4s | %-24s | %10s | %9s | %12s" % (
        "per input", "handled", "output files", "runs", "corvane s", "names/s", "RSS KiB",
        "index builds"))
    for size, handled, walls, rss, builds in rows:
        for label, _ in layouts:
            c = median(walls[label])
            shown = "no strace" if builds[label] is None else "%d" % builds[label]
            print("%9d %8d  %-16s %4d | %7.3f %-16s | %10.0f | %9d | %12s" % (
                size, handled, label, len(walls[label]), c, spread(walls[label]), handled / c,
                max(rss[label]), shown))
    return 0


def alternating(args, scratch_root, what, labels):
    """[(size, {label: measured})]: the commands of `labels` in alternating
    rounds on a new pair of datasets at each of --sizes."""
    rows = []
    for size in args.sizes:
        directory = tempfile.mkdtemp(prefix="%s%d-" % (what, size), dir=scratch_root)
        PROGRESS.show("%d entries per input: making the datasets" % size)
        first, second, _ = make_pair(directory, size, args)
        measured, _ = measure(first, second, directory, args.runs, args, labels,
                              "%d entries per input" % size, args.min_seconds)
        remove_tree(directory)
        rows.append((size, measured))
    PROGRESS.done()
    return rows


# --- what the command tells besides its lines -------------------------------------

def observing(args, scratch_root):
    """The run with the progress line drawn and with a report, against the
    plain run, alternating at each of --sizes."""
    labels = ("corvane", "corvane --progress", "corvane --report", "corvane on a terminal",
              "corvane -q on a terminal")
    rows = alternating(args, scratch_root, "observing", labels)

    print(header(args, "the progress line and the report against the plain run, alternating"))
    print("times: median wall seconds of the whole process (min-max in brackets)")
    print("on a terminal: stdout and stderr on one pseudo-terminal, its line pinned under the")
    print("names, against the same run with -q")
    print()
    print("%9s %4s | %-24s | %-24s %6s | %-24s %6s | %-24s %-24s %6s" % (
        "per input", "runs", "corvane s", "--progress s", "ratio", "--report FILE s", "ratio",
        "on a terminal s", "-q on a terminal s", "ratio"))
    failures = []
    for size, m in rows:
        plain, progress, report, pinned, quiet = (median(m[label].walls) for label in labels)
        print("%9d %4d | %7.3f %-16s | %7.3f %-16s %6.3f | %7.3f %-16s %6.3f | %7.3f %-16s "
              "%7.3f %-16s %6.3f" % (
                  size, len(m["corvane"].walls), plain, spread(m["corvane"].walls),
                  progress, spread(m["corvane --progress"].walls), progress / plain,
                  report, spread(m["corvane --report"].walls), report / plain,
                  pinned, spread(m["corvane on a terminal"].walls),
                  quiet, spread(m["corvane -q on a terminal"].walls), pinned / quiet))
        if size >= 10000 and progress / plain > PROGRESS_COST_LIMIT:
            failures.append("--progress at %d: %.3f of the plain run's time" % (size, progress / plain))
        if size >= 10000 and pinned / quiet > PINNED_COST_LIMIT:
            failures.append("on a terminal at %d: %.3f of the time with -q" % (size, pinned / quiet))
    print()
    print("targets: --progress at most %.2f of the plain run's time, and on a terminal at most "
          "%.2f of the time with -q, at 10,000 entries and more" % (
              PROGRESS_COST_LIMIT, PINNED_COST_LIMIT))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


# --- what the options cost -----------------------------------------------------

def options(args, scratch_root):
    """Each of OPTION_ROWS against the plain run, alternating, at each of
    --sizes."""
    labels = ["corvane"] + ["corvane " + label for label, _ in option_rows(args)]
    rows = alternating(args, scratch_root, "options", labels)

    print(header(args, "the options against the plain run, alternating"))
    print("times: median wall seconds of the whole process (min-max in brackets); ratio: median"
          " of the rounds' ratios to the plain run [min-max]")
    print()
    print("%9s %4s | %-24s | %-20s | %-24s %s" % ("per input", "runs", "corvane s", "option",
                                                "with it s", "ratio"))
    failures = []
    for size, m in rows:
        plain = m["corvane"].walls
        for label, _ in option_rows(args):
            walls = m["corvane " + label].walls
            pairs = [a / b for a, b in zip(walls, plain)]
            print("%9d %4d | %7.3f %-16s | %-20s | %7.3f %-16s %.3f %s" % (
                size, len(plain), median(plain), spread(plain), label, median(walls),
                spread(walls), median(pairs), spread(pairs)))
            if size >= 10000 and median(pairs) > OPTION_COST_LIMIT:
                failures.append("%s at %d: %.3f of the plain run's time"
                                % (label, size, median(pairs)))
    print()
    print("target: each option at most %.2f of the plain run's time at 10,000 entries and more"
          % OPTION_COST_LIMIT)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


# --- the split lists ------------------------------------------------------------

LIST_SPLITS = ("train", "val", "test")
LIST_CLASSES = CLASSES[:8]


def add_lists(root, with_classes):
    """ImageSets/Main for the input at root: its ids dealt into the three
    splits, and with_classes a per-class list of each of LIST_CLASSES for
    each split (the flags are the input's own business: any will do)."""
    main = os.path.join(root, "ImageSets", "Main")
    os.makedirs(main)
    ids = sorted(os.path.splitext(n)[0] for n in os.listdir(os.path.join(root, "Annotations")))
    for k, split in enumerate(LIST_SPLITS):
        chosen = ids[k::len(LIST_SPLITS)]
        with open(os.path.join(main, split + ".txt"), "w") as f:
            f.write("".join(i + "\n" for i in chosen))
        if with_classes:
            for name in LIST_CLASSES:
                with open(os.path.join(main, "%s_%s.txt" % (name, split)), "w") as f:
                    f.write("".join("%s %2d\n" % (i, -1) for i in chosen))


def split_lists(args, scratch_root):
    """The run with --splits against the plain run, alternating at each of
    --sizes: inputs with split lists alone, then with per-class lists."""
    rows = []
    labels = ("corvane", "corvane --splits, split lists", "corvane --splits, per-class lists")
    for size in args.sizes:
        directory = tempfile.mkdtemp(prefix="splits%d-" % size, dir=scratch_root)
        PROGRESS.show("%d entries per input: making the datasets" % size)
        first, second, handled = make_pair(directory, size, args)
        # The same inputs, their files hard-linked, with per-class lists.
        for root in (first, second):
            subprocess.check_call(["cp", "-al", root, root + "-classes"])
            add_lists(root, False)
            add_lists(root + "-classes", True)
        chosen = [
            Command(labels[0], lambda a, b, out: [args.corvane, a, b, out]),
            Command(labels[1], lambda a, b, out: [args.corvane, "--splits", a, b, out]),
            Command(labels[2], lambda a, b, out: [args.corvane, "--splits", a + "-classes",
                                                  b + "-classes", out]),
        ]
        for command in chosen:
            PROGRESS.show("%d entries per input: warm-up %s" % (size, command.label))
            command.run(first, second, directory)
        start = time.time()
        i = 0
        while i < args.runs or (time.time() - start < args.min_seconds and i < MAX_ROUNDS):
            for command in chosen[i % 3:] + chosen[:i % 3]:
                PROGRESS.show("%d entries per input: run %d %s" % (size, i + 1, command.label))
                command.timed(first, second, directory, args.sync)
            i += 1
        remove_tree(directory)
        rows.append((size, handled, chosen))
    PROGRESS.done()

    print(header(args, "--splits against the plain run, alternating"))
    print("times: median wall seconds of the whole process (min-max in brackets); the ratio of")
    print("each round's pair in brackets after the ratio of the medians")
    print()
    print("%9s %8s %4s | %-24s | %-24s %-18s | %-24s %-18s" % (
        "per input", "names", "runs", "corvane s", "split lists s", "ratio",
        "per-class lists s", "ratio"))
    failures = []
    for size, handled, (plain, lists, classes) in rows:
        def ratio(other):
            pairs = [o / p for o, p in zip(other.walls, plain.walls)]
            return "%5.3f %-12s" % (median(other.walls) / median(plain.walls), spread(pairs))
        print("%9d %8d %4d | %7.3f %-16s | %7.3f %-16s %s | %7.3f %-16s %s" % (
            size, handled, len(plain.walls), median(plain.walls), spread(plain.walls),
            median(lists.walls), spread(lists.walls), ratio(lists),
            median(classes.walls), spread(classes.walls), ratio(classes)))
        cost = median(classes.walls) / median(plain.walls)
        if size >= 10000 and cost > SPLIT_LISTS_COST_LIMIT:
            failures.append("per-class lists at %d: %.3f of the plain run's time" % (size, cost))
    print()
    print("target: --splits with per-class lists at most %.2f of the plain run's time, at "
          "10,000 entries and more" % SPLIT_LISTS_COST_LIMIT)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


# --- the profile ----------------------------------------------------------------

def group_of(key):
    """The group of a function called from the driving code."""
    filename, _, function = key
    base = os.path.basename(filename)
    if function == "<module>":
        return "imports (module bodies)"
    if base in ("ElementTree.py",):
        if function == "parse":
            return "ElementTree parse"
        if function == "write":
            return "ElementTree write"
        return "ElementTree getroot/findall/extend"
    if base == "shutil.py":
        return "shutil.copy"
    if base in ("posixpath.py", "genericpath.py", "os.py"):
        return "os, os.path (join, splitext, exists, makedirs)"
    if filename == "~":
        return "builtins called by the driving code"
    return "other Python"


GROUPS = ["ElementTree parse", "ElementTree write", "ElementTree getroot/findall/extend",
          "shutil.copy", "os, os.path (join, splitext, exists, makedirs)",
          "imports (module bodies)", "builtins called by the driving code", "other Python"]


def split_by_group(stats, driver):
    """Sums, per group, the inclusive time and the calls of what the driving
    code called.  `driver(key)` tells whether a function is the driving code
    itself; for corvane there is none, and its calls show without a caller."""
    groups = dict((g, [0.0, 0]) for g in GROUPS)
    for key, (_, nc, _, ct, callers) in stats.stats.items():
        if driver(key):
            continue
        if not callers:
            groups[group_of(key)][0] += ct
            groups[group_of(key)][1] += nc
            continue
        for caller, edge in callers.items():
            if driver(caller):
                groups[group_of(key)][0] += edge[3]
                groups[group_of(key)][1] += edge[0]
    return groups


def native_split(keys):
    """[(label, seconds, calls)] of the native equivalents, from the keys the
    profiling program prints."""
    rows = []
    for operation, what in (("copy", "shutil.copy"), ("parse", "ET.parse"),
                            ("write", "ElementTree.write"),
                            ("path", "os.path.join, os.path.splitext")):
        taken = keys.get("native_%s_taken_seconds" % operation)
        if taken is not None:
            rows.append(("native %s" % what, taken,
                         int(keys.get("native_%s_taken_calls" % operation, 0))))
        declined_calls = int(keys.get("native_%s_declined_calls" % operation, 0))
        if declined_calls:
            rows.append(("  %s left to the interpreter: deciding" % what,
                         keys.get("native_%s_declined_seconds" % operation, 0.0),
                         declined_calls))
    return rows


def exclusive_by_function(stats, top):
    rows = []
    for key, (_, nc, tt, _, _) in stats.stats.items():
        filename, line, function = key
        where = function if filename == "~" else "%s:%d %s" % (
            os.path.basename(filename), line, function)
        rows.append((tt, nc, where))
    rows.sort(reverse=True)
    return rows[:top]


def read_keys(path):
    values = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    values[parts[0]] = float(parts[1])
                except ValueError:
                    pass
    return values


SCRIPT_PROFILE = """
import cProfile, sys, time
script, stats_file = sys.argv[1], sys.argv[2]
sys.argv = [script] + sys.argv[3:]
code = compile(open(script).read(), script, "exec")
namespace = {"__name__": "__main__", "__file__": script}
profiler = cProfile.Profile()
profiler.enable()
start = time.time()
exec(code, namespace)
wall = time.time() - start
profiler.disable()
sys.stdout.flush()
profiler.dump_stats(stats_file)
sys.stderr.write("run_wall_seconds %.6f\\n" % wall)
"""


def profile(args, scratch_root):
    size = args.profile_size
    directory = tempfile.mkdtemp(prefix="profile%d-" % size, dir=scratch_root)
    PROGRESS.show("profile, %d entries per input: making the datasets" % size)
    first, second, _ = make_pair(directory, size, args)
    measured, handled = measure(first, second, directory, args.profile_runs, args,
                                ("corvane", "script"), "profile, unprofiled runs")
    plain_corvane = median(measured["corvane"].walls)
    plain_script = median(measured["script"].walls)

    def profiled(label, argv):
        PROGRESS.show("profile: profiled run of %s" % label)
        output = os.path.join(directory, "out")
        remove_tree(output)
        err = os.path.join(directory, "profile.err")
        run_once(argv(output), os.devnull, err)
        remove_tree(output)
        return read_keys(err)

    corvane_stats_file = os.path.join(directory, "corvane.pstats")
    corvane_keys = profiled("corvane", lambda out: [args.profiler, corvane_stats_file,
                                                     first, second, out])
    script_stats_file = os.path.join(directory, "script.pstats")
    script_keys = profiled("the script", lambda out: [args.python, "-c", SCRIPT_PROFILE,
                                                       REFERENCE, script_stats_file,
                                                       first, second, out])
    corvane_stats = pstats.Stats(corvane_stats_file)
    script_stats = pstats.Stats(script_stats_file)
    by_object = None
    if args.perf:
        PROGRESS.show("profile: sampling corvane with perf")
        by_object = perf_split(args, first, second, directory)
    remove_tree(directory)
    PROGRESS.done()

    def is_script(key):
        return os.path.basename(key[0]) == "reference_merge.py"

    c_groups = split_by_group(corvane_stats, lambda key: False)
    s_groups = split_by_group(script_stats, is_script)
    c_wall, s_wall = corvane_keys["run_wall_seconds"], script_keys["run_wall_seconds"]
    c_seen = sum(v[0] for v in c_groups.values())
    s_seen = sum(v[0] for v in s_groups.values())
    c_calls = sum(v[1] for v in c_groups.values())
    per_call = corvane_keys["profiler_cost_outside_records_seconds_per_call"]
    c_own = c_wall - c_seen
    c_own_net = max(c_own - c_calls * per_call, 0.0)

    print(header(args, "profile of one run, %d entries per input (%d names handled)"
                 % (size, handled)))
    print("unprofiled, whole process, median of %d: corvane %.3f s, script %.3f s"
           % (args.profile_runs, plain_corvane, plain_script))
    print("profiled: corvane's initcorvane() call %.3f s (start-up before it %.3f s); "
           "the script's body %.3f s" % (c_wall, corvane_keys["start_up_seconds"], s_wall))
    print()
    print("inclusive time of what the driving code calls (profiled seconds, share of the profiled wall)")
    print("%-48s | %10s %8s %6s | %10s %8s %6s" % ("", "corvane", "calls", "share",
                                                 "script", "calls", "share"))
    for g in GROUPS:
        (ct, cn), (st, sn) = c_groups[g], s_groups[g]
        if not (cn or sn):
            continue
        print("%-48s | %10.3f %8d %5.1f%% | %10.3f %8d %5.1f%%" % (
            g, ct, cn, 100 * ct / c_wall, st, sn, 100 * st / s_wall))
    native = native_split(corvane_keys)
    native_seconds = sum(seconds for _, seconds, _ in native)
    for label, seconds, calls in native:
        print("%-48s | %10.3f %8d %5.1f%% |" % (label, seconds, calls, 100 * seconds / c_wall))
    c_own -= native_seconds
    c_own_net = max(c_own_net - native_seconds, 0.0)
    print("%-48s | %10.3f %8s %5.1f%% | %10.3f %8s %5.1f%%" % (
        "driving code itself (wall - the above)", c_own, "", 100 * c_own / c_wall,
        s_wall - s_seen, "", 100 * (s_wall - s_seen) / s_wall))
    print()
    print("corvane's own code: %.3f s of the profiled wall; less the profiler's cost outside "
           "its records at %d calls from C (%.2f us each, calibrated): %.3f s, "
           "%.1f%% of the unprofiled run (%.1f us per name handled)"
           % (c_own, c_calls, per_call * 1e6, c_own_net, 100 * c_own_net / plain_corvane,
              1e6 * c_own_net / handled))
    print("  (it includes the builtins corvane calls directly: os.listdir, str.format, the print)")
    print()
    print("where corvane's profiled time goes, by function (exclusive time), top %d" % args.top)
    for tt, nc, where in exclusive_by_function(corvane_stats, args.top):
        print("  %8.3f s %5.1f%% %9d  %s" % (tt, 100 * tt / c_wall, nc, where))
    if args.perf:
        print()
        if isinstance(by_object, str):
            print("perf: no samples (%s)" % by_object)
        else:
            print("corvane unprofiled, sampled by perf (whole process, %d Hz), "
                   "share of samples by shared object" % PERF_FREQUENCY)
            for share, where in by_object:
                print("  %6.2f%%  %s" % (share, where))
            print ("  (corvane: our own compiled code; what it asks of the interpreter "
                   "runs in libpython)")
    return 0


PERF_FREQUENCY = 999


def perf_split(args, first, second, directory):
    """Samples one unprofiled corvane run with perf; returns [(share, shared
    object)], or a text saying why there is none."""
    perf = find_program("perf")
    if not perf:
        return "perf is not installed"
    data = os.path.join(directory, "perf.data")
    output = os.path.join(directory, "out")
    remove_tree(output)
    try:
        run_once([perf, "record", "-q", "-F", str(PERF_FREQUENCY), "-o", data, "--",
                  args.corvane, first, second, output],
                 os.devnull, os.path.join(directory, "perf.err"))
        with open(os.devnull, "w") as devnull:
            report = subprocess.check_output(
                [perf, "report", "-i", data, "--stdio", "--no-children", "--sort", "dso",
                 "-g", "none"], stderr=devnull, universal_newlines=True)
    except (Failed, OSError, subprocess.CalledProcessError) as e:
        return str(e).strip().splitlines()[0] if str(e).strip() else "perf failed"
    finally:
        remove_tree(output)
    rows = []
    for line in report.splitlines():
        match = re.match(r"^\s*([0-9.]+)%\s+(\S.*?)\s*$", line)
        if match and not line.lstrip().startswith("#"):
            rows.append((float(match.group(1)), match.group(2)))
    return rows or "perf report gave no rows"


# --- instruction counts ------------------------------------------------------------

def callgrind_by_object(path):
    """Self instruction counts per shared object from a callgrind output file."""
    names, totals = {}, {}
    current, skip_next = None, False
    with open(path) as f:
        for line in f:
            if skip_next:
                skip_next = False
                continue
            if line.startswith("ob=") or line.startswith("cob="):
                # "(id) name" defines the id; "(id)" alone refers to it.
                match = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)$", line.rstrip("\n"))
                key, name = match.group(1), match.group(2)
                if key and name:
                    names[key] = name
                if line.startswith("ob="):
                    current = names.get(key, name) if key else name
            elif line.startswith("calls="):
                skip_next = True   # the next line is the call's inclusive cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                if len(fields) >= 2 and current is not None:
                    totals[current] = totals.get(current, 0) + int(fields[-1])
    return totals


def instructions(args, scratch_root):
    valgrind = find_program("valgrind")
    if not valgrind:
        raise Failed("--instructions needs valgrind (Debian package valgrind)")
    rows = []
    for size in args.sizes:
        directory = tempfile.mkdtemp(prefix="instructions%d-" % size, dir=scratch_root)
        PROGRESS.show("instructions, %d entries per input: making the datasets" % size)
        first, second, _ = make_pair(directory, size, args)
        counts = {}
        for label, argv in (("corvane", [args.corvane]),
                            ("script", [args.python, REFERENCE])):
            PROGRESS.show("instructions, %d entries per input: %s under callgrind"
                          % (size, label))
            output = os.path.join(directory, "out")
            remove_tree(output)
            data = os.path.join(directory, label + ".callgrind")
            run_once([valgrind, "--tool=callgrind", "--callgrind-out-file=" + data]
                     + argv + [first, second, output],
                     os.devnull, os.path.join(directory, "callgrind.err"))
            remove_tree(output)
            counts[label] = callgrind_by_object(data)
        remove_tree(directory)
        rows.append((size, counts))
    PROGRESS.done()

    print(header(args, "instructions executed in user space (callgrind), whole process"))
    print()
    print("%9s | %16s %16s %9s | %s" % ("per input", "corvane", "script", "c/script",
                                       "corvane's own binary"))
    for size, counts in rows:
        c, s = sum(counts["corvane"].values()), sum(counts["script"].values())
        own = sum(v for k, v in counts["corvane"].items()
                  if os.path.basename(k) == os.path.basename(args.corvane))
        print("%9d | %16d %16d %9.4f | %d (%.2f%%)" % (size, c, s, c / s, own, 100.0 * own / c))
    if len(rows) > 1:
        (a, ca), (b, cb) = rows[0], rows[-1]
        print("growth %d/%d: corvane %.3f, script %.3f (entries ratio %.3f)" % (
            b, a, sum(cb["corvane"].values()) / sum(ca["corvane"].values()),
            sum(cb["script"].values()) / sum(ca["script"].values()), b / a))
    return 0


# --- main -------------------------------------------------------------------------

def sizes(text):
    try:
        values = [int(v.replace("_", "")) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("sizes: comma-separated entry counts")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError("sizes: positive entry counts")
    return values


def main():
    parser = argparse.ArgumentParser(
        description="Time corvane against the same work driven from Python and against a "
        "plain copy.",
        epilog="bench/run fills in --corvane, --spawn, --profiler and --python from the build "
        "directory: its first option --build-dir DIR, else $CORVANE_BUILD_DIR, else build/.")
    parser.add_argument("--corvane", required=True, help="the corvane command")
    parser.add_argument("--spawn", required=True,
                        help="the bench_spawn program that starts each timed command")
    parser.add_argument("--profiler", help="the corvane_profile program (for --profile)")
    parser.add_argument("--python", default=sys.executable,
                        help="Python 2.7 for the script (default: this one)")
    parser.add_argument("--sizes", type=sizes, default=[1000, 10000, 40000],
                        help="entries per input, comma-separated (default 1000,10000,40000)")
    parser.add_argument("--runs", type=int, default=3,
                        help="timed runs of each command per size, at least (3)")
    parser.add_argument("--min-seconds", type=float, default=20,
                        help="more rounds (up to %d) while a size's timed runs took less "
                        "(20)" % MAX_ROUNDS)
    parser.add_argument("--empty-runs", type=int, default=21,
                        help="timed runs on two empty datasets (21)")
    parser.add_argument("--seed", type=int, default=1, help="dataset seed (1)")
    parser.add_argument("--share", type=float, default=0.25,
                        help="share of names in both inputs (0.25)")
    parser.add_argument("--image-bytes", type=int, default=4096,
                        help="size of each image (4096)")
    parser.add_argument("--objects", type=int, default=2,
                        help="objects per annotation (2)")
    parser.add_argument("--tmpdir", help="where the datasets go (default: /dev/shm when it "
                        "is a tmpfs with room, else the system's temporary directory)")
    parser.add_argument("--sync", action="store_true",
                        help="run `sync` after removing each output (slower; off)")
    parser.add_argument("--instructions", action="store_true",
                        help="count the instructions corvane and the script execute, with "
                        "callgrind, at each of --sizes (slow: about a minute per 1000 entries "
                        "and command)")
    parser.add_argument("--profile", action="store_true",
                        help="profile one run instead of the timing")
    parser.add_argument("--populated", action="store_true",
                        help="time re-runs into a populated output, of ordinary files and of "
                        "hard links, and count the index builds of each (with strace)")
    parser.add_argument("--observing", action="store_true",
                        help="time the run with --progress and with --report against the plain "
                        "run at each of --sizes")
    parser.add_argument("--options", nargs="?", const="", metavar="ARGS",
                        help="time the run with each of --drop-repeats, --drop-repeats=0.5, -k "
                        "and two renames against the plain run at each of --sizes; with ARGS "
                        "(one string, split as a shell splits it, e.g. \"--rename-class "
                        "dog=Dog\", or --options=-k for one word), the run with those options "
                        "instead")
    parser.add_argument("--repeats", type=float, default=0.3,
                        help="chance that each object of a name in both inputs is repeated in "
                        "the second input's annotation (0.3)")
    parser.add_argument("--split-lists", action="store_true",
                        help="--splits, with split lists and with per-class lists, against "
                        "the plain run")
    parser.add_argument("--profile-size", type=int, default=10000,
                        help="entries per input of the profiled run (10000)")
    parser.add_argument("--profile-runs", type=int, default=3,
                        help="unprofiled runs beside the profiled one (3)")
    parser.add_argument("--no-perf", dest="perf", action="store_false",
                        help="--profile: skip the perf sampling of an unprofiled run")
    parser.add_argument("--top", type=int, default=12, help="functions listed by --profile (12)")
    args = parser.parse_args()
    if not 0 <= args.share <= 1:
        parser.error("--share: between 0 and 1")
    if args.runs < 1 or args.empty_runs < 1 or args.profile_runs < 1:
        parser.error("runs: at least 1")
    if args.profile and not args.profiler:
        parser.error("--profile needs --profiler")

    SPAWN[0] = args.spawn
    if args.tmpdir is None:
        args.tmpdir = default_scratch_place(args)
    scratch_root = tempfile.mkdtemp(prefix="corvane-bench-", dir=args.tmpdir)
    try:
        if args.profile:
            return profile(args, scratch_root)
        if args.instructions:
            return instructions(args, scratch_root)
        if args.populated:
            return populated(args, scratch_root)
        if args.observing:
            return observing(args, scratch_root)
        if args.options is not None:
            return options(args, scratch_root)
        if args.split_lists:
            return split_lists(args, scratch_root)
        return benchmark(args, scratch_root)
    except Failed as e:
        PROGRESS.done()
        sys.stderr.write("bench: %s\n" % e)
        return 2
    finally:
        PROGRESS.done()
        remove_tree(scratch_root)


if __name__ == "__main__":
    sys.exit(main())
