# --report FILE: JSON Lines of the run and of the dry run, checked against
# what the same run prints: every handled name against stdout, the stop
# against the failure report, the dry run's problems, notes and summary
# against its stderr; names that are not UTF-8 read back byte for byte; the
# refusals of a report file that would land in an input or among the
# outputs.  The real pairs are checked the same way when they are here.
#
# Usage: python test_report.py CORVANE_COMMAND [unittest arguments], with the
# interpreter the command embeds, 2.7 or 3.
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import harness
from harness import annotation, image, make_dataset, place, read, snapshot, write_file

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REAL_PAIRS = os.environ.get("CORVANE_VOC_REAL") or os.path.join(SOURCE_DIR, "..", "shared",
                                                                  "voc-real")
LINE = re.compile(r"^(.*) (merged|copied)$")
PROBLEM = re.compile(r"^corvane: line (\d+)(?:: entry (.*?))?: (.*)$")
DRY_SUMMARY = re.compile(r"^corvane: dry run: (\d+) names?, (\d+) merged, (\d+) copied; "
                         r"(\d+) problems?; notes: (.*); the run would (?:stop at (.*)|complete)$")


def boxed(*names):
    """An annotation whose objects each have a name and the box (1, 2, 3, 4)."""
    box = "<bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox>"
    return "<annotation>%s</annotation>" % "".join(
        "<object><name>%s</name>%s</object>" % (n, box) for n in names)


# The summary's kinds of note for a count of one.
ONE = {"images differ": "image differs", "repeated objects": "repeated object",
       "boxes outside the image": "box outside the image",
       "class names alike": "group of class names alike", "sizes differ": "size differs",
       "images without a readable size": "image without a readable size",
       "split leaks": "split leak", "ids left out": "id left out",
       "lists of ids with an extension": "list of ids with an extension", "lists not written": "list not written"}


def counted(count, kind):
    """A count of a kind of note as the summary line says it."""
    return "%d %s" % (count, ONE[kind] if count == 1 else kind)


def records(path):
    with open(path, "rb") as f:
        text = f.read()
    assert text.endswith(b"\n") or not text, "the report ends within a line"
    return [json.loads(line.decode("utf-8")) for line in text.splitlines()]


def as_output(text):
    """A string of the report as the command's output reads: the bytes it
    stands for (UTF-8, with U+DC80..U+DCFF for the bytes that are not),
    which on 3 are read back as that very text."""
    if harness.PY3:
        return text
    out = []
    for c in text:
        if 0xdc80 <= ord(c) <= 0xdcff:
            out.append(chr(ord(c) - 0xdc00))
        else:
            out.append(c.encode("utf-8"))
    return "".join(out)


def file_name(name):
    """Byte-valued text as the name os gives those bytes."""
    return harness.as_text(harness.as_bytes(name))


def output_bytes(text):
    """The command's output, read as text, as the bytes it was."""
    return text.encode("utf-8", "surrogateescape") if harness.PY3 else text


