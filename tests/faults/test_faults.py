# End-to-end faults of the command: the output's disk filling up, standard
# output closed by its reader, an interrupt in the middle of a large run, and
# a file removed between the listing and its copy.  Each case runs
# `corvane a b out` in a fresh temporary directory under a hang guard.
#
# The run handles entries in listing order, which the file system decides;
# the checks take that order from os.listdir of the unchanged inputs and
# then know exactly which lines come before the failure.
#
# Usage: python2.7 test_faults.py CORVANE_COMMAND [unittest arguments]
import array
import errno
import fcntl
import os
import re
import resource
import signal
import subprocess
import sys
import termios
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no harness.pyc beside the sources
import harness
from harness import annotation, error_class, image, read

KIB = 1024


def add_cases(cls, cases, make_test):
    """One test method per row: test_<row label>."""
    for case in cases:
        name = "test_" + re.sub(r"\W+", "_", case[0])
        method = make_test(*case)
        method.__name__ = name
        setattr(cls, name, method)


def entry_files(names, text):
    """(annotations, images) of entries each holding one object `text`."""
    return ({n: annotation(text) for n in names}, {n[:-4]: image(n) for n in names})


def joined(*datasets):
    """The union of several (annotations, images) pairs."""
    annotations, images = {}, {}
    for a, i in datasets:
        annotations.update(a)
        images.update(i)
    return annotations, images


class Step(object):
    """One entry as a pass meets it: its name, the pass (1 or 2) and the
    line it prints, or None when the second pass passes it by."""

    def __init__(self, name, run_pass, line):
        self.name, self.run_pass, self.line = name, run_pass, line


class EntryChecks(harness.CommandCase):
    """Checks on the output of a run that stopped at one entry."""

    def steps(self, first=None, second=None):
        """Every entry in the order the run meets it, from the listings given
        or from those of the inputs now."""
        first = first if first is not None else os.listdir(self.path("a/Annotations"))
        second = second if second is not None else os.listdir(self.path("b/Annotations"))
        return ([Step(n, 1, n + (" merged" if n in second else " copied")) for n in first] +
                [Step(n, 2, None if n in first else n + " copied") for n in second])

    def split_at_stop(self, result, line, steps):
        """(the steps done before, the step the run stopped at), from the entry
        the report names and the pass its statement line belongs to."""
        run_pass = 2 if line >= 57 else 1
        shown = result.stopped_entry()
        index = [i for i, s in enumerate(steps)
                 if repr(s.name) == shown and s.run_pass == run_pass]
        self.assertEqual(len(index), 1, "stopped at %r, line %d" % (shown, line))
        return steps[:index[0]], steps[index[0]]

    def assert_lines_before(self, result, done, stopped=None):
        """Exactly the lines of the steps done, in their order; and, with the
        step it stopped at, that step's line cut before its line break: a
        print interrupted between the two writes it makes (3's, unbuffered)."""
        lines = result.lines
        if (stopped is not None and stopped.line and lines and lines[-1] == stopped.line
                and not result.stdout.endswith("\n")):
            lines = lines[:-1]
        self.assertEqual(lines, [s.line for s in done if s.line])

    def assert_rest_untouched(self, done, stopped, names):
        """The entries done are complete; no other entry but the stopped one
        has anything in the output."""
        finished = set(s.name for s in done)
        for name in names:
            if name in finished:
                self.assert_entry_complete(name)
            elif name != stopped.name:
                self.assert_entry_absent(name)

    def entry_state(self, name):
        """(annotation, image) of one entry in the output, each None when
        absent, else its content."""
        def content(relative):
            path = self.path("out", relative)
            return read(path) if os.path.exists(path) else None
        return content("Annotations/" + name), content("JPEGImages/%s.jpg" % name[:-4])

    def assert_entry_complete(self, name):
        annotation_written, image_written = self.entry_state(name)
        in_first = os.path.exists(self.path("a/Annotations", name))
        in_second = os.path.exists(self.path("b/Annotations", name))
        source = "a" if in_first else "b"
        self.assertTrue(
            image_written == read(self.path(source, "JPEGImages", name[:-4] + ".jpg")),
            name + ": image")
        if in_first and in_second:
            first = ET.parse(self.path("a/Annotations", name)).getroot()
            second = ET.parse(self.path("b/Annotations", name))
            self.assertIsNotNone(annotation_written, name + ": no merged annotation")
            merged = ET.fromstring(annotation_written)
            self.assertEqual((merged.tag, [ET.tostring(e) for e in merged]),
                             (first.tag, [ET.tostring(e)
                                          for e in list(first) + second.findall("object")]),
                             name + ": merged annotation")
        else:
            self.assertTrue(
                annotation_written == read(self.path(source, "Annotations", name)),
                name + ": annotation")

    def assert_entry_absent(self, name):
        self.assertEqual(self.entry_state(name), (None, None), name + " was started")

    def assert_cut_entry(self, name, expected, source):
        """What a stopped entry left, (annotation, image): None absent,
        "whole" equal to its source, "part" absent or a prefix of its
        source, "unfinished" a merged write cut short (no document), "any"
        whatever a cut write leaves."""
        sources = (self.path(source, "Annotations", name),
                   self.path(source, "JPEGImages", name[:-4] + ".jpg"))
        for written, wanted, source_path in zip(self.entry_state(name), expected, sources):
            what = "%s: %r expected from %s" % (name, wanted, source_path)
            if wanted is None:
                self.assertIsNone(written, what)
            elif wanted == "whole":
                self.assertTrue(written == read(source_path), what)
            elif wanted == "part":
                self.assertTrue(written is None or read(source_path).startswith(written), what)
            elif wanted == "prefix":
                self.assertTrue(written is not None and len(written) < len(read(source_path))
                                and read(source_path).startswith(written), what)
            elif wanted == "unfinished":
                self.assertIsNotNone(written, what)
                self.assertRaises(ET.ParseError, ET.fromstring, written)


