# `corvane --splits`: a table of small layouts, each made twice.  The run
# in one copy must leave exactly the expected lists in out/ImageSets/Main,
# or stop where expected and write none; the dry run (`-n --splits`) in the
# other must leave the disk as it was, keep its promise about the run, and
# note the leaks and the ids left out.
#
# Usage: PYTHON test_splits.py CORVANE_COMMAND [unittest arguments]
import json
import os
import re
import stat
import sys
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no harness.pyc beside the sources
import harness
from harness import image, make_dataset, place

MAIN = os.path.join("ImageSets", "Main")


def doc(*objects):
    """An annotation with one object per name, or per (name, difficult)."""
    parts = []
    for o in objects:
        name, difficult = o if isinstance(o, tuple) else (o, None)
        extra = "" if difficult is None else "<difficult>%s</difficult>" % difficult
        parts.append("<object><name>%s</name>%s</object>" % (name, extra))
    return "<annotation>%s</annotation>" % "".join(parts)


def side(annotations, lists=None, without_images=()):
    """One input: annotations (entry name -> document), and the files of its
    ImageSets/Main (name -> content; None: a directory)."""
    return annotations, lists, without_images


def layout(first, second, output=None, links=()):
    """Inputs a and b; `output` files made beforehand under out (relative
    path -> content); `links` (path, target, 'soft' or 'hard') after."""
    def make(root):
        for name, (annotations, lists, without) in (("a", first), ("b", second)):
            stems = [os.path.splitext(e)[0] for e in annotations if e not in without]
            make_dataset(os.path.join(root, name), annotations,
                         dict((s, image(s)) for s in stems))
            for list_name, content in sorted((lists or {}).items()):
                place(os.path.join(root, name, MAIN, list_name), content)
        for relative, content in sorted((output or {}).items()):
            place(os.path.join(root, "out", relative), content)
        for path, target, kind in links:
            if kind == "soft":
                os.symlink(target, os.path.join(root, path))
            else:
                os.link(os.path.join(root, target), os.path.join(root, path))
    return make


def run_order(result):
    """The ids of the names the run printed, in its order."""
    return [line.split(" ")[0][:-4] for line in result.lines if line.split(" ")[0].endswith(".xml")]


def every_id(result):
    return {"trainval.txt": "".join(i + "\n" for i in run_order(result))}


