# The dry run, `corvane -n a b out`, on a table of faulty datasets: every
# line it prints on stdout and stderr, its exit status, and that it leaves
# the whole directory exactly as it found it (TO included: not created when
# it was missing).  Each layout is then made again in a second directory
# and the run is run there: it must stop where the first problem said, with
# the same exception line, or complete with the same stdout.
#
# Usage: python2.7 test_dry_run.py CORVANE_COMMAND [unittest arguments]
import os
import re
import stat
import sys
import unittest

sys.dont_write_bytecode = True  # no harness.pyc beside the sources
import harness
from harness import FIFO, Symlink, annotation, image, make_dataset, snapshot, write_file

ROOT = os.geteuid() == 0

DOC = "<annotation><size><width>100</width><height>50</height></size>%s</annotation>"


def box(name, xmin, ymin, xmax, ymax):
    return ("<object><name>%s</name><bndbox><xmin>%s</xmin><ymin>%s</ymin>"
            "<xmax>%s</xmax><ymax>%s</ymax></bndbox></object>" % (name, xmin, ymin, xmax, ymax))


def pair(first, second):
    """A layout of inputs a and b from (annotations, images) pairs."""
    def make(root):
        make_dataset(os.path.join(root, "a"), *first)
        make_dataset(os.path.join(root, "b"), *second)
    return make


def also(*makers):
    def make(root):
        for maker in makers:
            maker(root)
    return make


def file_at(relative, content="in the way\n"):
    def make(root):
        path = os.path.join(root, relative)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        write_file(path, content)
    return make


def directory_at(relative):
    return lambda root: os.makedirs(os.path.join(root, relative))


def removed(relative):
    def make(root):
        path = os.path.join(root, relative)
        (os.rmdir if os.path.isdir(path) else os.remove)(path)
    return make


def link_at(relative, target):
    return lambda root: os.symlink(target, os.path.join(root, relative))


def hard_link(existing, relative):
    return lambda root: os.link(os.path.join(root, existing), os.path.join(root, relative))


def mode_of(relative, mode):
    return lambda root: os.chmod(os.path.join(root, relative), mode)


ONE = pair(({"x.xml": annotation("car")}, {"x": image("x")}), ({}, {}))
BOTH = pair(({"x.xml": annotation("car")}, {"x": image("x")}),
            ({"x.xml": annotation("bus")}, {"x": image("x")}))
SECOND_ONLY = pair(({}, {}), ({"y.xml": annotation("bus")}, {"y": image("y")}))


def summary(names, merged, copied, problems, stop=None, notes=(0, 0, 0), unreadable=None):
    """The last line.  `notes` counts the kinds in order (those left out
    are 0); the fixtures' images are no JPEG, so by default every merged
    name's image is one without a readable size."""
    notes = tuple(notes) + (0,) * (5 - len(notes))
    kinds = [("image differs", "images differ"), ("repeated object", "repeated objects"),
             ("box outside the image", "boxes outside the image"),
             ("group of class names alike", "class names alike"),
             ("size differs", "sizes differ"),
             ("image without a readable size", "images without a readable size")]
    counts = notes + (merged if unreadable is None else unreadable,)
    return ("corvane: dry run: %s, %d merged, %d copied; %s; notes: %s; %s"
            % (counted(names, "name", "names"), merged, copied,
               counted(problems, "problem", "problems"),
               ", ".join(counted(n, *kind) for n, kind in zip(counts, kinds)),
               "the run would stop at " + stop if stop else "the run would complete"))


def counted(count, one, many):
    """"1 image", "2 images"."""
    return "%d %s" % (count, one if count == 1 else many)


