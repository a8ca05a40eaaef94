#!/usr/bin/env python2.7
# -*- coding: utf-8 -*-
"""Replacements of what the copy, the parse and the write reach, and the
finds of the split lists, honoured alike by both probes.

Each case replaces one function, method, class, module or table (see
replacing/sitecustomize.py) by one that logs every call and hands it on,
either before the run, from a sitecustomize module that the interpreter
imports at start-up, or in the middle of it, from a sys.stdout object once
the first line is out.  Both probes run on identical copies of one small
dataset (merges and copies of both passes); their call logs must be the
same text (every call, in order, with its arguments) and so must their
results (exit status, stdout, the report, the output tree, the dump).

    replacements.py --probe P --probe-host H [unittest arguments]
"""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
import probes

PROBE = PROBE_HOST = None
REPLACING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "replacing")

NS = 'xmlns:p="http://example.com/p" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
DEEP = "<part>" * 45 + "x" + "</part>" * 45


def annotation(objects, extra="", root_attributes=""):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<!-- made by hand -->\n'
            '<annotation %s%s>\n\t<folder>VOC</folder>\n\t<filename>caf\xc3\xa9.jpg</filename>'
            '<?app note?>%s%s\n</annotation>\n'
            % (NS, root_attributes, extra, "".join(
                '\n\t<object p:id="%d" xsi:type="box"><name>%s</name><bndbox>'
                '<xmin>1</xmin><ymin>1</ymin><xmax>5</xmax><ymax>&#50;</ymax></bndbox>'
                '<![CDATA[<raw>]]></object>'
                % (i, name) for i, name in enumerate(objects))))


# The dataset: three merges (one with a deep chain, one with non-ASCII
# text and attributes), a copy in each pass, images with their own bits,
# and some of the output already there.
FIRST = {
    "m1.xml": annotation(["car", "dog"]),
    "m2.xml": annotation(["t\xc3\xa9st"], extra="<p:note a='&amp;\"'>\xe2\x82\xac</p:note>"),
    "m3.xml": annotation([], extra=DEEP, root_attributes=' verified="yes"'),
    "c1.xml": annotation(["copied"]),
}
SECOND = {
    "m1.xml": annotation(["bus", "car"]),
    "m2.xml": annotation(["a", "b"], extra="<object><name>deep</name>%s</object>" % DEEP),
    "m3.xml": annotation(["c"]),
    "s1.xml": annotation(["second"]),
}
IMAGE_MODES = {"m1": 0o600, "m2": 0o755, "m3": 0o644, "c1": 0o640, "s1": 0o700}

# The run's own path operations, which have equivalents too: the join, and
# the split of an entry name with what it reads from its modules.
PATHS = ["wrap:os.path.join", "wrap:os.path.splitext", "wrap:genericpath._splitext",
         "set:os.path.extsep=_"]
COPY = ["wrap:shutil.copy", "wrap:shutil.copyfile", "wrap:shutil.copymode",
        "wrap:shutil._samefile", "wrap:shutil.copyfileobj", "wrap:os.path.isdir",
        "wrap:os.path.basename", "wrap:os.path.samefile",
        "wrap:os.path.samestat", "wrap:os.stat", "wrap:os.chmod", "wrap:stat.S_ISFIFO",
        "wrap:stat.S_IMODE", "wrap:stat.S_IFMT", "wrap:stat.S_ISDIR"]
# Builtins the private copies' module bodies look up, which their load
# must call nothing of (the load makes the copies the reach checks compare
# against; the interpreter's own modules were loaded before the replacement).
BUILTINS = ["hasattr", "isinstance", "getattr"]
EVERY_OPERATION = ["wrap:__builtin__.open", "inject:shutil", "inject:ET",
                   "wrap:__builtin__.__import__"] + ["wrap:__builtin__." + b for b in BUILTINS]
PARSE = ["wrap:ET.parse", "wrap:ET.ElementTree", "wrap:ET.ElementTree.parse",
         "wrap:ET.ElementTree.__init__", "wrap:ET.XMLParser"] + \
    ["wrap:ET.XMLParser." + m for m in (
        "__init__", "_start_list", "_start", "_end", "_data", "_comment", "_pi",
        "_default", "_fixname", "_fixtext", "feed", "close")] + \
    ["wrap:ET.TreeBuilder"] + \
    ["wrap:ET.TreeBuilder." + m for m in ("__init__", "start", "end", "data", "close",
                                          "_flush")] + \
    ["wrap:ET.Element"] + \
    ["wrap:ET.Element." + m for m in ("__init__", "append", "extend", "items", "iter",
                                      "__len__", "__getitem__", "get", "keys")] + \
    ["module:expat", "wrap:expat.ParserCreate"]