# --- the output's disk fills up ---------------------------------------------

LIMIT = 256 * KIB  # room on the small output file system, or the file size limit
BIG = 1024 * KIB   # one file that cannot fit


def padded_annotation(name, size):
    """An annotation whose one object's name is name followed by `size` dashes."""
    return annotation(name + "-" * size)


# Each row: the statement that meets the full disk and what the entry
# big.xml leaves in the output, (annotation, image), in the terms of
# assert_cut_entry.  Around big.xml, small entries of both passes (copies
# and a merge) show that what was written before the failure stays.
FILL_CASES = [
    # label, line, big.xml in the first input (annotations, images), in the second
    ("image copy, first pass", 34,
     ({"big.xml": annotation("big")}, {"big": "J" * BIG}), ({}, {}),
     (None, "prefix")),
    ("merged write", 49,
     ({"big.xml": padded_annotation("a", LIMIT // 2 + KIB)}, {"big": image("big")}),
     ({"big.xml": padded_annotation("b", LIMIT // 2 + KIB)}, {}),
     ("unfinished", "whole")),
    ("annotation copy, first pass", 54,
     ({"big.xml": padded_annotation("a", BIG)}, {"big": image("big")}), ({}, {}),
     ("prefix", "whole")),
    ("annotation copy, second pass", 62,
     ({}, {}), ({"big.xml": padded_annotation("b", BIG)}, {"big": image("big")}),
     ("prefix", None)),
    ("image copy, second pass", 68,
     ({}, {}), ({"big.xml": annotation("big")}, {"big": "J" * BIG}),
     ("whole", "prefix")),
]

SMALL_FIRST = joined(entry_files(["f1.xml", "f2.xml", "m1.xml", "m2.xml"], "a"))
SMALL_SECOND = joined(({"m1.xml": annotation("b"), "m2.xml": annotation("b")}, {}),
                      entry_files(["s1.xml", "s2.xml"], "b"))
SMALL_NAMES = ["f1.xml", "f2.xml", "m1.xml", "m2.xml", "s1.xml", "s2.xml"]


class DiskFillsUp(EntryChecks):
    """The output runs out of room mid-run, on a small file system (no space
    left) or under a file size limit (file too large): the report names the
    statement that hit it, what was written before stays complete, nothing
    after it is started, and the inputs are unchanged."""

    def mount_small_filesystem(self):
        """A tmpfs of LIMIT bytes at out, or a skip when mounting is refused."""
        os.mkdir(self.path("out"))
        try:
            status = subprocess.call(
                ["mount", "-t", "tmpfs", "-o", "size=%d" % LIMIT, "tmpfs", self.path("out")],
                stdout=open(os.devnull, "wb"), stderr=subprocess.STDOUT)
        except OSError:  # no mount command
            status = None
        if status != 0:
            self.skipTest("this machine refuses to mount a tmpfs")
        self.addCleanup(subprocess.call, ["umount", self.path("out")])


def make_fill_test(mechanism):
    def make(label, line, first, second, big_leaves):
        def test(self):
            self.datasets(joined(SMALL_FIRST, first), joined(SMALL_SECOND, second))
            if mechanism == "tmpfs":
                self.mount_small_filesystem()
                result = self.run_command()
                code = errno.ENOSPC
            else:
                # The signal that a write past the limit raises is left at
                # its default: the command must not die of it.
                def limit_file_size():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
                result = self.run_command(prepare=limit_file_size)
                code = errno.EFBIG
            self.assert_report(result, line, error_class(code, True), "[Errno %d]" % code,
                               entry="big.xml")
            done, stopped = self.split_at_stop(result, line, self.steps())
            self.assert_lines_before(result, done)
            self.assert_rest_untouched(done, stopped, SMALL_NAMES)
            self.assert_cut_entry("big.xml", big_leaves, "b" if line >= 57 else "a")
        return test
    return make


class SmallFileSystemFills(DiskFillsUp):
    pass


class FileSizeLimitReached(DiskFillsUp):
    pass


add_cases(SmallFileSystemFills, FILL_CASES, make_fill_test("tmpfs"))
add_cases(FileSizeLimitReached, FILL_CASES, make_fill_test("rlimit"))


def long_names(count, tag):
    """Entry names of about 200 bytes, so that few entries fill a buffer."""
    return ["%s_%s_%05d.xml" % ("n" * 190, tag, i) for i in range(count)]


# --- standard output closed by its reader -------------------------------------

ENTRIES = 1500  # about 300 KiB of lines: far more than a pipe holds

STDOUT_CASES = [
    # label, line of the print, the inputs made of the entry names
    ("first-pass copies", 55, lambda names: (entry_files(names, "a"), ({}, {}))),
    ("merges", 50, lambda names: (entry_files(names, "a"), entry_files(names, "b"))),
    ("second-pass copies", 69, lambda names: (({}, {}), entry_files(names, "b"))),
]


class StandardOutputClosed(EntryChecks):
    """`corvane a b out | head -n 1`: the reader takes the first line and
    goes.  The run stops at a print with the interpreter's broken-pipe
    error; the entry of that print and every one before it are complete,
    and nothing of a later one exists."""


def make_stdout_test(label, line, inputs):
    def test(self):
        names = long_names(ENTRIES, "e")
        self.datasets(*inputs(names))
        running = self.start()
        first = running.read_stdout(at_least_one_line=True)
        running.close_stdout()
        result = running.finish(self)
        self.assert_report(result, line, error_class(errno.EPIPE, True),
                           "[Errno %d]" % errno.EPIPE)
        steps = self.steps()
        done, stopped = self.split_at_stop(result, line, steps)
        self.assertLess(len(done), len(steps) - 1, "the run got to its end")
        self.assertEqual(first.split("\n")[0], [s.line for s in steps if s.line][0])
        # The print failed after the entry's file work was done.
        self.assert_rest_untouched(done + [stopped], stopped, names)
    return test


add_cases(StandardOutputClosed, STDOUT_CASES, make_stdout_test)


# --- an interrupt in the middle of a large run ------------------------------

# What the interrupted entry may have left, (annotation, image), by the
# statement being run (terms of assert_cut_entry); COMPLETE: its file work
# is done and only its line is missing.
COMPLETE = "complete"
STATE_BY_LINE = {34: (None, "part"), 49: ("any", "whole"), 54: ("part", "whole"),
                 62: ("part", None), 68: ("whole", "part")}
STATE_BY_LINE.update(dict.fromkeys([29, 31, 32, 33, 57, 58, 60, 61], (None, None)))
STATE_BY_LINE.update(dict.fromkeys([36, 37, 39, 40, 41, 42, 43, 44, 47, 48], (None, "whole")))
STATE_BY_LINE.update(dict.fromkeys([65, 66, 67], ("whole", None)))
STATE_BY_LINE.update(dict.fromkeys([50, 55, 69], COMPLETE))


class Interrupted(EntryChecks):

    timeout = 60

    def test_interrupt_mid_run(self):
        """SIGINT once the first lines are out: the report names the
        statement being run, and what that entry left on disk matches it;
        the command ends by SIGINT, the inputs are unchanged, every entry before
        it is complete and printed, and no later one was started."""
        names = long_names(3000, "i")
        only_second = long_names(500, "s")
        self.datasets(entry_files(names, "a"),
                      joined(entry_files(names[::2], "b"), entry_files(only_second, "b")))
        running = self.start()
        head = running.read_stdout()
        self.assertTrue(head, "no output before the end")
        os.kill(running.process.pid, signal.SIGINT)
        result = running.finish(self)
        result.stdout = head + result.stdout
        self.assert_interrupted(result, names, only_second)

    def assert_interrupted(self, result, names, only_second):
        line = result.statement_line()
        self.assertIn(line, STATE_BY_LINE, result.stderr[-3000:])
        # The report, then an end by SIGINT itself, so that a shell loop
        # over runs stops too.
        self.assert_report(result, line, "KeyboardInterrupt", returncode=-signal.SIGINT)
        steps = self.steps()
        done, stopped = self.split_at_stop(result, line, steps)
        self.assertLess(len(done), len(steps) - 1, "the run was not interrupted")
        self.assert_lines_before(result, done, stopped)
        self.assert_rest_untouched(done, stopped, names + only_second)
        if stopped.run_pass == 2 and stopped.line is None:
            self.assertIn(line, (57, 58))  # a first-input entry the second pass passes by
            self.assert_entry_complete(stopped.name)
        elif STATE_BY_LINE[line] == COMPLETE:
            self.assert_entry_complete(stopped.name)
        else:
            self.assert_cut_entry(stopped.name, STATE_BY_LINE[line], "ab"[stopped.run_pass - 1])


class InterruptedKeepingGoing(Interrupted):
    """The same with -k: an interrupt is no failure of a name, and the run
    stops at once as without the option.  Going on past failures, the run
    also looks for Ctrl-C between two entries (lines 29 and 57), where its
    stop line names no entry."""

    def start(self, out="out", **options):
        options.setdefault("timeout", self.timeout)
        return harness.Running(["-k", "a", "b", out], cwd=self.dir, **options)

    def assert_interrupted(self, result, names, only_second):
        if result.stopped_entry() is not None:
            return Interrupted.assert_interrupted(self, result, names, only_second)
        self.assertIn(result.statement_line(), (29, 57), result.stderr[-3000:])
        self.assertEqual(result.returncode, -signal.SIGINT, result.stderr[-2000:])
        self.assertEqual(result.reports(), 1, result.stderr[-2000:])
        last = result.exception_line()
        self.assertTrue(last == "KeyboardInterrupt" or last.startswith("KeyboardInterrupt:"), last)
        self.assertNotIn("failed", result.stderr)
        self.assert_inputs_unchanged()


# --- a file removed between the listing and its copy ------------------------

# The run is held in a print: its standard output is a pipe we leave unread,
# and the lines of the many entries listed before the victim are far more
# than that pipe and the interpreter's own buffer of standard output hold.
# Once the command waits in that write, both listings are taken and the
# victim is not started; one of its files is removed, then the pipe is read
# to its end.
PIPE_CAPACITY = 64 * KIB  # a new pipe's (checked)
STDIO_BUFFER = 64 * KIB   # the most the interpreter keeps before a write, generously
F_GETPIPE_SZ = 1032       # Linux's fcntl command, which the fcntl module lacks
MANY = 800                # entries of about 200 bytes a line

REMOVAL_CASES = [
    # label, line of the copy, the input holding the many entries and the
    # victim (the last of them it lists), file removed, what the victim leaves
    ("image of a later first-pass entry", 34, "a", "a/JPEGImages/{stem}.jpg",
     (None, None)),
    ("annotation of a later first-pass entry", 54, "a", "a/Annotations/{stem}.xml",
     (None, "whole")),
    ("annotation of a second-pass entry", 62, "b", "b/Annotations/{stem}.xml",
     (None, None)),
    ("image of a second-pass entry", 68, "b", "b/JPEGImages/{stem}.jpg",
     ("whole", None)),
]


def writing_a_pipe(pid):
    """Whether the process waits in a write to a full pipe, when this
    kernel shows where a process waits; None when it shows nothing."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read().strip()
    except IOError:
        return None
    if "pipe_w" in wchan:  # pipe_write, anon_pipe_write, pipe_wait of old kernels
        return True
    return None if wchan in ("", "0") else False


class FileRemovedBeforeItsCopy(EntryChecks):
    """A file listed at the start is gone when its copy comes: a clean
    failure at that copy's line, naming the entry; every entry before it
    is complete and printed."""

    def wait_until_held(self, running):
        """Returns once the command waits in a print to its full standard
        output: as this kernel shows it, or else once nothing more has come
        into the pipe or the output for two seconds."""
        pid, pipe = running.process.pid, running.process.stdout.fileno()
        quiet = {"since": None, "state": None}

        def held():
            if running.process.poll() is not None:
                raise AssertionError("the command ended before its output filled")
            shown = writing_a_pipe(pid)
            if shown is not None:
                return shown
            waiting = array.array("i", [0])
            fcntl.ioctl(pipe, termios.FIONREAD, waiting, True)
            state = (waiting[0], sum(len(os.listdir(self.path("out", sub)))
                                     for sub in ("Annotations", "JPEGImages")
                                     if os.path.isdir(self.path("out", sub))))
            if state != quiet["state"] or not waiting[0]:
                quiet.update(since=time.time(), state=state)
            return time.time() - quiet["since"] > 2
        harness.wait_until(held, self.timeout, "the command to wait on its output")


def make_removal_test(label, line, side, removed, victim_leaves):
    def test(self):
        many = long_names(MANY, side)
        first = joined(entry_files(["f1.xml", "f2.xml", "m.xml"], "a"),
                       entry_files(many if side == "a" else [], "a"))
        second = joined(({"m.xml": annotation("b")}, {}), entry_files(["s1.xml"], "b"),
                        entry_files(many if side == "b" else [], "b"))
        self.datasets(first, second)
        listings = {d: os.listdir(self.path(d, "Annotations")) for d in "ab"}
        steps = self.steps(listings["a"], listings["b"])
        victim = [n for n in listings[side] if n in many][-1]
        before = steps[:[s.name for s in steps].index(victim)]
        self.assertGreater(sum(len(s.line) + 1 for s in before if s.line),
                           PIPE_CAPACITY + STDIO_BUFFER, "too few lines to hold the run")

        running = self.start()
        self.assertLessEqual(fcntl.fcntl(running.process.stdout.fileno(), F_GETPIPE_SZ),
                             PIPE_CAPACITY)
        self.wait_until_held(running)
        self.assert_entry_absent(victim)
        removed_path = self.path(removed.format(stem=victim[:-4]))
        kept = read(removed_path)
        os.remove(removed_path)
        self.inputs = {"a": harness.snapshot(self.path("a")),
                       "b": harness.snapshot(self.path("b"))}
        result = running.finish(self)  # reads the pipe to its end

        self.assert_report(result, line, error_class(errno.ENOENT, True),
                           "[Errno %d]" % errno.ENOENT, entry=victim)
        done, stopped = self.split_at_stop(result, line, steps)
        self.assertEqual(stopped.name, victim)
        self.assert_lines_before(result, done)
        harness.write_file(removed_path, kept)  # for the checks of complete entries
        self.assert_rest_untouched(done, stopped, listings["a"] + listings["b"])
        self.assert_cut_entry(victim, victim_leaves, side)
    return test


add_cases(FileRemovedBeforeItsCopy, REMOVAL_CASES, make_removal_test)


if __name__ == "__main__":
    harness.main()