# How many missing levels os.makedirs, called by the run, creates under the
# default recursion limit, and what it raises one level deeper: from 3.11 on
# a call from C costs one level less, and each version words it otherwise.
MAKEDIRS_LEVELS = 998 if sys.version_info >= (3, 11) else 997
MAKEDIRS_TOO_DEEP = (
    "RecursionError: maximum recursion depth exceeded" if sys.version_info >= (3, 11) else
    "RecursionError: maximum recursion depth exceeded while calling a Python object"
    if harness.PY3 else "RuntimeError: maximum recursion depth exceeded in cmp")

COPYING_IMAGE = "copying 'a/JPEGImages/x.jpg' to 'out/JPEGImages/x.jpg': "
ENOENT_IMAGE = "IOError: [Errno 2] No such file or directory: 'a/JPEGImages/x.jpg'"

# label, layout, stdout lines, stderr lines (the summary last; None: only
# the promise is checked), and the output root when it is not "out"
CASES = [
    ("complete", BOTH, ["x.xml merged"], [summary(1, 1, 0, 0)]),
    ("output root is a file", also(ONE, file_at("out")), ["x.xml copied"], [
        "corvane: line 22: creating 'out/JPEGImages': OSError: [Errno 20] Not a directory: "
        "'out/JPEGImages'",
        "corvane: line 24: creating 'out/Annotations': OSError: [Errno 20] Not a directory: "
        "'out/Annotations'",
        summary(1, 0, 1, 2, "line 22")]),
    ("output root under a file", also(ONE, file_at("f")), ["x.xml copied"], [
        "corvane: line 12: creating 'f/out': OSError: [Errno 20] Not a directory: 'f/out'",
        summary(1, 0, 1, 1, "line 12")], "f/out"),
    ("output subdirectory is a file", also(ONE, file_at("out/Annotations")), ["x.xml copied"], [
        "corvane: line 54: entry 'x.xml': copying 'a/Annotations/x.xml' to "
        "'out/Annotations/x.xml': IOError: [Errno 20] Not a directory: "
        "'out/Annotations/x.xml'",
        summary(1, 0, 1, 1, "entry 'x.xml', line 54")]),
    ("output subdirectory is an input directory",
     also(ONE, directory_at("out"), link_at("out/JPEGImages", "../a/JPEGImages")),
     ["x.xml copied"], [
         "corvane: line 25: comparing the output directories with the input directories: "
         "ValueError: output directory 'out/JPEGImages' is input "
         "directory 'a/JPEGImages'",
         "corvane: line 34: entry 'x.xml': copying 'a/JPEGImages/x.jpg' to "
         "'out/JPEGImages/x.jpg': shutil.Error: `a/JPEGImages/x.jpg` and "
         "`out/JPEGImages/x.jpg` are the same file",
         summary(1, 0, 1, 2, "line 25")]),
    ("listing fails", also(ONE, removed("b/Annotations")), [], [
        "corvane: line 27: listing 'b/Annotations': OSError: [Errno 2] No such file or directory: "
        "'b/Annotations'",
        summary(0, 0, 0, 1, "line 27")]),
    ("missing image", also(ONE, removed("a/JPEGImages/x.jpg")), ["x.xml copied"], [
        "corvane: line 34: entry 'x.xml': " + COPYING_IMAGE + ENOENT_IMAGE,
        summary(1, 0, 1, 1, "entry 'x.xml', line 34")]),
    ("image is a directory", also(ONE, removed("a/JPEGImages/x.jpg"),
                                  directory_at("a/JPEGImages/x.jpg")), ["x.xml copied"], [
        "corvane: line 34: entry 'x.xml': copying 'a/JPEGImages/x.jpg' to 'out/JPEGImages/x.jpg': "
        "IOError: [Errno 21] Is a directory: "
        "'a/JPEGImages/x.jpg'",
        summary(1, 0, 1, 1, "entry 'x.xml', line 34")]),
    ("image is a named pipe", pair(({"x.xml": annotation("car")}, {"x": FIFO}), ({}, {})),
     ["x.xml copied"], [
         "corvane: line 34: entry 'x.xml': copying 'a/JPEGImages/x.jpg' to "
         "'out/JPEGImages/x.jpg': shutil.SpecialFileError: `a/JPEGImages/x.jpg` "
         "is a named pipe",
         summary(1, 0, 1, 1, "entry 'x.xml', line 34")]),
    ("annotation is a directory",
     also(pair(({}, {"sub": image("sub")}), ({}, {})), directory_at("a/Annotations/sub")),
     ["sub copied"], [
        "corvane: line 54: entry 'sub': copying 'a/Annotations/sub' to 'out/Annotations/sub': "
        "IOError: [Errno 21] Is a directory: 'a/Annotations/sub'",
        summary(1, 0, 1, 1, "entry 'sub', line 54")]),
    ("merged annotation is a named pipe",
     pair(({"x.xml": FIFO}, {"x": image("x")}), ({"x.xml": annotation("bus")}, {})),
     ["x.xml merged"], [
         "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml': "
         "shutil.SpecialFileError: `a/Annotations/x.xml` "
         "is a named pipe",
         summary(1, 1, 0, 1, "entry 'x.xml', line 41", unreadable=0)]),
    ("documents that do not parse",
     pair(({"x.xml": "<annotation>"}, {"x": image("x")}), ({"x.xml": "not xml"}, {})),
     ["x.xml merged"], [
         "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml': "
         "xml.etree.ElementTree.ParseError: no element "
         "found: line 1, column 12",
         "corvane: line 43: entry 'x.xml': parsing 'b/Annotations/x.xml': "
         "xml.etree.ElementTree.ParseError: syntax error: "
         "line 1, column 0",
         summary(1, 1, 0, 2, "entry 'x.xml', line 41", unreadable=0)]),
    # 2.7's writer refuses a tag it cannot write in ASCII; 3's writes a
    # character reference.
    ("writer refuses the merged document",
     pair(({"x.xml": annotation("car")}, {"x": image("x")}),
          ({"x.xml": "<annotation><object><caf\xc3\xa9/></object></annotation>"}, {})),
     ["x.xml merged"], [summary(1, 1, 0, 0)] if harness.PY3 else [
         "corvane: line 49: entry 'x.xml': writing 'out/Annotations/x.xml': UnicodeEncodeError: "
         "'ascii' codec can't encode "
         "character u'\\xe9' in position 3: ordinal not in range(128)",
         summary(1, 1, 0, 1, "entry 'x.xml', line 49")]),
    ("merged destination is a directory", also(BOTH, directory_at("out/Annotations/x.xml")),
     ["x.xml merged"], [
         "corvane: line 49: entry 'x.xml': writing 'out/Annotations/x.xml': IOError: [Errno 21] "
         "Is a directory: "
         "'out/Annotations/x.xml'",
         summary(1, 1, 0, 1, "entry 'x.xml', line 49")]),
    ("copy onto its own source",
     also(ONE, directory_at("out/JPEGImages"), link_at("out/JPEGImages/x.jpg",
                                                       "../../a/JPEGImages/x.jpg")),
     ["x.xml copied"], [
         "corvane: line 34: entry 'x.xml': copying 'a/JPEGImages/x.jpg' to "
         "'out/JPEGImages/x.jpg': shutil.Error: `a/JPEGImages/x.jpg` and "
         "`out/JPEGImages/x.jpg` are the same file",
         summary(1, 0, 1, 1, "entry 'x.xml', line 34")]),
    ("second-only annotation is a directory",
     also(pair(({}, {}), ({}, {"sub": image("sub")})), directory_at("b/Annotations/sub")),
     ["sub copied"], [
         "corvane: line 62: entry 'sub': copying 'b/Annotations/sub' to 'out/Annotations/sub': "
         "IOError: [Errno 21] Is a directory: 'b/Annotations/sub'",
         summary(1, 0, 1, 1, "entry 'sub', line 62")]),
    ("second-only name without image", also(SECOND_ONLY, removed("b/JPEGImages/y.jpg")),
     ["y.xml copied"], [
         "corvane: line 68: entry 'y.xml': copying 'b/JPEGImages/y.jpg' to "
         "'out/JPEGImages/y.jpg': IOError: [Errno 2] No such file or directory: "
         "'b/JPEGImages/y.jpg'",
         summary(1, 0, 1, 1, "entry 'y.xml', line 68")]),
    ("several at once",
     also(pair(({"x.xml": "<annotation>"}, {}),
               ({"x.xml": "not xml", "y.xml": annotation("bus")}, {})), file_at("out")),
     ["x.xml merged", "y.xml copied"], [
         "corvane: line 22: creating 'out/JPEGImages': OSError: [Errno 20] Not a directory: "
         "'out/JPEGImages'",
         "corvane: line 24: creating 'out/Annotations': OSError: [Errno 20] Not a directory: "
         "'out/Annotations'",
         "corvane: line 34: entry 'x.xml': " + COPYING_IMAGE + ENOENT_IMAGE,
         "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml': "
         "xml.etree.ElementTree.ParseError: no element "
         "found: line 1, column 12",
         "corvane: line 43: entry 'x.xml': parsing 'b/Annotations/x.xml': "
         "xml.etree.ElementTree.ParseError: syntax error: "
         "line 1, column 0",
         "corvane: line 68: entry 'y.xml': copying 'b/JPEGImages/y.jpg' to "
         "'out/JPEGImages/y.jpg': IOError: [Errno 2] No such file or directory: "
         "'b/JPEGImages/y.jpg'",
         summary(2, 1, 1, 6, "line 22", unreadable=0)]),
    ("output file is an input's file",
     also(BOTH, directory_at("out/JPEGImages"), directory_at("out/Annotations"),
          hard_link("a/Annotations/x.xml", "out/Annotations/x.xml")),
     ["x.xml merged"], [
         "corvane: line 49: entry 'x.xml': writing 'out/Annotations/x.xml': ValueError: output "
         "file 'out/Annotations/x.xml' is "
         "input file 'a/Annotations/x.xml'",
         summary(1, 1, 0, 1, "entry 'x.xml', line 49")]),
    ("output inside an input", ONE, ["x.xml copied"], [
        "corvane: line 11: comparing 'a/Annotations/out' with the input roots and their "
        "directories: ValueError: output "
        "directory 'a/Annotations/out' is inside input "
        "directory 'a/Annotations'",
        "corvane: line 25: comparing the output directories with the input directories: "
        "ValueError: output directory 'a/Annotations/out/JPEGImages' is inside input "
        "directory 'a/Annotations'",
        summary(1, 0, 1, 2, "line 11")], "a/Annotations/out"),
    ("output subdirectory is linked inside an input directory",
     also(ONE, directory_at("a/JPEGImages/sub"), directory_at("out"),
          link_at("out/Annotations", "../a/JPEGImages/sub")),
     ["x.xml copied"], [
         "corvane: line 25: comparing the output directories with the input directories: "
         "ValueError: output directory 'out/Annotations' is inside input directory "
         "'a/JPEGImages'",
         summary(1, 0, 1, 1, "line 25")]),
    ("image overwritten from another source",
     pair(({"x.xml": annotation("car")}, {"x": image("x")}),
          ({"x.XML": annotation("bus")}, {"x": image("other x")})),
     ["x.xml copied", "x.XML copied"], [
         "corvane: line 68: entry 'x.XML': copying 'b/JPEGImages/x.jpg' to "
         "'out/JPEGImages/x.jpg': ValueError: output file 'out/JPEGImages/x.jpg' was "
         "written from 'a/JPEGImages/x.jpg' earlier in this run",
         summary(2, 0, 2, 1, "entry 'x.XML', line 68")]),
    # Odd spellings of the output root.
    ("output root is empty", ONE, None, None, ""),
    ("output root is the working directory", ONE, None, None, "."),
    ("output root is the parent directory", ONE, None, None, ".."),
    ("output root spelled with dots and slashes", ONE, None, None, "out/./x/..//"),
    # os.makedirs goes down one recursion level per missing ancestor, here
    # to the file f; one level more than the interpreter's recursion limit
    # allows is refused by the interpreter before anything is made.
    ("output root as deep as os.makedirs goes", also(ONE, file_at("f")), ["x.xml copied"], [
        "corvane: line 12: creating '%s': OSError: [Errno 20] Not a directory: 'f/x'"
        % ("f/" + "x/" * MAKEDIRS_LEVELS),
        summary(1, 0, 1, 1, "line 12")], "f/" + "x/" * MAKEDIRS_LEVELS),
    ("output root deeper than os.makedirs goes", also(ONE, file_at("f")), ["x.xml copied"], [
        "corvane: line 12: creating '%s': %s" % ("f/" + "x/" * (MAKEDIRS_LEVELS + 1),
                                                  MAKEDIRS_TOO_DEEP),
        summary(1, 0, 1, 1, "line 12")], "f/" + "x/" * (MAKEDIRS_LEVELS + 1)),
    # x.xml and x.txt share the image x.jpg: the second copy of it meets the
    # read-only file the first one made.
    ("the run's own read-only copy",
     also(pair(({"x.xml": annotation("car"), "x.txt": "notes"}, {"x": image("x")}), ({}, {})),
          mode_of("a/JPEGImages/x.jpg", 0o444)),
     None, None),
]