WRITE = ["wrap:ET.ElementTree.write", "wrap:ET._namespaces", "dict:ET._serialize",
         "entry:xml", "wrap:ET._serialize_xml", "wrap:ET._escape_cdata",
         "wrap:ET._escape_attrib", "wrap:ET._encode", "wrap:ET.QName", "wrap:ET.Comment",
         "wrap:ET.ProcessingInstruction"]
# Replacements that log no call of their own: a class standing in for
# another, a changed class attribute, a lower recursion limit.
OTHERS = ["subclass:ET.Element", "subclass:ET.TreeBuilder", "subclass:ET.XMLParser",
          "subclass:ET.ElementTree", "tail:ET.Element", "iter:ET.Element",
          "property:tag", "property:text", "property:tail", "property:attrib",
          "recursion:120", "recursion:50"]
# What the thread runs with: a codec the parse encodes with, builtins that
# put a module in restricted mode, a profile or trace function, an import
# hook (which must be asked of nothing more than on the host path), and
# recursion limits about as deep as each operation's own calls go.
THREAD = ["codec:ascii", "restricted:shutil", "restricted:ET", "profile:call", "trace:call",
          "meta_path:log"] + ["recursion:%d" % limit for limit in range(10, 19)]

# Replaced, but not called on the way the interpreter's own code goes for
# this dataset: ordered attributes take _start_list, not _start; nothing
# else is fetched through the two-argument get; the tree has no QName,
# comment or processing-instruction elements (the builder drops them);
# _encode serves only those.
NOT_CALLED = set(["wrap:ET.XMLParser._start", "wrap:ET.XMLParser._comment",
                  "wrap:ET.XMLParser._pi", "wrap:ET.QName", "wrap:ET.Comment",
                  "wrap:ET.ProcessingInstruction", "wrap:ET.Element.get",
                  "wrap:ET.Element.keys", "wrap:os.path.basename", "wrap:ET._encode"])

# On 3 the copy and the write have equivalents: what their code reaches
# there, what every operation reaches, and the thread's state, audit hooks
# included.
COPY_3 = ["wrap:shutil.copy", "wrap:shutil.copyfile", "wrap:shutil.copymode",
          "wrap:shutil._samefile", "wrap:shutil._stat", "wrap:shutil._fastcopy_sendfile",
          "wrap:shutil.copyfileobj", "wrap:os.path.isdir", "wrap:os.path.basename",
          "wrap:os.path.samefile", "wrap:os.path.samestat", "wrap:os.stat", "wrap:os.fstat",
          "wrap:os.sendfile", "wrap:os.chmod", "wrap:stat.S_ISFIFO", "wrap:stat.S_IMODE",
          "wrap:stat.S_ISDIR", "wrap:sys.audit", "set:shutil._USE_CP_SENDFILE="]
# On 3 those bodies also call library functions the run itself never does
# (shutil's namedtuple, contextlib's wraps, at the copies' load).
LOADED_3 = ["wrap:collections.namedtuple", "wrap:functools.wraps"]
EVERY_OPERATION_3 = ["wrap:builtins.open", "inject:shutil", "wrap:builtins.__import__"] + \
    ["wrap:builtins." + b for b in BUILTINS] + LOADED_3
# The write on 3: its functions, its context manager (the helper, the
# class, its base and metaclass), the file's codec, open in its namespace,
# a registered prefix, and trees of other elements than the accelerator's.
WRITE_3 = ["wrap:ET.ElementTree.write", "wrap:ET._namespaces", "dict:ET._serialize",
           "entry:xml", "wrap:ET._serialize_xml", "wrap:ET._escape_cdata",
           "wrap:ET._escape_attrib", "wrap:ET.QName", "wrap:ET._get_writer",
           "wrap:contextlib._GeneratorContextManager.__enter__",
           "wrap:contextlib._GeneratorContextManager.__exit__",
           "wrap:contextlib._GeneratorContextManagerBase.__init__", "call:abc.ABCMeta",
           "wrap:codecs.IncrementalEncoder.__init__", "inject:ET",
           "subclass:ET.ElementTree", "factory:subclass", "factory:python",
           "namespace:p=http://example.com/p"]
