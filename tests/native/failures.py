#!/usr/bin/env python2.7
"""The failures of the copies, the parses and the merged write, through
both probes: each case must fail at its statement line on the host path,
and the native path must give the same report (exception line, text,
statement entry, every traceback entry), the same stdout and exit status,
and leave the same files.

    failures.py --probe P --probe-host H [unittest arguments]
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "faults"))
import harness
from harness import FIFO, Symlink, annotation, image
import probes

PROBE = PROBE_HOST = None
AS_ROOT = os.geteuid() == 0
DIRECTORY = object()  # marks a directory in a fixture


class HardLink(object):
    """Marks a hard link to `target`, relative to the fixture's root."""

    def __init__(self, target):
        self.target = target
DEEP = "<a>" * 1100 + "</a>" * 1100


def doc(*objects):
    return annotation(*objects, filename="x.jpg")


def dataset(first=None, second=None, images_1=None, images_2=None, out=None, modes=None):
    """A fixture: the first input holds x.xml (copied) and m.xml (merged), the
    second m.xml and y.xml (copied), each with its image; the arguments
    replace or add entries (name -> bytes, FIFO, Symlink, DIRECTORY or None
    for none).  `out` adds entries under the output root; `modes` sets
    permission bits afterwards (relative path -> bits)."""
    def merged(base, extra):
        entries = dict(base)
        entries.update(extra or {})
        return entries
    layout = {
        "a/Annotations": merged({"x.xml": doc("car"), "m.xml": doc("dog")}, first),
        "a/JPEGImages": merged({"x.jpg": image("x"), "m.jpg": image("m")}, images_1),
        "b/Annotations": merged({"m.xml": doc("bus"), "y.xml": doc("cat")}, second),
        "b/JPEGImages": merged({"y.jpg": image("y")}, images_2),
    }
    for directory, entries in sorted((out or {}).items()):
        layout.setdefault(directory, {}).update(entries)

    def make(root):
        for directory, entries in sorted(layout.items()):
            path = os.path.join(root, directory)
            if not os.path.isdir(path):
                os.makedirs(path)
            for name, content in sorted(entries.items()):
                target = os.path.join(path, name)
                if content is None:
                    continue
                if content is FIFO:
                    os.mkfifo(target)
                elif content is DIRECTORY:
                    os.mkdir(target)
                elif isinstance(content, HardLink):
                    os.link(os.path.join(root, content.target), target)
                elif isinstance(content, Symlink):
                    os.symlink(content.target, target)
                else:
                    harness.write_file(target, content)
        for relative, bits in sorted((modes or {}).items()):
            os.chmod(os.path.join(root, relative), bits)
    return make