if not ROOT:
    CASES += [
        ("unreadable image", also(ONE, mode_of("a/JPEGImages/x.jpg", 0)), ["x.xml copied"], [
            "corvane: line 34: entry 'x.xml': copying 'a/JPEGImages/x.jpg' to "
            "'out/JPEGImages/x.jpg': IOError: [Errno 13] Permission denied: "
            "'a/JPEGImages/x.jpg'",
            summary(1, 0, 1, 1, "entry 'x.xml', line 34")]),
    ]


class DryRunTest(harness.DryRunCase):
    pass


def make_test(label, make, lines, err, out="out"):
    def test(self):
        dry, real = self.dry_and_real(make, out)
        if lines is not None:
            self.assertEqual(dry.lines, lines)
            self.assertEqual(dry.stderr.splitlines(), [harness.worded(l) for l in err])
        self.assert_promise_kept(dry, real)
    return test


for case in CASES:
    test = make_test(*case)
    test.__name__ = "test_" + re.sub(r"\W+", "_", case[0])
    setattr(DryRunTest, test.__name__, test)


class RemovedWorkingDirectoryTest(harness.DryRunCase):

    def test_reports_what_the_run_reports(self):
        """Started in a directory that was removed, the dry run reports the
        run's failure to find where it is, at line 11, and exits 1."""
        results = []
        for place in ("dry", "real"):
            os.mkdir(self.path(place))
            BOTH(self.path(place))
            gone = self.path(place, "gone")

            def in_a_removed_directory(gone=gone):
                os.mkdir(gone)
                os.chdir(gone)
                os.rmdir(gone)
            args = (["-n"] if place == "dry" else []) + ["../a", "../b", "out"]
            results.append(harness.Running(args, cwd=self.path(place), timeout=self.timeout,
                                           prepare=in_a_removed_directory).finish(self))
        dry, real = results
        self.assertEqual(dry.returncode, 1, dry.stderr)
        self.assertEqual(dry.stderr.splitlines()[0],
                         harness.worded("corvane: line 11: comparing 'out' with the input roots "
                                        "and their directories: "
                                        "OSError: [Errno 2] No such file or directory"))
        self.assert_promise_kept(dry, real)