# The parse on 3: ET.parse and what its code reaches (ElementTree, its
# parse, open, hasattr, the accelerator's XMLParser, which builds in C), a
# parser that builds other elements, pyexpat's module, and the classes and
# factories the C builder never looks up.
PARSE_3 = ["wrap:ET.parse", "wrap:ET.ElementTree", "wrap:ET.ElementTree.parse",
           "wrap:ET.ElementTree.__init__", "wrap:ET.XMLParser", "subclass:ET.XMLParser",
           "wrap:ET.TreeBuilder", "wrap:ET.Element",
           "subclass:ET.Element", "subclass:ET.TreeBuilder", "wrap:ET.Comment",
           "wrap:ET.ProcessingInstruction", "module:expat", "wrap:expat.ParserCreate",
           "set:ET.XMLParser=", "factory:subclass", "factory:python"]
# 3 starts deeper: its limits about as deep as the copy's calls go from there.
THREAD_3 = ["codec:us_ascii", "restricted:shutil", "restricted:ET", "profile:call",
            "trace:call", "meta_path:log", "audit:log"] + \
    ["recursion:%d" % limit for limit in range(22, 42, 2)]
# Not called on 3's way either: its copy reaches no copyfileobj while the
# kernel's copy works, samefile calls its own module's samestat, and the
# accelerator's parser makes its elements itself, reaching none of ET's
# classes or factories nor pyexpat's module.
NOT_CALLED_3 = set(["wrap:shutil.copyfileobj", "wrap:os.path.basename",
                    "wrap:os.path.samestat", "wrap:ET.QName", "wrap:ET.TreeBuilder",
                    "wrap:ET.Element", "wrap:ET.Comment", "wrap:ET.ProcessingInstruction",
                    "module:expat", "wrap:expat.ParserCreate"] + LOADED_3)
# And once the run is under way, 3 imports nothing more.
NOT_CALLED_DURING = set(["wrap:builtins.__import__"])

# With --splits and per-class lists the run may take the classes of the
# annotations it wrote from their bytes in place of lines 90 to 92, once
# they have settled: only while the finds there, tree.findall("object") and
# each object's findtext("name", "") and findtext("difficult", ""), are the
# interpreter's own, all they reach included.  On 2.7 that is pure Python
# down to ElementPath's cached selectors; on 3 the accelerator's Element
# finds a plain tag in C, reaching no ElementPath.
SPLITS = ["settle:lists", "wrap:ET.ElementTree.findall", "wrap:ET.Element.findall",
          "wrap:ET.Element.findtext", "wrap:ElementPath.findall", "wrap:ElementPath.findtext",
          "wrap:ElementPath.iterfind", "wrap:ElementPath._SelectorContext",
          "selector:name", "selector:difficult"]
SPLITS_3 = ["settle:lists", "wrap:ET.ElementTree.findall", "wrap:ElementPath.findall",
            "wrap:ElementPath.findtext"]
NOT_CALLED_3.update(["wrap:ElementPath.findall", "wrap:ElementPath.findtext"])

if sys.version_info[0] >= 3:
    SPLITS_ITEMS = SPLITS_3
    ITEMS = PATHS + COPY_3 + EVERY_OPERATION_3 + PARSE_3 + WRITE_3 + THREAD_3
    NOT_CALLED = NOT_CALLED_3
else:
    SPLITS_ITEMS = SPLITS
    ITEMS = PATHS + COPY + EVERY_OPERATION + PARSE + WRITE + OTHERS + THREAD
CASES = [(item, when) for item in ITEMS for when in ("before", "during")]
# --drop-repeats reads the objects' children: on 2.7 an element's list
# stands in for the steps of its iteration, unless a replacement of what
# that reaches, or the thread, says otherwise.
DROP_REPEATS_ITEMS = [] if sys.version_info[0] >= 3 else \
    [i for i in PARSE + OTHERS + THREAD if "Element" in i or ":" in i and
     i.split(":")[0] in ("property", "profile", "trace", "recursion", "restricted")]


def make_dataset(root):
    # An earlier run's output, to be replaced: a copy then finds its
    # destination (a directory test, a same-file test that gets as far as
    # comparing the two files).
    for sub in ("Annotations", "JPEGImages"):
        os.makedirs(os.path.join(root, "out", sub))
    probes.write(os.path.join(root, "out", "JPEGImages", "m1.jpg"), "earlier\n", 0o444)
    probes.write(os.path.join(root, "out", "JPEGImages", "s1.jpg"), "earlier\n", 0o666)
    probes.write(os.path.join(root, "out", "Annotations", "c1.xml"), "earlier\n", 0o600)
    probes.write(os.path.join(root, "out", "Annotations", "m2.xml"), "earlier\n", 0o604)
    for side, annotations in (("a", FIRST), ("b", SECOND)):
        for sub in ("Annotations", "JPEGImages"):
            os.makedirs(os.path.join(root, side, sub))
        for name, content in annotations.items():
            probes.write(os.path.join(root, side, "Annotations", name), content)
            stem = name[:-4]
            probes.write(os.path.join(root, side, "JPEGImages", stem + ".jpg"),
                  "JPEG %s %s\n" % (side, stem) * 2000, IMAGE_MODES[stem])