# label, statement line(s) the host path fails at, fixture, needs an
# unprivileged user (permission bits do not stop root).
CASES = [
    # image copy, first pass
    ("missing source image", 34, dataset(images_1={"x.jpg": None}), False),
    ("directory as source image", 34, dataset(images_1={"x.jpg": DIRECTORY}), False),
    ("named pipe as source image", 34, dataset(images_1={"x.jpg": FIFO}), False),
    ("dangling link as source image", 34,
     dataset(images_1={"x.jpg": Symlink("gone.jpg")}), False),
    ("unreadable source image", 34, dataset(modes={"a/JPEGImages/x.jpg": 0}), True),
    ("same file as destination image (link)", 34,
     dataset(out={"out/JPEGImages": {"x.jpg": Symlink("../../a/JPEGImages/x.jpg")}}), False),
    ("destination image in a missing directory", 34,
     dataset(out={"out/JPEGImages": {"x.jpg": Symlink("../none/x.jpg"),
                                     "m.jpg": Symlink("../none/m.jpg")}}), False),
    ("output image directory is a file", 34,
     dataset(out={"out": {"JPEGImages": "a file\n"}}), False),
    ("named pipe as destination image", 34,
     dataset(out={"out/JPEGImages": {"x.jpg": FIFO, "m.jpg": FIFO}}), False),
    ("unwritable destination image", 34,
     dataset(out={"out/JPEGImages": {"x.jpg": "old", "m.jpg": "old"}},
             modes={"out/JPEGImages/x.jpg": 0o444, "out/JPEGImages/m.jpg": 0o444}), True),
    ("unwritable output image directory", 34,
     dataset(out={"out/JPEGImages": {}}, modes={"out/JPEGImages": 0o555}), True),
    # the parses
    ("malformed first document", 41, dataset(first={"m.xml": "<annotation><object>"}), False),
    ("empty first document", 41, dataset(first={"m.xml": ""}), False),
    ("directory as first document", 41, dataset(first={"m.xml": DIRECTORY}), False),
    ("dangling link as first document", 41,
     dataset(first={"m.xml": Symlink("gone.xml")}), False),
    ("unreadable first document", 41, dataset(modes={"a/Annotations/m.xml": 0}), True),
    ("malformed second document", 43,
     dataset(second={"m.xml": "<annotation></annotatio>"}), False),
    ("undefined entity in second document", 43,
     dataset(second={"m.xml": "<annotation>&nbsp;</annotation>"}), False),
    # expat hands a target cut inside a multi-byte character to its handler
    # as it is; the interpreter's parser fails on decoding it.
    ("processing-instruction target not UTF-8, first document", 41,
     dataset(first={"m.xml": "<a><?p\xc3 ?></a>"}), False),
    ("processing-instruction target not UTF-8, second document", 43,
     dataset(second={"m.xml": "<a><?p\xc3 ?></a>"}), False),
    ("directory as second document", 43, dataset(second={"m.xml": DIRECTORY}), False),
    ("dangling link as second document", 43,
     dataset(second={"m.xml": Symlink("gone.xml")}), False),
    ("unreadable second document", 43, dataset(modes={"b/Annotations/m.xml": 0}), True),
    # the merged write
    ("directory as merged destination", 49,
     dataset(out={"out/Annotations": {"m.xml": DIRECTORY}}), False),
    ("merged destination in a missing directory", 49,
     dataset(out={"out/Annotations": {"m.xml": Symlink("../none/m.xml")}}), False),
    ("named pipe as merged destination", 49,
     dataset(out={"out/Annotations": {"m.xml": FIFO}}), False),
    ("unwritable merged destination", 49,
     dataset(out={"out/Annotations": {"m.xml": "old"}},
             modes={"out/Annotations/m.xml": 0o444}), True),
    ("first document nested past the recursion limit", 49,
     dataset(first={"m.xml": DEEP}), False),
    ("second document's object nested past the recursion limit", 49,
     dataset(second={"m.xml": "<r><object>%s</object></r>" % DEEP}), False),
    ("tag the writer refuses", 49,
     dataset(first={"m.xml": "<annotation><gr\xc3\xb6\xc3\x9fe/></annotation>"}), False),
    # annotation copy, first pass
    ("directory as annotation to copy", 54, dataset(first={"x.xml": DIRECTORY}), False),
    ("named pipe as annotation to copy", 54, dataset(first={"x.xml": FIFO}), False),
    ("dangling link as annotation to copy", 54,
     dataset(first={"x.xml": Symlink("gone.xml")}), False),
    ("same file as destination annotation (link)", 54,
     dataset(out={"out/Annotations": {"x.xml": Symlink("../../a/Annotations/x.xml")}}), False),
    ("named pipe as destination annotation", 54,
     dataset(out={"out/Annotations": {"x.xml": FIFO}}), False),
    ("output annotation directory is a file", (49, 54),  # whichever entry is first
     dataset(out={"out": {"Annotations": "a file\n"}}), False),
    ("unreadable annotation to copy", 54, dataset(modes={"a/Annotations/x.xml": 0}), True),
    # annotation copy and image copy, second pass
    ("directory as second annotation to copy", 62, dataset(second={"y.xml": DIRECTORY}), False),
    ("named pipe as second annotation to copy", 62, dataset(second={"y.xml": FIFO}), False),
    ("same file as second destination annotation (hard link)", 62,
     dataset(out={"out/Annotations": {"y.xml": HardLink("b/Annotations/y.xml")}}), False),
    ("missing second image", 68, dataset(images_2={"y.jpg": None}), False),
    ("directory as second image", 68, dataset(images_2={"y.jpg": DIRECTORY}), False),
    ("named pipe as second image", 68, dataset(images_2={"y.jpg": FIFO}), False),
    ("same file as second destination image (link)", 68,
     dataset(out={"out/JPEGImages": {"y.jpg": Symlink("../../b/JPEGImages/y.jpg")}}), False),
]


