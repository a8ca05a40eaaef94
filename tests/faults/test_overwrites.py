# Layouts in which a write of the run would land in an input or on another
# write of the same run: output files that are links to the inputs' files,
# outputs inside an input, and image names that collide between the passes.
# Each row runs `corvane a b OUT` in a fresh temporary directory and checks
# the exit status, the report (its statement line, exception line and the
# entry it stopped at), every input file byte for byte with no entry added
# to or taken from any input, and what the output holds afterwards.
#
# Usage: python2.7 test_overwrites.py CORVANE_COMMAND [unittest arguments]
import os
import re
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # no harness.pyc beside the sources
import harness
from harness import Symlink, annotation, make_dataset, read, snapshot


def doc(side, stem):
    return annotation(side + ":" + stem)


def picture(side, stem):
    return "JPEG %s/%s\n" % (side, stem)


def dataset(side, *names):
    """Annotations of the given names and the image of each stem, their
    contents telling the input and the name apart."""
    stems = set(n.rsplit(".", 1)[0] for n in names)
    return ({n: doc(side, n.rsplit(".", 1)[0]) for n in names},
            {s: picture(side, s) for s in stems})


A, B = "a", "b"
OUT = "out"


# --- layouts: each takes the case's directory once both inputs exist ------------

def nothing(case):
    pass


def shell(command):
    def setup(case):
        subprocess.check_call(command, shell=True, cwd=case.dir)
    return setup


def links(*pairs, **options):
    """Symbolic (or hard, with hard=True) links at output paths to targets,
    both relative to the case's directory; the output layout is made first."""
    def setup(case):
        for sub in ("Annotations", "JPEGImages"):
            if not os.path.isdir(case.path(OUT, sub)):
                os.makedirs(case.path(OUT, sub))
        for link, target in pairs:
            if options.get("hard"):
                os.link(case.path(target), case.path(link))
            else:
                os.symlink(os.path.relpath(case.path(target), os.path.dirname(case.path(link))),
                           case.path(link))
    return setup


def outside(case):
    """Files outside both inputs that output files link to."""
    os.mkdir(case.path("elsewhere"))
    harness.write_file(case.path("elsewhere/kept.xml"), "outside\n")
    harness.write_file(case.path("elsewhere/kept.jpg"), "outside\n")
    links(("out/Annotations/p.xml", "elsewhere/kept.xml"))(case)
    links(("out/JPEGImages/p.jpg", "elsewhere/kept.jpg"), hard=True)(case)


def populated(case):
    for relative in ("Annotations/x.xml", "Annotations/p.xml", "Annotations/q.xml",
                     "JPEGImages/x.jpg", "JPEGImages/p.jpg", "JPEGImages/q.jpg",
                     "Annotations/other.xml", "JPEGImages/other.jpg"):
        path = case.path(OUT, relative)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        harness.write_file(path, "earlier run\n")


# --- what the output holds afterwards --------------------------------------------

def merged(*names):
    """A merged annotation holding these object names, in order."""
    return ("merged", list(names))


def copied(side, relative):
    """A copy of that input file."""
    return ("copied", side, relative)


def link(target, content=None):
    """Still a symbolic link to target (relative to the case's directory),
    which holds content when given."""
    return ("link", target, content)


# --- the table ----------------------------------------------------------------------

VALUE_ERROR = "ValueError: "
# shutil.copy's refusal of a copy onto its own source, as 2.7 and 3 word it.
SAME_FILE = ("shutil.SameFileError: '%s' and '%s' are the same file" if harness.PY3
             else "shutil.Error: `%s` and `%s` are the same file")


def is_input_file(output, input_file):
    return VALUE_ERROR + "output file %r is input file %r" % (output, input_file)


def created_in(output, directory):
    return VALUE_ERROR + "output file %r would be created in input directory %r" % (
        output, directory)


def inside(output, directory):
    return VALUE_ERROR + "output directory %r is inside input directory %r" % (output, directory)