# label, layout, the lists the run leaves (a dict, or a function of the
# run's result), the dry run's notes (substrings, in order)
COMPLETE = [
    ("neither input has lists: trainval of every id",
     layout(side({"p.xml": doc("dog"), "q.xml": doc()}),
            side({"q.xml": doc("cat"), "r.xml": doc(), "s.XML": doc(), "t": doc()})),
     every_id, []),
    ("the first's ids in order, then the second's new ones, each once",
     layout(side({"1.xml": doc(), "2.xml": doc(), "3.xml": doc()},
                 {"train.txt": "3\r\n1\r\n\r\n3\r\n"}),
            side({"2.xml": doc(), "4.xml": doc()}, {"train.txt": "\n 4 \n1\n2"})),
     {"train.txt": "3\n1\n4\n2\n"}, []),
    ("a split of one side only; ids without an annotation left out",
     layout(side({"1.xml": doc(), "2.XML": doc()}, {"val.txt": "1\n2\ngone\n"}),
            side({"3.xml": doc()}, {"test.txt": "3\n", "notes.md": "x\n", "old": None})),
     {"val.txt": "1\n", "test.txt": "3\n"},
     ["note: id '2' of val in the first input has no annotation in the output: left out",
      "note: id 'gone' of val in the first input has no annotation in the output: left out"]),
    ("per-class lists made again for every class of the output",
     layout(side({"1.xml": doc("dog", ("cat", 1))}),
            side({"1.xml": doc("bird"), "2.xml": doc(("dog", "1"), ("dog", "1"))},
                 {"train.txt": "1\n2\n", "dog_train.txt": "1 1\n2  1\n"})),
     {"train.txt": "1\n2\n", "bird_train.txt": "1 1\n2 -1\n", "cat_train.txt": "1 0\n2 -1\n",
      "dog_train.txt": "1 1\n2 0\n"}, []),
    ("a class that only the second input's document of a merged name brings",
     layout(side({"1.xml": doc("cat"), "2.xml": doc("cat")}, {"cat_train.txt": "1 1\n2 1\n"}),
            side({"1.xml": doc("dog")})),
     {"train.txt": "1\n2\n", "cat_train.txt": "1 1\n2 1\n", "dog_train.txt": "1 1\n2 -1\n"},
     []),
    ("per-class lists alone make their split",
     layout(side({"1.xml": doc("dog")}, {"dog_val.txt": "1 1\n"}), side({})),
     {"val.txt": "1\n", "dog_val.txt": "1 1\n"}, []),
    ("a leak across the inputs, and one inside an input",
     layout(side({"1.xml": doc(), "2.xml": doc()}, {"train.txt": "1\n2\n", "test.txt": "2\n"}),
            side({"1.xml": doc()}, {"val.txt": "1\n"})),
     {"train.txt": "1\n2\n", "val.txt": "1\n", "test.txt": "2\n"},
     ["note: id '1' is in train of the first input and val of the second input: "
      "the merged lists train and evaluate on it",
      "note: id '2' is in train of the first input and test of the first input"]),
    ("the output's own list of that name replaced, its other files left",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}), side({}),
            output={os.path.join(MAIN, "train.txt"): "old\nlines\n",
                    os.path.join(MAIN, "extra.txt"): "kept\n"}),
     {"train.txt": "1\n", "extra.txt": "kept\n"}, []),
    ("an output list that is a link to elsewhere is written through",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}), side({}),
            output={"elsewhere.txt": "old\n", os.path.join(MAIN, "x"): "", },
            links=[(os.path.join("out", MAIN, "train.txt"), "../../elsewhere.txt", "soft")]),
     {"train.txt": "1\n", "x": ""}, []),
    ("ids a list line cannot hold are left out of every list",
     layout(side({"p\nq.xml": doc(), "ok.xml": doc()}), side({" sp.xml": doc()})),
     {"trainval.txt": "ok\n"},
     ["note: id 'p\\nq' of trainval has white space or a line break, which a list line "
      "cannot hold: left out of the lists",
      "note: id ' sp' of trainval has white space or a line break"]),
    ("ids with the image's extension are taken by their stems",
     layout(side({"1.xml": doc(), "2.xml": doc()}, {"train.txt": "1.jpg\n2.jpg\n"}),
            side({"3.xml": doc()}, {"train.txt": "3.xml\n"})),
     {"train.txt": "1\n2\n3\n"},
     ["note: 2 ids of train in the first input name their annotations with an extension "
      "('1.jpg'): listed by their stems ('1')",
      "note: 1 id of train in the second input names its annotation with an extension "
      "('3.xml'): listed by its stem ('3')"]),
    ("a carriage return in a class name: a merged document's written raw, a copy's by reference",
     layout(side({"1.xml": doc("ca&#13;t"), "2.xml": doc("ca&#13;t")}, {"cat_train.txt": "1 1\n2 1\n"}),
            side({"1.xml": doc("dog")})),
     {"train.txt": "1\n2\n", "ca\nt_train.txt": "1 1\n2 -1\n", "ca\rt_train.txt": "1 -1\n2 1\n",
      "dog_train.txt": "1 1\n2 -1\n"}, []),
    ("a copied annotation whose class is an entity of its DOCTYPE",
     layout(side({"1.xml": '<!DOCTYPE annotation [<!ENTITY c "cat">]>' + doc("&c;")},
                 {"cat_train.txt": "1 1\n"}), side({})),
     {"train.txt": "1\n", "cat_train.txt": "1 1\n"}, []),
    ("a list whose every id was left out is not written",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n", "class.txt": "aeroplane\r\nbicycle\r\n"}),
            side({})),
     {"train.txt": "1\n"},
     ["note: id 'aeroplane' of class in the first input has no annotation in the output",
      "note: id 'bicycle' of class in the first input",
      "note: split class is not written: none of the 2 ids the inputs list for it is an "
      "annotation of the output"]),
]