class ReportCase(harness.CommandCase):

    def run_with_report(self, *options, **kwargs):
        report = self.path(kwargs.get("report", "r.jsonl"))
        result = harness.Running(["--report", report] + list(options) + ["a", "b", "out"],
                                 cwd=self.dir, timeout=kwargs.get("timeout", 60)).finish(self)
        return result, records(report) if os.path.exists(report) else None

    def assert_names_match_stdout(self, result, found):
        """The name records are the stdout lines, in order, with the files
        each wrote, and they hold the bytes of what they came from."""
        names = [r for r in found if r["record"] == "name"]
        lines = [LINE.match(l).groups() for l in result.lines]
        self.assertEqual([(as_output(r["name"]), r["action"]) for r in names], lines)
        listed = found[0]
        self.assertEqual(listed["record"], "listed")
        for r in names:
            self.assertEqual(r["inputs"], [1, 2] if r["action"] == "merged" else r["inputs"])
            for f in r["files"]:
                path = as_output(f["path"])
                self.assertTrue(os.path.isfile(os.path.join(self.dir, path)), path)
                if len(f["from"]) == 1:
                    self.assertTrue(read(os.path.join(self.dir, path)) ==
                                    read(os.path.join(self.dir, as_output(f["from"][0]))), path)
        return names

    def assert_dry_run_matches_stderr(self, result, found):
        """Every problem line of stderr is a problem record, in order; the
        summary record holds the numbers of the summary line."""
        problem_records = [r for r in found if r["record"] == "problem"]
        self.assertEqual([l for l in result.stderr.splitlines() if PROBLEM.match(l)],
                         ["corvane: line %d%s%s: %s" % (
                             r["line"],
                             "" if r["entry"] is None else ": entry " + repr(as_output(r["entry"])),
                             "" if r["doing"] is None else ": " + as_output(r["doing"]),
                             as_output(r["exception"])) for r in problem_records])
        summary_line = DRY_SUMMARY.match(result.stderr.splitlines()[-1])
        self.assertTrue(summary_line, result.stderr[-500:])
        summary = found[-1]
        self.assertEqual(summary["record"], "summary")
        self.assertEqual([summary[k] for k in ("names", "merged", "copied", "problems")],
                         [int(summary_line.group(i)) for i in (1, 2, 3, 4)])
        notes = [r for r in found if r["record"] == "note"]
        self.assertEqual(len(notes), sum(summary["notes"].values()))
        for kind, count in summary["notes"].items():
            self.assertIn(counted(count, kind), summary_line.group(5))
        classes = [r for r in found if r["record"] == "classes"]
        self.assertEqual([r["input"] for r in classes], [1, 2])
        return problem_records, notes, classes, summary

    def assert_names_match_stdout_of_dry_run(self, result, found):
        names = [(as_output(r["name"]), r["action"]) for r in found if r["record"] == "name"]
        self.assertEqual(names, [LINE.match(l).groups() for l in result.lines])


