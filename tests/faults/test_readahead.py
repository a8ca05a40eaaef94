"""A run that stops at its first failure gives the same lines, report and
tree with readers reading ahead as without them, and the readers change
nothing of what lies past the failure: no named pipe opened, no access time
set that the run without them leaves alone.  The dry run, which reads ahead
too, gives the same lines and report with readers as without, on the same
faulty trees.

Each case lays out the same pair twice, runs the command without readers
(CORVANE_READERS=0) in one copy and with two in the other, and compares.
The inputs have enough names for the readers to be far ahead of the
failing one, which comes early in the first listing's order."""
import os
import re
import stat
import time

import harness
from harness import CommandCase, OpenWatch, Running, annotation, image, snapshot

NAMES = 150  # per input; the second shares a third of the first's


def stem(name):
    return os.path.splitext(name)[0]


class Layout(object):
    """The pair: a's names n000..n149, b's n100..n249, each with its
    image; the order of a's listing as the run walks it."""

    def __init__(self, root):
        first = dict(("n%03d.xml" % i, annotation("car", filename="n%03d.jpg" % i))
                     for i in range(NAMES))
        second = dict(("n%03d.xml" % i, annotation("bus", filename="n%03d.jpg" % i))
                      for i in range(NAMES * 2 // 3, NAMES * 2 // 3 + NAMES))
        harness.make_dataset(os.path.join(root, "a"), first,
                             dict((stem(n), image(stem(n))) for n in first))
        harness.make_dataset(os.path.join(root, "b"), second,
                             dict((stem(n), image(stem(n))) for n in second))
        self.root = root
        self.first = os.listdir(os.path.join(root, "a", "Annotations"))
        second_listing = os.listdir(os.path.join(root, "b", "Annotations"))
        self.merged = [n for n in self.first if n in second]
        self.copied = [n for n in self.first if n not in second]
        self.second_only = [n for n in second_listing if n not in first]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def early(self, names):
        """A name early in the first listing's order, yet after a few
        handled ones."""
        return [n for n in self.first[4:] if n in names][0]


def missing_image(layout):
    os.remove(layout.path("a", "JPEGImages", stem(layout.early(layout.first)) + ".jpg"))


def missing_image_second(layout):
    os.remove(layout.path("b", "JPEGImages", stem(layout.second_only[3]) + ".jpg"))


def broken_document(layout):
    harness.write_file(layout.path("a", "Annotations", layout.early(layout.merged)),
                       "<annotation><object>")


def named_pipes(layout):
    # One the run meets, one past it.
    for name in (layout.early(layout.first), layout.first[40]):
        path = layout.path("a", "JPEGImages", stem(name) + ".jpg")
        os.remove(path)
        os.mkfifo(path)


def annotation_pipe(layout):
    # A copied annotation: the dry run's scan of its class names never
    # opens it either.
    path = layout.path("a", "Annotations", layout.early(layout.copied))
    os.remove(path)
    os.mkfifo(path)


def annotation_link(layout):
    # A copied annotation that is a link to another's document: the reader
    # reads through it, the dry run's scan, which does not follow a link,
    # must not take those bytes for its own.
    path = layout.path("a", "Annotations", layout.early(layout.copied))
    os.remove(path)
    os.symlink(layout.first[0], path)


def refusal(layout):
    name = layout.early(layout.copied)
    for sub in ("Annotations", "JPEGImages"):
        os.makedirs(layout.path("out", sub))
    # Another input file's other name: its write would change that file.
    os.link(layout.path("a", "Annotations", layout.first[0]),
            layout.path("out", "Annotations", name))


CASES = [
    # (name, fault, statement line, exception)
    ("missing image", missing_image, 34, "IOError" if not harness.PY3 else "FileNotFoundError"),
    ("missing image of the second input", missing_image_second, 68,
     "IOError" if not harness.PY3 else "FileNotFoundError"),
    ("broken document", broken_document, 41, "xml.etree.ElementTree.ParseError"),
    ("named pipe", named_pipes, 34, "shutil.SpecialFileError"),
    ("refusal", refusal, 54, "ValueError"),
]


# The dry run on the same faults, and on faults only a copied annotation
# shows (the run copies a link's target and stops at a pipe, as without
# readers).
DRY_RUN_CASES = [(name, fault) for name, fault, _, _ in CASES] + [
    ("named pipe annotation", annotation_pipe),
    ("linked annotation", annotation_link),
]


def access_times(root):
    """{path: access time} of every regular file under root."""
    times = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            if not os.path.islink(path) and info.st_nlink >= 1 and os.path.isfile(path):
                times[path[len(root):]] = info.st_atime
    return times


def age_access_times(root):
    """Puts every input file's access time before its modification, so that
    the next read sets it, even under relatime."""
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                os.utime(path, (1000000000, os.stat(path).st_mtime))


class ReadAheadStops(CommandCase):

    def run_in(self, place, readers, fault, options=(), environment=None):
        root = self.path(place)
        os.mkdir(root)
        layout = Layout(root)
        fault(layout)
        inputs = {"a": snapshot(layout.path("a")), "b": snapshot(layout.path("b"))}
        pipes = []
        for sub in ("JPEGImages", "Annotations"):
            directory = layout.path("a", sub)
            pipes += [os.path.join(directory, n) for n in sorted(os.listdir(directory))
                      if stat.S_ISFIFO(os.lstat(os.path.join(directory, n)).st_mode)]
        watches = [OpenWatch(p) for p in pipes]
        for w in watches:
            self.addCleanup(w.close)
        for side in ("a", "b"):
            age_access_times(layout.path(side))
        before = access_times(root)
        # The readers leave alone a file changed within the last moments.
        time.sleep(0.05)
        settings = dict(environment or {}, CORVANE_READERS=str(readers))
        result = Running(list(options) + ["a", "b", "out"], cwd=root, timeout=self.timeout,
                         environment=settings).finish(self)
        after = access_times(root)
        changed = set(p for p in before if p in after and after[p] != before[p]
                      and not p.startswith("/out/"))
        self.opened = set(p[len(root):] for w, p in zip(watches, pipes) if w.opened())
        self.assertEqual({"a": snapshot(layout.path("a")), "b": snapshot(layout.path("b"))},
                         inputs, "the inputs changed")
        return result, snapshot(layout.path("out")), changed

    def check_case(self, fault, line, exception):
        off, off_tree, off_changed = self.run_in("off", 0, fault)
        self.assertEqual(self.opened, set(), "a named pipe opened without readers")
        on, on_tree, on_changed = self.run_in("on", 2, fault)
        self.assertEqual(self.opened, set(), "a named pipe opened with readers")
        self.assertEqual(off.returncode, 1, off.stderr)
        self.assertEqual(off.statement_line(), line, off.stderr)
        self.assertTrue(off.exception_line().startswith(exception), off.stderr)
        self.assertEqual((on.returncode, on.stdout, on.stderr),
                         (off.returncode, off.stdout, off.stderr))
        self.assertEqual(on_tree, off_tree)
        # What the run without readers leaves alone, the readers leave
        # alone too.
        self.assertTrue(on_changed <= off_changed, sorted(on_changed - off_changed))

    def check_dry_run(self, fault):
        # The dry run's looks know a pipe by its status and never open it,
        # with readers or without.
        off, _, off_changed = self.run_in("off", 0, fault, ["-n"])
        self.assertEqual(self.opened, set(), "a named pipe opened without readers")
        on, _, on_changed = self.run_in("on", 2, fault, ["-n"])
        self.assertEqual(self.opened, set(), "a named pipe opened with readers")
        self.assertIn("corvane: dry run: ", off.stderr)
        self.assertEqual((on.returncode, on.stdout, on.stderr),
                         (off.returncode, off.stdout, off.stderr))
        self.assertTrue(on_changed <= off_changed, sorted(on_changed - off_changed))

    # The plan is what the turns take, in their order: every turn that asks
    # finds its file there, and the plan holds what the world reads: both
    # files of every copy (the run's copies; the dry run's look at each
    # source and its scan of a copied annotation) and the merges' documents,
    # which the native parse takes.
    def test_every_turn_finds_its_file_in_the_plan(self):
        if os.environ.get("CORVANE_TEST_NATIVE") != "1":
            self.skipTest("no readers without the native equivalents")
        for place, options in (("run", []), ("dry_run", ["-n"])):
            result, _, _ = self.run_in(place, 2, lambda layout: None, options,
                                       {"CORVANE_READAHEAD_COUNTS": "1"})
            self.assertEqual(result.returncode, 0, result.stderr)
            found = re.search(r"corvane: read ahead: 2 readers, (\d+) files planned; .* "
                              r"(\d+) not in the plan", result.stderr)
            self.assertTrue(found, result.stderr)
            merged = NAMES - NAMES * 2 // 3
            copied = 2 * (NAMES - merged)  # from either input
            documents = 2 * merged
            expected = 2 * copied + merged + documents
            self.assertEqual((int(found.group(1)), int(found.group(2))), (expected, 0),
                             "%s: %s" % (place, found.group(0)))


def add_case(name, fault, line, exception):
    def test(self):
        self.check_case(fault, line, exception)
    test.__name__ = "test_" + name.replace(" ", "_")
    setattr(ReadAheadStops, test.__name__, test)


def add_dry_run_case(name, fault):
    def test(self):
        self.check_dry_run(fault)
    test.__name__ = "test_dry_run_" + name.replace(" ", "_")
    setattr(ReadAheadStops, test.__name__, test)


for case in CASES:
    add_case(*case)
for case in DRY_RUN_CASES:
    add_dry_run_case(*case)


if __name__ == "__main__":
    harness.main()