# label, layout, statement line, exception line (its start), what the stop
# line says the step was doing
FAILING = [
    ("a failed run writes no lists",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}, without_images=["1.xml"]), side({})),
     34, "IOError: [Errno 2] No such file or directory", None),
    ("a list that cannot be written",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}), side({}),
            output={os.path.join(MAIN, "train.txt"): None}),
     100, "IOError: [Errno 21] Is a directory", "writing 'out/ImageSets/Main/train.txt'"),
    # Lists written in the order of their names: cat_train.txt, dog_train.txt, train.txt.
    ("two lists through links onto one file",
     layout(side({"1.xml": doc("cat", "dog")}, {"cat_train.txt": "1 1\n"}), side({}),
            output={os.path.join(MAIN, "both.txt"): "1 1\n"},
            links=[(os.path.join("out", MAIN, "cat_train.txt"), "both.txt", "soft"),
                   (os.path.join("out", MAIN, "dog_train.txt"), "./../Main/both.txt", "soft")]),
     100, "ValueError: output file 'out/ImageSets/Main/dog_train.txt' was written earlier in "
          "this run as 'out/ImageSets/Main/cat_train.txt'",
     "writing 'out/ImageSets/Main/dog_train.txt'"),
    ("a list that is a hard link to the list written before it",
     layout(side({"1.xml": doc("cat", "dog")}, {"cat_train.txt": "1 1\n"}), side({}),
            output={os.path.join(MAIN, "cat_train.txt"): "1 1\n"},
            links=[(os.path.join("out", MAIN, "dog_train.txt"),
                    os.path.join("out", MAIN, "cat_train.txt"), "hard")]),
     100, "ValueError: output file 'out/ImageSets/Main/dog_train.txt' was written earlier in "
          "this run as 'out/ImageSets/Main/cat_train.txt'",
     "writing 'out/ImageSets/Main/dog_train.txt'"),
    ("no room for the lists' directory",
     layout(side({"1.xml": doc()}), side({}), output={"ImageSets": "a file\n"}),
     96, "OSError: [Errno 20] Not a directory", "creating 'out/ImageSets/Main'"),
    ("an output list that is a hard link to an input's list",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}), side({}),
            output={os.path.join(MAIN, "x"): ""},
            links=[(os.path.join("out", MAIN, "train.txt"), os.path.join("a", MAIN, "train.txt"),
                    "hard")]),
     100, "ValueError: output file 'out/ImageSets/Main/train.txt' is input file "
          "'a/ImageSets/Main/train.txt'", "writing 'out/ImageSets/Main/train.txt'"),
    ("the output's list directory is an input's",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}), side({}),
            output={"ImageSets/x": ""},
            links=[(os.path.join("out", MAIN), os.path.join("..", "..", "a", MAIN), "soft")]),
     94, "ValueError: output directory 'out/ImageSets/Main' is input directory "
         "'a/ImageSets/Main'", "comparing 'out/ImageSets/Main' with the input directories"),
    ("the output's list directory inside an input's annotations",
     layout(side({"1.xml": doc()}, {"train.txt": "1\n"}), side({}),
            output={"ImageSets/x": ""},
            links=[(os.path.join("out", MAIN), os.path.join("..", "..", "b", "Annotations", "sub"),
                    "soft")]),
     94, "ValueError: output directory 'out/ImageSets/Main' is inside input directory "
         "'b/Annotations'", "comparing 'out/ImageSets/Main' with the input directories"),
    ("a copied annotation that does not parse, with per-class lists",
     layout(side({"1.xml": "<annotation>"}, {"dog_train.txt": "1 1\n"}), side({})),
     90, "xml.etree.ElementTree.ParseError: no element found", "parsing 'out/Annotations/1.xml'"),
    ("an annotation and then its image written through two links to one file",
     layout(side({}), side({"1.xml": doc("dog")}, {"dog_train.txt": "1 1\n"}),
            output={os.path.join("Annotations", "x"): "", os.path.join("JPEGImages", "x"): ""},
            links=[(os.path.join("out", "Annotations", "1.xml"), "../../elsewhere", "soft"),
                   (os.path.join("out", "JPEGImages", "1.jpg"), "../../elsewhere", "soft")]),
     90, "xml.etree.ElementTree.ParseError", "parsing 'out/Annotations/1.xml'"),
    ("a split list and a per-class list of one file name",
     layout(side({"i1.xml": doc("cat")}, {"cat_x.txt": "i1\n"}),
            side({"i3.xml": doc("dog")}, {"x.txt": "i3\n", "dog_x.txt": "i3 1\n"})),
     97, "ValueError: split list 'cat_x.txt' would be both the list of split 'cat_x' and the "
         "list of class 'cat' of split 'x'", "making the split lists"),
]