class Failure(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-native-failures-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(probes.make_writable, self.dir)

    def run_side(self, side, program, make):
        cwd = os.path.join(self.dir, side)
        os.mkdir(cwd)
        make(cwd)
        inputs = dict((d, probes.scan(os.path.join(cwd, d))) for d in ("a", "b"))
        result = probes.run(program, ["a", "b", "out"], cwd,
                            dump=os.path.join(self.dir, side + ".dump"))
        changed = [d for d in ("a", "b") if probes.scan(os.path.join(cwd, d)) != inputs[d]]
        return result, probes.scan(os.path.join(cwd, "out")), changed

    def check(self, line, make, unprivileged):
        if unprivileged and AS_ROOT:
            self.skipTest("permission bits do not stop root")
        native, native_tree, native_changed = self.run_side("native", PROBE, make)
        host, host_tree, host_changed = self.run_side("host", PROBE_HOST, make)
        entry = host.statement_entry()
        lines = line if isinstance(line, tuple) else (line,)
        self.assertIn(entry and entry[1], lines, "host path:\n" + host.stderr[-3000:])
        differences = probes.run_differences(native, host)
        differences += probes.tree_differences("output", native_tree, host_tree)
        if native_changed != host_changed:
            differences.append("inputs changed: native %s, host %s"
                               % (native_changed, host_changed))
        self.assertEqual(differences, [], "\n".join(differences))


class ShortOfMemory(unittest.TestCase):
    """A second annotation of 64 MiB (mostly trailing spaces) merged in an
    address space of 60 MiB: the interpreter's parse reads it in blocks and
    merges, and so must the native path, or hand the parse over."""

    ADDRESS_SPACE = 60 << 20

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-native-memory-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_side(self, side, program):
        cwd = os.path.join(self.dir, side)
        os.mkdir(cwd)
        dataset(second={"m.xml": "<annotation><object/></annotation>" + " " * (64 << 20)})(cwd)
        result = probes.run(program, ["a", "b", "out"], cwd, address_space=self.ADDRESS_SPACE)
        return result, probes.scan(os.path.join(cwd, "out"))

    def test_large_second_annotation(self):
        host, host_tree = self.run_side("host", PROBE_HOST)
        if host.returncode != 0:
            self.skipTest("the interpreter's path itself does not run in %d MiB here:\n%s"
                          % (self.ADDRESS_SPACE >> 20, host.stderr[-1000:]))
        native, native_tree = self.run_side("native", PROBE)
        differences = probes.run_differences(native, host)
        differences += probes.tree_differences("output", native_tree, host_tree)
        self.assertEqual(differences, [], "\n".join(differences))


class InterruptedCopy(unittest.TestCase):
    """SIGINT while a large image is being copied natively: the copy hands
    the call to the interpreter's, which raises KeyboardInterrupt with its
    own traceback, long before the whole file is copied."""

    SIZE = 512 << 20

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-native-interrupted-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_interrupt_during_the_image_copy(self):
        dataset()(self.dir)
        with open(os.path.join(self.dir, "a", "JPEGImages", "x.jpg"), "wb") as f:
            f.truncate(self.SIZE)  # sparse: made at once, copied as data
        destination = os.path.join(self.dir, "out", "JPEGImages", "x.jpg")

        def interrupt_once_copying(process):
            while process.poll() is None:
                if os.path.exists(destination) and os.path.getsize(destination) > 0:
                    os.kill(process.pid, signal.SIGINT)
                    return
                time.sleep(0.001)
        result = probes.run(PROBE, ["a", "b", "out"], self.dir,
                            while_running=interrupt_once_copying)
        self.assertEqual((result.statement_entry() or (None, None))[1], 34, result.stderr)
        self.assertEqual(result.exception_line(), "KeyboardInterrupt", result.stderr)
        self.assertIn("shutil.py", result.stderr.split("line 34, in init corvane", 1)[-1],
                      "not raised by the interpreter's copy:\n" + result.stderr)
        self.assertLess(os.path.getsize(destination), self.SIZE)


# Failures of 2.7's writer alone: 3's writes a tag that is not ASCII as
# character references.  Nested past the recursion limit, 3's writer fails
# too, but 3's printer shows only the last 1000 entries of its recursion,
# which leaves the statement's entry out of the printed report.
ONLY_ON_2 = {"first document nested past the recursion limit",
             "second document's object nested past the recursion limit",
             "tag the writer refuses"}


def add_cases():
    for label, line, make, unprivileged in CASES:
        if sys.version_info[0] >= 3 and label in ONLY_ON_2:
            continue
        def test(self, line=line, make=make, unprivileged=unprivileged):
            self.check(line, make, unprivileged)
        shown = line if isinstance(line, int) else line[0]
        test.__name__ = "test_%d_%s" % (shown, re.sub(r"\W+", "_", label).strip("_"))
        setattr(Failure, test.__name__, test)


add_cases()

if __name__ == "__main__":
    PROBE, PROBE_HOST, rest = probes.arguments()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)