def add_lists(root):
    """Split lists in both inputs, per-class ones in the first."""
    for side, lists in (("a", {"train.txt": "m1\nm2\nm3\nc1\n",
                               "car_train.txt": "m1  1\nm2 -1\nm3 -1\nc1 -1\n"}),
                        ("b", {"val.txt": "s1\n"})):
        os.makedirs(os.path.join(root, side, "ImageSets", "Main"))
        for name, text in lists.items():
            probes.write(os.path.join(root, side, "ImageSets", "Main", name), text)


class Replacement(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-replacements-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        make_dataset(os.path.join(self.dir, "source"))

    def run_side(self, side, program, item, when, drop_repeats=None, splits=False):
        cwd = os.path.join(self.dir, side)
        probes.copy_tree(os.path.join(self.dir, "source"), cwd)
        log = os.path.join(self.dir, side + ".log")
        env = {"PYTHONPATH": REPLACING, "CORVANE_CALL_LOG": log, "CORVANE_REPLACE": item,
               "CORVANE_REPLACE_AFTER_LINES": "1" if when == "during" else "0"}
        if drop_repeats is not None:
            env["CORVANE_PROBE_DROP_REPEATS"] = drop_repeats
        if splits:
            env["CORVANE_PROBE_SPLITS"] = "1"
            if item != "settle:lists":
                env["CORVANE_REPLACE"] = "settle:lists " + item
        result = probes.run(program, ["a", "b", "out"], cwd,
                            dump=os.path.join(self.dir, side + ".dump"), env=env)
        with open(log, "rb") as f:
            calls = probes.as_text(f.read())
        return result, calls, probes.scan(os.path.join(cwd, "out"))

    def check(self, item, when, drop_repeats=None, splits=False):
        if splits:
            add_lists(os.path.join(self.dir, "source"))
        native, native_calls, native_tree = self.run_side("native", PROBE, item, when,
                                                          drop_repeats, splits)
        host, host_calls, host_tree = self.run_side("host", PROBE_HOST, item, when,
                                                    drop_repeats, splits)
        self.assertIn("replaced " + item, host_calls, "not replaced:\n" + host.stderr[-2000:])
        logged = [l for l in host_calls.splitlines() if not l.startswith("replaced ")]
        if item.split(":")[0] in ("wrap", "inject", "module", "dict", "entry", "property",
                                  "profile", "trace", "audit", "selector") \
                and item not in NOT_CALLED \
                and not (when == "during" and item in NOT_CALLED_DURING):
            self.assertTrue(logged, "the host path made no call of " + item)
        differences = probes.run_differences(native, host)
        differences += probes.tree_differences("output", native_tree, host_tree)
        if native_calls != host_calls:
            native_lines, host_lines = native_calls.splitlines(), host_calls.splitlines()
            at = next((i for i, (n, h) in enumerate(zip(native_lines, host_lines)) if n != h),
                      min(len(native_lines), len(host_lines)))
            differences.append("call logs differ: native %d calls, host %d; first at call %d:"
                               "\n    native %s\n    host   %s" % (
                                   len(native_lines), len(host_lines), at,
                                   native_lines[at] if at < len(native_lines) else "(end)",
                                   host_lines[at] if at < len(host_lines) else "(end)"))
        self.assertEqual(differences, [], "\n".join(differences))


def add_cases():
    for item, when in CASES:
        def test(self, item=item, when=when):
            self.check(item, when)
        test.__name__ = "test_%s_%s" % (re.sub(r"\W+", "_", item), when)
        setattr(Replacement, test.__name__, test)
    for item, when in [(i, w) for i in DROP_REPEATS_ITEMS for w in ("before", "during")]:
        def test(self, item=item, when=when):
            self.check(item, when, "")
        test.__name__ = "test_drop_repeats_%s_%s" % (re.sub(r"\W+", "_", item), when)
        setattr(Replacement, test.__name__, test)
    for item, when in [(i, w) for i in SPLITS_ITEMS for w in ("before", "during")]:
        def test(self, item=item, when=when):
            self.check(item, when, splits=True)
        test.__name__ = "test_splits_%s_%s" % (re.sub(r"\W+", "_", item), when)
        setattr(Replacement, test.__name__, test)


add_cases()

if __name__ == "__main__":
    PROBE, PROBE_HOST, rest = probes.arguments()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)