class NotesTest(harness.DryRunCase):

    def test_each_kind(self):
        first = ({"x.xml": DOC % box("dog", 10, 10, 20, 20)}, {"x": "first picture"})
        second = ({"x.xml": DOC % (box("dog", 10, 10, 20.0, 20) + box("cat", 5, 5, 120, 40))},
                  {"x": "second picture"})
        dry, real = self.dry_and_real(pair(first, second))
        self.assertEqual(dry.stderr.splitlines(), [
            "corvane: note: 'b/JPEGImages/x.jpg' differs from the first input's image; "
            "the merge keeps the first",
            "corvane: note: 'b/Annotations/x.xml': object 'dog' (10, 10, 20.0, 20) "
            "repeats one of the first input's",
            "corvane: note: 'b/Annotations/x.xml': object 'cat' (5, 5, 120, 40) "
            "lies outside the first input's image size 100x50",
            summary(1, 1, 0, 0, notes=(1, 1, 1))])
        self.assert_promise_kept(dry, real)

    def test_class_names_alike_and_sizes(self):
        """Class names counted over every annotation, copied ones too; each
        merged name's sizes against each other and against its JPEG's
        frame header."""
        def jpeg(width, height):
            return ("\xff\xd8\xff\xe0\x00\x04JF\xff\xc0\x00\x0b\x08" +
                    chr(height >> 8) + chr(height & 255) + chr(width >> 8) + chr(width & 255) +
                    "\x01\x01\x11\x00\xff\xd9")
        sized = "<annotation><size><width>%s</width><height>%s</height></size>%s</annotation>"
        first = ({"x.xml": sized % (100, 50, box("Person", 1, 1, 2, 2)),
                  "y.xml": sized % (100, 50, box("White Fish", 1, 1, 2, 2)),
                  "z.xml": sized % (100, 50, box("dog", 1, 1, 2, 2)),
                  "only.xml": DOC % (box("person", 1, 1, 2, 2) + box("White-Fish", 1, 1, 2, 2))},
                 {"x": jpeg(100, 50), "y": jpeg(640, 480), "z": "no JPEG", "only": "picture"})
        second = ({"x.xml": sized % ("100.0", 60, box("person", 1, 1, 2, 2)),
                   "y.xml": sized % (100, 50, box("whitefish", 1, 1, 2, 2)),
                   "z.xml": sized % (100, 50, box("Dog", 1, 1, 2, 2))},
                  {"x": jpeg(100, 50), "y": jpeg(640, 480), "z": "no JPEG"})
        dry, real = self.dry_and_real(pair(first, second))
        notes = sorted(l for l in dry.stderr.splitlines() if l.startswith("corvane: note: "))
        self.assertEqual(notes, sorted([
            "corvane: note: 'b/Annotations/x.xml': size 100.0x60 differs from the first "
            "input's 100x50",
            "corvane: note: 'a/Annotations/y.xml': size 100x50 is not the 640x480 of "
            "'a/JPEGImages/y.jpg' itself",
            "corvane: note: class names 'Dog' (0 in the first input, 1 in the second) and "
            "'dog' (1, 0) differ only in case, spaces, '-' or '_'; --rename-class Dog=dog "
            "makes them one",
            "corvane: note: class names 'Person' (1 in the first input, 0 in the second) and "
            "'person' (1, 1) differ only in case, spaces, '-' or '_'; "
            "--rename-class Person=person makes them one",
            "corvane: note: class names 'White Fish' (1 in the first input, 0 in the second), "
            "'White-Fish' (1, 0) and 'whitefish' (0, 1) differ only in case, spaces, '-' or '_'; "
            "--rename-class 'White-Fish=White Fish' --rename-class 'whitefish=White Fish' "
            "makes them one",
        ]))
        self.assertEqual(dry.stderr.splitlines()[-1],
                         summary(4, 3, 1, 0, notes=(0, 0, 0, 3, 2), unreadable=1))
        self.assert_promise_kept(dry, real)

    def test_sources_through_links(self):
        """A copy's source that is a symbolic link is read where it leads,
        for the copy and for its class names; one that leads nowhere is
        the run's failure."""
        def elsewhere(root):
            os.mkdir(os.path.join(root, "elsewhere"))
            write_file(os.path.join(root, "elsewhere", "x.xml"), annotation("Cat"))
            write_file(os.path.join(root, "elsewhere", "x.jpg"), image("x"))
        first = ({"x.xml": Symlink("../../elsewhere/x.xml"), "y.xml": annotation("cat")},
                 {"y": image("y")})
        second = ({"z.xml": Symlink("missing.xml")}, {"z": image("z")})
        dry, real = self.dry_and_real(also(elsewhere, pair(first, second),
                                           link_at("a/JPEGImages/x.jpg", "../../elsewhere/x.jpg")))
        self.assertEqual(sorted(dry.lines), ["x.xml copied", "y.xml copied", "z.xml copied"])
        self.assertEqual(dry.stderr.splitlines(), [harness.worded(l) for l in [
            "corvane: line 62: entry 'z.xml': copying 'b/Annotations/z.xml' to "
            "'out/Annotations/z.xml': IOError: [Errno 2] No such file or directory: "
            "'b/Annotations/z.xml'",
            "corvane: note: class names 'Cat' (1 in the first input, 0 in the second) and "
            "'cat' (1, 0) differ only in case, spaces, '-' or '_'; --rename-class cat=Cat "
            "makes them one",
            summary(3, 0, 3, 1, "entry 'z.xml', line 62", notes=(0, 0, 0, 1))]])
        self.assert_promise_kept(dry, real)

    def test_none_for_the_same_image_and_new_boxes_inside(self):
        first = ({"x.xml": DOC % box("dog", 10, 10, 20, 20)}, {"x": "picture"})
        second = ({"x.xml": DOC % box("dog", 11, 10, 20, 20)}, {"x": "picture"})
        dry, _ = self.dry_and_real(pair(first, second))
        self.assertEqual(dry.stderr.splitlines(), [summary(1, 1, 0, 0)])

    def test_many_are_counted_past_the_shown_ones(self):
        names = ["n%03d.xml" % i for i in range(230)]
        first = ({n: DOC % "" for n in names}, {n[:-4]: "first" for n in names})
        second = ({n: DOC % box("dog", 0, 0, 500, 10) for n in names},
                  {n[:-4]: "second" for n in names})
        dry, real = self.dry_and_real(pair(first, second))
        err = dry.stderr.splitlines()
        shown = [l for l in err if l.startswith("corvane: note: '")]
        self.assertEqual(len(shown), 400)
        self.assertEqual(err[-3:], [
            "corvane: note: 30 more notes not shown: images differ; --report FILE keeps them all",
            "corvane: note: 30 more notes not shown: boxes outside the image; "
            "--report FILE keeps them all",
            summary(230, 230, 0, 0, notes=(230, 0, 230))])
        self.assert_promise_kept(dry, real)


class OutputUntouchedTest(harness.DryRunCase):

    def test_no_output_file_is_opened(self):
        """A populated output: the dry run examines its files and opens none."""
        make = also(BOTH, directory_at("out/Annotations"), directory_at("out/JPEGImages"),
                    file_at("out/Annotations/x.xml", "earlier"),
                    file_at("out/JPEGImages/x.jpg", "earlier"))
        os.mkdir(self.path("dry"))
        make(self.path("dry"))
        watches = [harness.OpenWatch(self.path("dry", "out", sub))
                   for sub in ("Annotations/x.xml", "JPEGImages/x.jpg")]
        try:
            harness.Running(["-n", "a", "b", "out"], cwd=self.path("dry"),
                            timeout=self.timeout).finish(self)
            self.assertEqual([w.opened() for w in watches], [False, False])
        finally:
            for w in watches:
                w.close()


if __name__ == "__main__":
    harness.main()