class ReportTest(ReportCase):

    def setUp(self):
        ReportCase.setUp(self)
        doc = boxed("car", "dog")
        cafe = file_name("caf\xe9 \"q\"")
        self.datasets(({"x.xml": doc, "y.xml": boxed("cat"), cafe + ".xml": doc},
                       {"x": image("x1"), "y": image("y"), cafe: image("c")}),
                      ({"x.xml": boxed("car"), "z.xml": doc},
                       {"x": image("x2"), "z": image("z")}))

    def test_a_run_that_completes(self):
        result, found = self.run_with_report()
        self.assert_success(result, result.lines)
        self.assertEqual(found[0], {"record": "listed", "first": 3, "second": 2, "names": 4})
        names = self.assert_names_match_stdout(result, found)
        by_name = dict((as_output(r["name"]), r) for r in names)
        self.assertEqual(by_name["x.xml"]["files"], [
            {"path": "out/JPEGImages/x.jpg", "from": ["a/JPEGImages/x.jpg"]},
            {"path": "out/Annotations/x.xml", "from": ["a/Annotations/x.xml", "b/Annotations/x.xml"]}])
        self.assertEqual((by_name["z.xml"]["inputs"], [f["path"] for f in by_name["z.xml"]["files"]]),
                         ([2], ["out/Annotations/z.xml", "out/JPEGImages/z.jpg"]))
        totals = found[-1]
        self.assertEqual((totals["record"], totals["names"], totals["merged"], totals["copied"]),
                         ("totals", 4, 1, 3))
        self.assertEqual(len(found), 6)

    def test_names_that_are_not_utf8_read_back_byte_for_byte(self):
        odd = ["\xed\xa0\x80.xml",          # a surrogate, encoded
               "\xf4\x90\x80\x80.xml",      # past U+10FFFF
               "\xc0\xae.xml",              # overlong
               "\xe2\x82.xml",              # cut short
               "\xf0\x9f\x93\xb7 \xc3\xa9.xml",  # well-formed
               "tab\tbell\x07\\.xml"]
        for name in odd:
            write_file(self.path("b", "Annotations", file_name(name)), boxed("car"))
            write_file(self.path("b", "JPEGImages", file_name(name[:-4] + ".jpg")), image(name))
        self.inputs["b"] = snapshot(self.path("b"))
        result, _ = self.run_with_report()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("r.jsonl"), "rb") as f:
            text = f.read()
        self.assertIn(harness.as_bytes(r'"caf\udce9 \"q\".xml"'), text)
        text.decode("utf-8")  # the report itself is UTF-8 throughout
        # As Python 3 reads file names: surrogateescape.
        decoded = subprocess.check_output(
            ["python3", "-c", "import json, sys\n"
             "for line in open(sys.argv[1], encoding='utf-8'):\n"
             "    r = json.loads(line)\n"
             "    if r['record'] == 'name':\n"
             "        sys.stdout.buffer.write(r['name'].encode('utf-8', 'surrogateescape') + b'\\0')\n",
             self.path("r.jsonl")])
        decoded = decoded.split(b"\0")[:-1]
        self.assertEqual(sorted(decoded),
                         sorted(output_bytes(LINE.match(l).group(1)) for l in result.lines))
        for name in odd + ["caf\xe9 \"q\".xml"]:
            self.assertIn(harness.as_bytes(name), decoded)

    def test_a_run_that_stops(self):
        os.remove(self.path("b", "JPEGImages", "z.jpg"))
        self.inputs["b"] = snapshot(self.path("b"))
        result, found = self.run_with_report()
        self.assert_report(result, 68, harness.error_class(errno.ENOENT, from_open=True),
                           entry="z.xml")
        names = self.assert_names_match_stdout(result, found)
        stop = found[-1]
        self.assertEqual(stop["record"], "stop")
        self.assertEqual((stop["line"], stop["entry"], stop["exception"]),
                         (68, "z.xml", result.exception_line()))
        self.assertEqual(stop["stop_line"], result.stderr.splitlines()[-1])
        self.assertEqual(stop["doing"], "copying 'b/JPEGImages/z.jpg' to 'out/JPEGImages/z.jpg'")
        self.assertEqual(stop["names"], len(names))

    def test_a_run_short_of_roots_stops_before_the_listings(self):
        report = self.path("r.jsonl")
        result = harness.Running(["--report", report, "a", "b"], cwd=self.dir, timeout=30).finish(self)
        self.assertEqual(result.returncode, 1)
        found = records(report)
        self.assertEqual(len(found), 1)
        self.assertEqual((found[0]["record"], found[0]["line"], found[0]["entry"],
                          found[0]["exception"]),
                         ("stop", 9, None, "IndexError: list index out of range"))

    def test_the_dry_run_tells_everything(self):
        os.remove(self.path("a", "JPEGImages", "y.jpg"))
        self.inputs["a"] = snapshot(self.path("a"))
        result, found = self.run_with_report("-n")
        self.assertEqual(result.returncode, 1)
        self.assertFalse(os.path.exists(self.path("out")))
        self.assert_inputs_unchanged()
        problems, notes, classes, summary = self.assert_dry_run_matches_stderr(result, found)
        self.assertEqual([(p["line"], p["entry"]) for p in problems], [(34, "y.xml")])
        self.assertEqual(problems[0]["doing"], "copying 'a/JPEGImages/y.jpg' to 'out/JPEGImages/y.jpg'")
        self.assertEqual(sorted((n["kind"], n["entry"]) for n in notes),
                         [("images differ", "x.xml"),
                          ("images without a readable size", "x.xml"),  # no JPEG
                          ("repeated objects", "x.xml")])
        self.assertEqual([n["files"] for n in notes if n["kind"].startswith("images without")],
                         [["a/JPEGImages/x.jpg"]])
        self.assertEqual(summary["notes"]["images without a readable size"], 1)
        self.assertEqual([(c["input"], c["root"], c["documents"], c["unread"],
                           [(k["name"], k["count"]) for k in c["classes"]]) for c in classes],
                         [(1, "a", 3, 0, [("car", 2), ("cat", 1), ("dog", 2)]),
                          (2, "b", 2, 0, [("car", 2), ("dog", 1)])])
        self.assertEqual(summary["stop"], {"line": 34, "entry": "y.xml"})
        self.assert_names_match_stdout_of_dry_run(result, found)

    def test_every_note_is_in_the_report(self):
        doc = annotation("car")
        many = dict(("n%03d.xml" % i, doc) for i in range(250))
        for root in ("a", "b"):
            for name, content in many.items():
                write_file(self.path(root, "Annotations", name), content)
                write_file(self.path(root, "JPEGImages", name[:-4] + ".jpg"), image(root + name))
        self.inputs = {"a": snapshot(self.path("a")), "b": snapshot(self.path("b"))}
        result, found = self.run_with_report("-n")
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        self.assertIn("more notes not shown", result.stderr)
        _, notes, _, summary = self.assert_dry_run_matches_stderr(result, found)
        self.assertEqual(summary["notes"]["images differ"], 251)
        self.assertEqual(len([n for n in notes if n["kind"] == "images differ"]), 251)

    def test_split_lists_in_the_report(self):
        """Each list the run writes is a list record; the dry run's leaks and
        ids left out are notes with their ids; a list that cannot be written
        is named by the stop."""
        place(self.path("a", "ImageSets", "Main", "train.txt"), "x\ny\n")
        place(self.path("b", "ImageSets", "Main", "val.txt"), "x\nghost\n")
        self.inputs = {"a": snapshot(self.path("a")), "b": snapshot(self.path("b"))}
        result, found = self.run_with_report("-n", "--splits")
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        _, notes, _, summary = self.assert_dry_run_matches_stderr(result, found)
        self.assertEqual(sorted((n["kind"], n["id"]) for n in notes if "id" in n),
                         [("ids left out", "ghost"), ("split leaks", "x")])
        self.assertEqual((summary["notes"]["split leaks"], summary["notes"]["ids left out"]), (1, 1))

        result, found = self.run_with_report("--splits")
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        lists = [r["path"] for r in found if r["record"] == "list"]
        self.assertEqual(lists, ["out/ImageSets/Main/train.txt", "out/ImageSets/Main/val.txt"])
        for path in lists:
            self.assertTrue(os.path.isfile(self.path(path)), path)
        self.assertEqual(found[-1]["record"], "totals")

        os.remove(self.path("out", "ImageSets", "Main", "val.txt"))
        os.mkdir(self.path("out", "ImageSets", "Main", "val.txt"))
        result, found = self.run_with_report("--splits")
        self.assertEqual(result.returncode, 1)
        stop = found[-1]
        self.assertEqual((stop["record"], stop["line"], stop["doing"]),
                         ("stop", 100, "writing 'out/ImageSets/Main/val.txt'"))
        self.assertEqual(stop["stop_line"], result.stderr.splitlines()[-1])

    def test_an_interrupted_run_tells_how_far_it_got(self):
        for i in range(3000):
            name = "m%05d" % i
            write_file(self.path("a", "Annotations", name + ".xml"), annotation("car"))
            write_file(self.path("a", "JPEGImages", name + ".jpg"), image(name))
        self.inputs = {"a": snapshot(self.path("a")), "b": snapshot(self.path("b"))}
        report = self.path("r.jsonl")
        running = harness.Running(["--report", report, "a", "b", "out"], cwd=self.dir, timeout=60)
        harness.wait_until(lambda: os.path.exists(report) and b'"name"' in read(report), 30,
                           "a name in the report")
        os.killpg(running.process.pid, signal.SIGINT)
        result = running.finish(self)
        if result.returncode == 0:
            self.skipTest("the run ended before the interrupt")
        self.assertEqual(result.returncode, -signal.SIGINT)
        found = records(report)
        stop = found[-1]
        self.assertEqual((stop["record"], stop["exception"]), ("stop", "KeyboardInterrupt"))
        self.assertEqual(stop["names"], len([r for r in found if r["record"] == "name"]))