class SplitsTest(harness.DryRunCase):

    def lists(self, place):
        main = self.path(place, "out", MAIN)
        if not os.path.isdir(main):
            return {}  # a failed run may have made the directory, never a list
        found = {}
        for name in os.listdir(main):
            if os.path.isfile(os.path.join(main, name)):
                found[name] = harness.as_text(harness.read(os.path.join(main, name)))
        return found

    def check_inputs_unchanged(self, make):
        """Against the layout made afresh."""
        os.mkdir(self.path("fresh"))
        make(self.path("fresh"))
        for name in ("a", "b"):
            self.assertEqual(harness.snapshot(self.path("real", name)),
                             harness.snapshot(self.path("fresh", name)), "input " + name)

    def test_a_list_never_lands_where_one_written_before_it_did(self):
        """Through links that point nowhere yet: only where the opens land
        tells the two lists apart, in the dry run, which writes neither."""
        make = layout(side({"1.xml": doc("cat", "dog")}, {"cat_train.txt": "1 1\n"}), side({}),
                      output={os.path.join(MAIN, "README"): ""},
                      links=[(os.path.join("out", MAIN, "cat_train.txt"), "../new.txt", "soft"),
                             (os.path.join("out", MAIN, "dog_train.txt"), "./../new.txt", "soft")])
        dry, real = self.dry_and_real(make, options=["--splits"])
        self.assert_promise_kept(dry, real)
        self.assertEqual(real.stop_line()[1:], (100, "writing 'out/ImageSets/Main/dog_train.txt'"))
        self.assertEqual(real.exception_line(),
                         "ValueError: output file 'out/ImageSets/Main/dog_train.txt' was written "
                         "earlier in this run as 'out/ImageSets/Main/cat_train.txt'")

    def test_without_the_option_no_lists(self):
        make = COMPLETE[1][1]
        dry, real = self.dry_and_real(make)
        self.assert_promise_kept(dry, real)
        self.assertFalse(os.path.lexists(self.path("real", "out", "ImageSets")))
        self.assertNotIn("split leaks", dry.stderr)


def complete_test(label, make, expected, notes):
    def test(self):
        dry, real = self.dry_and_real(make, options=["--splits"])
        self.assert_promise_kept(dry, real)
        self.assertEqual(self.lists("real"), expected(real) if callable(expected) else expected)
        for written in self.lists("real").values():
            self.assertFalse("\n\n" in written or written.startswith("\n") or "\r" in written)
        shown = [l for l in dry.stderr.splitlines() if l.startswith("corvane: note: ")]
        self.assertEqual(len(shown), len(notes), dry.stderr)
        for line, note in zip(shown, notes):
            self.assertIn(note, line)
        self.check_inputs_unchanged(make)
    return test