# label, first input, second input, layout, output root given, expected:
#   (statement line, exception line, entry stopped at), a list of such when
#   the listing order decides, or None for exit 0;
#   printed lines, and {output path: what it holds} for every regular file
#   or link under the output (None: the output root does not exist).
CASES = [
    # Hard-link copies (cp -al) of the first input.
    ("annotations hard-linked, merged write", dataset(A, "x.xml"), dataset(B, "x.xml"),
     shell("mkdir -p out/JPEGImages && cp -al a/Annotations out/Annotations"), OUT,
     (49, is_input_file("out/Annotations/x.xml", "a/Annotations/x.xml"), "x.xml"), [],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "Annotations/x.xml": copied(A, "Annotations/x.xml")}),
    ("annotations hard-linked, copy onto its own source", dataset(A, "p.xml"), dataset(B),
     shell("mkdir -p out/JPEGImages && cp -al a/Annotations out/Annotations"), OUT,
     (54, SAME_FILE % ("a/Annotations/p.xml", "out/Annotations/p.xml"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": copied(A, "Annotations/p.xml")}),
    ("images hard-linked", dataset(A, "p.xml"), dataset(B),
     shell("mkdir -p out/Annotations && cp -al a/JPEGImages out/JPEGImages"), OUT,
     (34, SAME_FILE % ("a/JPEGImages/p.jpg", "out/JPEGImages/p.jpg"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg")}),
    ("whole input hard-linked", dataset(A, "p.xml"), dataset(B, "q.xml"),
     shell("cp -al a out"), OUT,
     (34, SAME_FILE % ("a/JPEGImages/p.jpg", "out/JPEGImages/p.jpg"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": copied(A, "Annotations/p.xml")}),
    ("hard link to the other input's image", dataset(A, "p.xml"), dataset(B, "q.xml"),
     links(("out/JPEGImages/p.jpg", "b/JPEGImages/q.jpg"), hard=True), OUT,
     (34, is_input_file("out/JPEGImages/p.jpg", "b/JPEGImages/q.jpg"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(B, "JPEGImages/q.jpg")}),

    # Symbolic links from output files to the inputs' files.
    ("annotation links to the same name, merged write", dataset(A, "x.xml"),
     dataset(B, "x.xml"), links(("out/Annotations/x.xml", "a/Annotations/x.xml")), OUT,
     (49, is_input_file("out/Annotations/x.xml", "a/Annotations/x.xml"), "x.xml"), [],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "Annotations/x.xml": link("a/Annotations/x.xml")}),
    ("annotation links to the same name of the second input, merged write",
     dataset(A, "x.xml"), dataset(B, "x.xml"),
     links(("out/Annotations/x.xml", "b/Annotations/x.xml")), OUT,
     (49, is_input_file("out/Annotations/x.xml", "b/Annotations/x.xml"), "x.xml"), [],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "Annotations/x.xml": link("b/Annotations/x.xml")}),
    ("annotation links to its own source", dataset(A, "p.xml"), dataset(B),
     links(("out/Annotations/p.xml", "a/Annotations/p.xml")), OUT,
     (54, SAME_FILE % ("a/Annotations/p.xml", "out/Annotations/p.xml"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": link("a/Annotations/p.xml")}),
    ("annotation links to another name of the other input", dataset(A, "p.xml"),
     dataset(B, "q.xml"), links(("out/Annotations/p.xml", "b/Annotations/q.xml")), OUT,
     (54, is_input_file("out/Annotations/p.xml", "b/Annotations/q.xml"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": link("b/Annotations/q.xml")}),
    ("second pass annotation links to the first input", dataset(A, "p.xml"),
     dataset(B, "q.xml"), links(("out/Annotations/q.xml", "a/Annotations/p.xml")), OUT,
     (62, is_input_file("out/Annotations/q.xml", "a/Annotations/p.xml"), "q.xml"),
     ["p.xml copied"],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": copied(A, "Annotations/p.xml"),
      "Annotations/q.xml": link("a/Annotations/p.xml")}),
    ("image links to another name of the same input", dataset(A, "p.xml", "r.txt"),
     dataset(B), links(("out/JPEGImages/p.jpg", "a/Annotations/r.txt"),
                       ("out/JPEGImages/r.jpg", "a/Annotations/p.xml")), OUT,
     [(34, is_input_file("out/JPEGImages/p.jpg", "a/Annotations/r.txt"), "p.xml"),
      (34, is_input_file("out/JPEGImages/r.jpg", "a/Annotations/p.xml"), "r.txt")],
     [], None),  # which entry comes first is the listing's
    ("second pass image links to the first input", dataset(A, "p.xml"), dataset(B, "q.xml"),
     links(("out/JPEGImages/q.jpg", "a/JPEGImages/p.jpg")), OUT,
     (68, is_input_file("out/JPEGImages/q.jpg", "a/JPEGImages/p.jpg"), "q.xml"),
     ["p.xml copied"],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": copied(A, "Annotations/p.xml"),
      "Annotations/q.xml": copied(B, "Annotations/q.xml"),
      "JPEGImages/q.jpg": link("a/JPEGImages/p.jpg")}),
    # shutil.copy writes into a destination directory under the source's name.
    ("image destination is a link to an input directory", dataset(A, "p.xml"),
     dataset(B, "p.txt"), links(("out/JPEGImages/p.jpg", "b/JPEGImages")), OUT,
     (34, is_input_file("out/JPEGImages/p.jpg/p.jpg", "b/JPEGImages/p.jpg"), "p.xml"), [],
     {"JPEGImages/p.jpg": link("b/JPEGImages")}),
    ("image destination is a link to an input directory without that name",
     dataset(A, "p.xml"), dataset(B, "q.xml"), links(("out/JPEGImages/p.jpg", "b/JPEGImages")),
     OUT, (34, created_in("out/JPEGImages/p.jpg/p.jpg", "b/JPEGImages"), "p.xml"), [],
     {"JPEGImages/p.jpg": link("b/JPEGImages")}),
    ("annotation is a dangling link into an input directory", dataset(A, "p.xml"),
     dataset(B), links(("out/Annotations/p.xml", "b/Annotations/new.xml")), OUT,
     (54, created_in("out/Annotations/p.xml", "b/Annotations"), "p.xml"), [],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": link("b/Annotations/new.xml")}),
    # The hard-linked image is written through too, as its content shows.
    ("links to files outside the inputs are written through", dataset(A, "p.xml"),
     dataset(B), outside, OUT, None, ["p.xml copied"],
     {"JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/p.xml": link("elsewhere/kept.xml", doc(A, "p"))}),

    # Outputs equal to or inside an input directory, or an input root.
    ("output is the first input's annotations", dataset(A, "p.xml"), dataset(B),
     nothing, "a/Annotations",
     (11, VALUE_ERROR + "output directory 'a/Annotations' is input directory 'a/Annotations'",
      None), [], None),
    ("output inside the second input's images", dataset(A, "p.xml"), dataset(B, "q.xml"),
     nothing, "b/JPEGImages/new/deeper",
     (11, inside("b/JPEGImages/new/deeper", "b/JPEGImages"), None), [], None),
    ("output is an input root", dataset(A, "p.xml"), dataset(B, "q.xml"),
     nothing, "a", (11, VALUE_ERROR + "output directory 'a' is input root 'a'", None), [],
     {"Annotations/p.xml": copied(A, "Annotations/p.xml"),
      "JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg")}),
    ("output is the second root, which lacks Annotations", dataset(A, "p.xml"),
     dataset(B, "q.xml"), shell("rm -r b/Annotations"), "b",
     (11, VALUE_ERROR + "output directory 'b' is input root 'b'", None), [],
     {"JPEGImages/q.jpg": copied(B, "JPEGImages/q.jpg")}),
    ("output through a link to an input directory", dataset(A, "p.xml"), dataset(B),
     shell("ln -s a/JPEGImages shortcut"), "shortcut/merged",
     (11, inside("shortcut/merged", "a/JPEGImages"), None), [], None),
    ("output root is a link to an input root", dataset(A, "p.xml"), dataset(B),
     shell("ln -s b shortcut"), "shortcut",
     (11, VALUE_ERROR + "output directory 'shortcut' is input root 'b'", None), [], None),
    ("output inside an input root but outside its directories", dataset(A, "p.xml"),
     dataset(B, "q.xml"), nothing, "a/merged", None, ["p.xml copied", "q.xml copied"],
     {"Annotations/p.xml": copied(A, "Annotations/p.xml"),
      "JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "Annotations/q.xml": copied(B, "Annotations/q.xml"),
      "JPEGImages/q.jpg": copied(B, "JPEGImages/q.jpg")}),

    # Image names shared by entries of different names.
    ("image name collides between the passes", dataset(A, "x.xml"), dataset(B, "x.XML"),
     nothing, OUT,
     (68, VALUE_ERROR + "output file 'out/JPEGImages/x.jpg' was written from "
      "'a/JPEGImages/x.jpg' earlier in this run", "x.XML"), ["x.xml copied"],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "Annotations/x.xml": copied(A, "Annotations/x.xml"),
      "Annotations/x.XML": copied(B, "Annotations/x.XML")}),
    ("image name collides within the first pass", dataset(A, "x.xml", "x.txt"), dataset(B),
     nothing, OUT, None, ["x.txt copied", "x.xml copied"],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "Annotations/x.xml": copied(A, "Annotations/x.xml"),
      "Annotations/x.txt": copied(A, "Annotations/x.txt")}),
    ("image name collides within the second pass", dataset(A), dataset(B, "y.xml", "y.txt"),
     nothing, OUT, None, ["y.txt copied", "y.xml copied"],
     {"JPEGImages/y.jpg": copied(B, "JPEGImages/y.jpg"),
      "Annotations/y.xml": copied(B, "Annotations/y.xml"),
      "Annotations/y.txt": copied(B, "Annotations/y.txt")}),
    ("image name collides between the passes from one shared file", dataset(A, "x.xml"),
     dataset(B, "x.XML"), shell("rm -r b/JPEGImages && ln -s ../a/JPEGImages b/JPEGImages"),
     OUT, None, ["x.XML copied", "x.xml copied"],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "Annotations/x.xml": copied(A, "Annotations/x.xml"),
      "Annotations/x.XML": copied(B, "Annotations/x.XML")}),

    # A re-run into a populated output of ordinary files.
    ("populated output of ordinary files", dataset(A, "x.xml", "p.xml"),
     dataset(B, "x.xml", "q.xml"), populated, OUT, None,
     ["p.xml copied", "q.xml copied", "x.xml merged"],
     {"JPEGImages/x.jpg": copied(A, "JPEGImages/x.jpg"),
      "JPEGImages/p.jpg": copied(A, "JPEGImages/p.jpg"),
      "JPEGImages/q.jpg": copied(B, "JPEGImages/q.jpg"),
      "Annotations/x.xml": merged("a:x", "b:x"),
      "Annotations/p.xml": copied(A, "Annotations/p.xml"),
      "Annotations/q.xml": copied(B, "Annotations/q.xml"),
      "Annotations/other.xml": "earlier run\n", "JPEGImages/other.jpg": "earlier run\n"}),
]


class Overwrites(harness.CommandCase):
    """One test per row of CASES."""

    def inputs_now(self):
        """Both input trees, without what an output inside an input root
        may add beside its two directories."""
        found = {}
        for side in (A, B):
            for relative, entry in snapshot(self.path(side)).items():
                if relative.split(os.sep)[0] in ("Annotations", "JPEGImages"):
                    found[os.path.join(side, relative)] = entry
        return found

    def check_case(self, first, second, layout, output, stop, lines, holds):
        make_dataset(self.path(A), *first)
        make_dataset(self.path(B), *second)
        layout(self)
        before = self.inputs_now()
        result = self.run_command(out=output)
        after = self.inputs_now()
        self.assertEqual(sorted(after), sorted(before), "entries of the inputs")
        for entry in before:
            self.assertTrue(after[entry] == before[entry], "input changed: " + entry)

        if stop is None:
            self.assertEqual((result.returncode, result.stderr), (0, ""))
        else:
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.count("Traceback"), 1, result.stderr)
            shown = (result.statement_line(), result.exception_line(), result.stopped_entry())
            stops = stop if isinstance(stop, list) else [stop]
            self.assertIn(shown, [(line, exception, repr(entry) if entry else None)
                                  for line, exception, entry in stops], result.stderr)
            if result.statement_line() == 11:  # the stop line says what was refused
                self.assertTrue(result.stderr.endswith(
                    "line 11: comparing '%s' with the input roots and their directories\n"
                    % output), result.stderr)
        if lines is not None:
            self.assertEqual(sorted(result.lines), lines)
        if holds is not None:
            self.check_output(output, holds)

    def check_output(self, output, holds):
        found = {}
        for relative, (kind, _, content) in snapshot(self.path(output)).items():
            if kind != stat.S_IFDIR:
                found[relative] = (kind, content)
        self.assertEqual(sorted(found), sorted(holds))
        for relative, wanted in holds.items():
            kind, content = found[relative]
            if isinstance(wanted, str):
                self.assertEqual(content, harness.as_bytes(wanted), relative)
            elif wanted[0] == "link":
                self.assertEqual(kind, stat.S_IFLNK, relative)
                self.assertEqual(os.path.realpath(self.path(output, relative)),
                                 os.path.realpath(self.path(wanted[1])), relative)
                if wanted[2] is not None:
                    self.assertEqual(read(self.path(wanted[1])), harness.as_bytes(wanted[2]),
                                     relative)
            elif wanted[0] == "copied":
                self.assertTrue(read(self.path(output, relative))
                                == read(self.path(wanted[1], wanted[2])), relative)
            else:
                root = harness.ET.parse(self.path(output, relative)).getroot()
                self.assertEqual([o.findtext("name") for o in root.findall("object")],
                                 wanted[1], relative)


def add_case(label, first, second, layout, output, stop, lines, holds):
    def test(self):
        self.check_case(first, second, layout, output, stop, lines, holds)
    test.__name__ = "test_" + re.sub(r"\W+", "_", label)
    setattr(Overwrites, test.__name__, test)


for case in CASES:
    add_case(*case)


if __name__ == "__main__":
    harness.main()