class RefusalTest(ReportCase):
    """Every file the command writes besides the passes' own, the report
    and each split list, is refused alike by the run and the dry run:
    nowhere in an input, never one of the run's outputs, never stdout or
    stderr; and the inputs come out byte for byte as they went in."""

    def setUp(self):
        ReportCase.setUp(self)
        self.datasets(({"x.xml": annotation("car")}, {"x": image("x")}), ({}, {}))
        os.makedirs(self.path("out", "Annotations"))

    def make_case(self, root, links=()):
        """The layout of one case under root: inputs a and b with lists, a
        file beside a's directories, an earlier output; then `links`
        (path, target, 'soft', 'hard' or 'directory')."""
        make_dataset(os.path.join(root, "a"), {"x.xml": annotation("car")}, {"x": image("x")})
        make_dataset(os.path.join(root, "b"), {"y.xml": annotation("dog")}, {"y": image("y")})
        for name in ("a", "b"):
            place(os.path.join(root, name, "ImageSets", "Main", "train.txt"), "x\ny\n")
        write_file(os.path.join(root, "a", "README"), "about a")
        place(os.path.join(root, "out", "Annotations", "x.xml"), "<annotation/>")
        os.makedirs(os.path.join(root, "out", "ImageSets", "Main"))
        for path, target, kind in links:
            if kind == "soft":
                os.symlink(target, os.path.join(root, path))
            elif kind == "hard":
                os.link(os.path.join(root, target), os.path.join(root, path))
            else:
                os.makedirs(os.path.join(root, path))

    def refused(self, args, links=(), stdout_to=None):
        """The run and the dry run of `args` in fresh copies of the case:
        (returncode, stderr) of each, the inputs checked unchanged."""
        results = []
        for dry in (False, True):
            root = self.path("dry" if dry else "run")
            shutil.rmtree(root, True)
            self.make_case(root, links)
            inputs = [snapshot(os.path.join(root, name)) for name in ("a", "b")]
            stdout = open(os.path.join(root, stdout_to), "wb") if stdout_to else subprocess.PIPE
            try:
                result = harness.Running((["-n"] if dry else []) + args, cwd=root, timeout=30,
                                         stdout=stdout).finish(self)
            finally:
                if stdout_to:
                    stdout.close()
            self.assertEqual([snapshot(os.path.join(root, name)) for name in ("a", "b")], inputs,
                             "the inputs after %s" % " ".join(args))
            results.append((result.returncode, result.stderr))
        return results

    def test_a_report_is_never_an_input_an_output_or_a_standard_stream(self):
        roots = ["a", "b", "out"]
        cases = [
            ("a/Annotations/r.jsonl", [], (), "is inside input directory 'a/Annotations'"),
            ("b/JPEGImages/r.jsonl", [], (), "is inside input directory 'b/JPEGImages'"),
            ("b/ImageSets/Main/train.txt", ["--splits"], (),
             "is inside input directory 'b/ImageSets/Main'"),
            ("b/ImageSets/Main/train.txt", [], (), "is inside input directory 'b/ImageSets/Main'"),
            ("a/r.jsonl", [], (), "is inside input root 'a'"),
            ("a/README", [], (), "is inside input root 'a'"),
            ("b", [], (), "is input root 'b'"),
            ("out/../b/ImageSets/Main/r.jsonl", [], (),
             "is inside input directory 'b/ImageSets/Main'"),
            ("out/Annotations/r.jsonl", [], (), "is inside output directory 'out/Annotations'"),
            ("out/Annotations/x.xml", [], (), "is inside output directory 'out/Annotations'"),
            ("out/JPEGImages", [], (), "is output directory 'out/JPEGImages'"),
            ("out", [], (), "is output root 'out'"),
            ("out/ImageSets/Main/trainval.txt", ["--splits"], (),
             "is inside output directory 'out/ImageSets/Main'"),
            ("/dev/stdout", [], (), "is the standard output"),
            ("/proc/self/fd/1", [], (), "is the standard output"),
            ("/dev/stderr", [], (), "is the standard error"),
            ("to-list.jsonl", [], [("to-list.jsonl", "b/ImageSets/Main/train.txt", "soft")],
             "is inside input directory 'b/ImageSets/Main'"),
            ("to-readme.jsonl", [], [("to-readme.jsonl", "a/README", "soft")],
             "is inside input root 'a'"),
            ("to-output.jsonl", [], [("to-output.jsonl", "out/Annotations/x.xml", "soft")],
             "is inside output directory 'out/Annotations'"),
            ("hard-list.jsonl", [], [("hard-list.jsonl", "b/ImageSets/Main/train.txt", "hard")],
             "is input file 'b/ImageSets/Main/train.txt'"),
            ("hard-readme.jsonl", [], [("hard-readme.jsonl", "a/README", "hard")],
             "is input file 'a/README'"),
            ("hard-output.jsonl", [], [("hard-output.jsonl", "out/Annotations/x.xml", "hard")],
             "is output file 'out/Annotations/x.xml'"),
        ]
        for report, options, links, why in cases:
            for returncode, stderr in self.refused(options + ["--report", report] + roots, links):
                self.assertEqual((returncode, stderr),
                                 (2, "corvane: report file '%s' %s\n" % (report, why)))

    def test_a_split_list_is_never_an_input_an_output_or_a_standard_stream(self):
        lists = "out/ImageSets/Main/"
        train = lists + "train.txt"
        cases = [
            ([], [(train, "../../../b/ImageSets/Main/train.txt", "soft")], None,
             "is input file 'b/ImageSets/Main/train.txt'"),
            ([], [(train, "../../../a/new.txt", "soft")], None, "is inside input root 'a'"),
            ([], [(train, "a/README", "hard")], None, "is input file 'a/README'"),
            (["--report", "r.jsonl"], [(train, "../../../r.jsonl", "soft")], None,
             "is report file 'r.jsonl'"),
            ([], [(train, "../../Annotations/x.xml", "soft")], None,
             "is inside output directory 'out/Annotations'"),
            ([], [], train, "is the standard output"),
        ]
        for options, links, stdout_to, why in cases:
            run, dry = self.refused(["--splits"] + options + ["a", "b", "out"], links, stdout_to)
            refusal = "ValueError: output file '%s' %s" % (train, why)
            self.assertEqual(run[0], 1)
            self.assertIn("\n%s\ncorvane: stopped at line 100: writing '%s'\n" % (refusal, train),
                          run[1])
            self.assertEqual(dry[0], 1)
            self.assertIn("corvane: line 100: writing '%s': %s\n" % (train, refusal), dry[1])

    def test_no_copy_lands_on_stdout_or_stderr(self):
        cases = [
            ([], "out/Annotations/x.xml", 54, "copying 'a/Annotations/x.xml' to "
             "'out/Annotations/x.xml'", "output file 'out/Annotations/x.xml' is the standard output"),
            ([("out/JPEGImages", None, "directory"), ("out/JPEGImages/x.jpg", "/dev/stderr", "soft")],
             None, 34, "copying 'a/JPEGImages/x.jpg' to 'out/JPEGImages/x.jpg'",
             "output file 'out/JPEGImages/x.jpg' is the standard error"),
        ]
        for links, stdout_to, line, doing, refusal in cases:
            run, dry = self.refused(["a", "b", "out"], links, stdout_to)
            self.assertEqual(run[0], 1)
            self.assertIn("ValueError: %s\ncorvane: stopped at entry 'x.xml', line %d: %s\n"
                          % (refusal, line, doing), run[1])
            self.assertEqual(dry[0], 1)
            self.assertIn("corvane: line %d: entry 'x.xml': %s: ValueError: %s\n"
                          % (line, doing, refusal), dry[1])

    def test_the_lists_directory_is_never_made_in_an_input(self):
        run, dry = self.refused(["--splits", "a", "b", "out2"],
                                [("out2", None, "directory"),
                                 ("out2/ImageSets", "../a", "soft")])
        refusal = ("ValueError: output directory 'out2/ImageSets/Main' is inside input root 'a'")
        self.assertEqual(run[0], 1)
        self.assertIn(refusal + "\ncorvane: stopped at line 94", run[1])
        self.assertIn("corvane: line 94: comparing 'out2/ImageSets/Main' with the input "
                      "directories: " + refusal, dry[1])

    def test_a_report_that_cannot_be_opened_runs_nothing(self):
        result = harness.Running(["--report", "missing/r.jsonl", "a", "b", "new-out"],
                                 cwd=self.dir, timeout=30).finish(self)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         "corvane: cannot write report file 'missing/r.jsonl': "
                         "No such file or directory\n")
        self.assertFalse(os.path.exists(self.path("new-out")))

    def test_beside_the_output_directories_is_fine(self):
        result, found = self.run_with_report(report="out/report.jsonl")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(found[-1]["record"], "totals")