def foresight_test(label, make, expected, notes):
    """The lists the dry run's report foresees are the lists the run's
    report says it wrote."""
    def test(self):
        written = {}
        for place in ("dry", "real"):
            os.mkdir(self.path(place))
            make(self.path(place))
            report = self.path(place + ".jsonl")
            harness.Running((["-n"] if place == "dry" else []) +
                            ["--splits", "--report", report, "a", "b", "out"],
                            cwd=self.path(place), timeout=self.timeout).finish(self)
            with open(report, "rb") as lines:
                records = [json.loads(line) for line in lines.read().decode("utf-8").splitlines()]
            written[place] = [r["path"] for r in records if r["record"] == "list"]
        self.assertEqual(written["dry"], written["real"])
        self.assertTrue(written["real"])
    return test


def failing_test(label, make, line, exception, doing):
    def test(self):
        dry, real = self.dry_and_real(make, options=["--splits"])
        self.assert_promise_kept(dry, real)
        self.assertEqual(real.returncode, 1)
        self.assertEqual(real.stop_line()[1:], (line, doing or real.stop_line()[2]))
        self.assertTrue(real.exception_line().startswith(harness.worded(exception)),
                        real.exception_line())
        self.check_inputs_unchanged(make)
        self.assertEqual(self.lists("real"), self.lists("fresh"), "lists were written")
    return test


# Imported by the run's interpreter (its directory on PYTHONPATH): when the
# run joins its output's ImageSets/Main (statement line 73, after the last
# name), it waits until every annotation written has settled, makes the
# change CORVANE_TEST_CHANGE names to every file of out/Annotations, and
# waits again; at the exit it writes what statement lines 88 to 92 left bound in the
# module's namespace.
GATHERED_HOOK = r'''
import atexit, os, sys, time
_join = os.path.join
def join(*parts):
    if parts[1:] == ("ImageSets", "Main") and parts[0] == "out":
        time.sleep(0.05)
        change = os.environ.get("CORVANE_TEST_CHANGE")
        for name in os.listdir(_join("out", "Annotations")) if change else ():
            written = _join("out", "Annotations", name)
            if change == "rewritten":
                with open(written, "r+b") as f:
                    text = f.read()
                    f.seek(0)
                    f.write(text.replace(b"dog", b"cat"))
            elif change == "renamed over":
                with open(written + ".new", "wb") as f:
                    f.write(b"<annotation><object><name>bird</name></object></annotation>")
                os.rename(written + ".new", written)
        time.sleep(0.05)
    return _join(*parts)
os.path.join = join
def dump():
    import gc
    m = [d for d in gc.get_objects() if isinstance(d, dict) and "to_names" in d][0]
    with open(os.environ["CORVANE_TEST_DUMP"], "w") as f:
        f.write(repr((m["name"], m["xml_to_file"], m["classes"],
                      [o.findtext("name") for o in m["objs_to"]], m["tree_to"].getroot().tag)))
atexit.register(dump)
'''