class RealPairTest(ReportCase):
    """The report of every real pair against the run's own stdout, and the
    dry run's report against its stderr."""

    def test_every_real_pair(self):
        if not os.path.isdir(REAL_PAIRS):
            self.skipTest(REAL_PAIRS + " is not here")
        pairs = sorted(os.listdir(REAL_PAIRS))
        self.assertTrue(pairs)
        for pair in pairs:
            root = os.path.join(REAL_PAIRS, pair)
            if not os.path.isdir(os.path.join(root, "a")):
                continue
            self.dir = harness.tempfile.mkdtemp(prefix="corvane-report-")
            self.addCleanup(harness.shutil.rmtree, self.dir, True)
            os.symlink(os.path.join(root, "a"), self.path("a"))
            os.symlink(os.path.join(root, "b"), self.path("b"))
            result, found = self.run_with_report(timeout=600)
            names = self.assert_names_match_stdout(result, found)
            if result.returncode == 0:
                self.assertEqual(found[-1]["record"], "totals")
                self.assertEqual(found[-1]["names"], len(names))
            else:
                self.assertEqual(found[-1]["record"], "stop")
                self.assertEqual(found[-1]["exception"], result.exception_line())
            harness.shutil.rmtree(self.path("out"))
            result, found = self.run_with_report("-n", report="dry.jsonl", timeout=600)
            self.assert_dry_run_matches_stderr(result, found)
            self.assert_names_match_stdout_of_dry_run(result, found)


if __name__ == "__main__":
    harness.main()