# label, layout, the change, the lists the run leaves
GATHERED = [
    ("merged and copied documents of both passes, as written",
     layout(side({"1.xml": doc("dog", ("cat", 1)), "2.xml": doc(("cow", " 1 ")), "3.xml": doc()},
                 {"train.txt": "1\n2\n", "dog_train.txt": "1 1\n"}),
            side({"1.xml": doc("bird"), "4.xml": doc("dog", ("dog", 1))})),
     None, {"train.txt": "1\n2\n", "bird_train.txt": "1 1\n2 -1\n", "cat_train.txt": "1 0\n2 -1\n",
            "cow_train.txt": "1 -1\n2 0\n", "dog_train.txt": "1 1\n2 -1\n"}),
    ("a carriage return in a merged document's class name, written raw",
     layout(side({"1.xml": doc("ca&#13;t"), "2.xml": doc("dog"), "3.xml": doc("ca&#13;t")},
                 {"cat_val.txt": "1 1\n2 1\n3 1\n"}),
            side({"1.xml": doc("cat"), "3.xml": doc()})),
     None, {"val.txt": "1\n2\n3\n", "ca\nt_val.txt": "1 1\n2 -1\n3 1\n",
            "cat_val.txt": "1 1\n2 -1\n3 -1\n", "dog_val.txt": "1 -1\n2 1\n3 -1\n"}),
    ("copied annotations with an entity",
     layout(side({"1.xml": '<!DOCTYPE annotation [<!ENTITY c "cat">]>' + doc("&c;"),
                  "2.xml": doc("dog"), "3.xml": '<!DOCTYPE annotation [<!ENTITY c "cat">]>' + doc("&c;")},
                 {"cat_val.txt": "1 1\n2 1\n3 1\n"}), side({})),
     None, {"val.txt": "1\n2\n3\n", "cat_val.txt": "1 1\n2 -1\n3 1\n",
            "dog_val.txt": "1 -1\n2 1\n3 -1\n"}),
    ("the output's annotations rewritten in place after their writes, the same size",
     layout(side({"1.xml": doc("dog"), "2.xml": doc("dog", "cow")}, {"dog_val.txt": "1 1\n2 1\n"}),
            side({"3.xml": doc("dog")})),
     "rewritten", {"val.txt": "1\n2\n", "cat_val.txt": "1 1\n2 1\n", "cow_val.txt": "1 -1\n2 1\n"}),
    ("the output's annotations renamed over after their writes",
     layout(side({"1.xml": doc("dog"), "2.xml": doc("dog")}, {"dog_val.txt": "1 1\n2 1\n"}),
            side({"3.xml": doc("dog")})),
     "renamed over", {"val.txt": "1\n2\n", "bird_val.txt": "1 1\n2 1\n"}),
]


def gathered_test(label, make, change, expected):
    """The run alone, its written annotations settled before the lists are
    made, so that it may take their classes from what it wrote: the lists
    are those of the documents on disk, and the module ends bound as the
    parse of the last name leaves it."""
    def test(self):
        os.mkdir(self.path("real"))
        make(self.path("real"))
        os.mkdir(self.path("hook"))
        with open(self.path("hook", "sitecustomize.py"), "w") as f:
            f.write(GATHERED_HOOK)
        dump = self.path("dump")
        settings = {"PYTHONPATH": self.path("hook"), "CORVANE_TEST_DUMP": dump,
                    "CORVANE_TEST_CHANGE": change or ""}
        real = harness.Running(["--splits", "a", "b", "out"], cwd=self.path("real"),
                               timeout=self.timeout, environment=settings).finish(self)
        self.assertEqual(real.returncode, 0, real.stderr)
        self.assertEqual(self.lists("real"), expected)
        last = run_order(real)[-1]
        written = os.path.join("out", "Annotations", last + ".xml")
        tree = ET.parse(self.path("real", written))
        objects = tree.findall("object")
        with open(dump) as f:
            bound = f.read()
        self.assertEqual(bound, repr((last, written,
                                      [(o.findtext("name", ""), o.findtext("difficult", ""))
                                       for o in objects],
                                      [o.findtext("name") for o in objects],
                                      tree.getroot().tag)))
    return test


for case in GATHERED:
    test = gathered_test(*case)
    test.__name__ = "test_gathered_" + re.sub(r"\W+", "_", case[0])
    setattr(SplitsTest, test.__name__, test)
for case in COMPLETE:
    test = complete_test(*case)
    test.__name__ = "test_" + re.sub(r"\W+", "_", case[0])
    setattr(SplitsTest, test.__name__, test)
    test = foresight_test(*case)
    test.__name__ = "test_foreseen_" + re.sub(r"\W+", "_", case[0])
    setattr(SplitsTest, test.__name__, test)
for case in FAILING:
    test = failing_test(*case)
    test.__name__ = "test_fails_" + re.sub(r"\W+", "_", case[0])
    setattr(SplitsTest, test.__name__, test)

if __name__ == "__main__":
    harness.main()
