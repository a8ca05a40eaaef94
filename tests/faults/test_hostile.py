# Hostile and odd annotation documents through both branches of the command.
# The copy branch never reads a document: it must copy it byte for byte.  The
# merge branch parses it with the interpreter's XML library, as the first
# input's document (statement line 41) and as the second's (line 43): each
# case ends in a correct merge or a clean report at the right line, within
# bounded time.
#
# Usage: python2.7 test_hostile.py CORVANE_COMMAND [unittest arguments]
import os
import re
import resource
import signal
import sys

sys.dont_write_bytecode = True  # no harness.pyc beside the sources
import harness
from harness import FIFO, annotation, image, read


class Merged(object):
    """The merge succeeds."""


class Fails(object):
    """A clean report at `line` with that exception."""

    def __init__(self, line, exception, message):
        self.line, self.exception, self.message = line, exception, message


MERGED = Merged()
PARSE_ERROR = "xml.etree.ElementTree.ParseError"

PIPE = "{pipe}"  # in a document: the path of a named pipe nobody writes


def deep(levels):
    return ("<annotation><object><name>o</name></object>" + "<d>" * levels + "</d>" * levels
            + "</annotation>")


def expansion(characters, base=100):
    """A document whose one object's name expands, entity within entity, to
    `characters` letters from a document of under a kilobyte."""
    levels, total = 0, base
    while total < characters:
        levels, total = levels + 1, total * 10
    entities = ['<!ENTITY l0 "%s">' % ("l" * base)]
    entities += ['<!ENTITY l%d "%s">' % (i, "&l%d;" % (i - 1) * 10) for i in range(1, levels + 1)]
    return ("<!DOCTYPE annotation [%s]><annotation><object><name>&l%d;</name></object>"
            "</annotation>" % ("".join(entities), levels))


def huge(objects, text):
    return ("<annotation>" + "".join("<object><name>o%d</name></object>" % i
                                      for i in range(objects))
            + "<object><name>" + "n" * text + "</name></object></annotation>")


DEPTH = 10 ** 6
EXPANDED = 10 ** 8
HUGE_OBJECTS, HUGE_TEXT = 2000, 30 * 10 ** 6

# label, the document (a function: some are large), its root's children as
# (tag, text of <name>) when it parses, outcome as the first input's
# document, outcome as the second's.
DOCUMENTS = [
    ("nested a million levels", lambda: deep(DEPTH),
     lambda: [("object", "o"), ("d", None)],
     Fails(49, "RuntimeError", "maximum recursion depth exceeded"), MERGED),
    ("tens of megabytes", lambda: huge(HUGE_OBJECTS, HUGE_TEXT),
     lambda: [("object", "o%d" % i) for i in range(HUGE_OBJECTS)] + [("object", "n" * HUGE_TEXT)],
     MERGED, MERGED),
    ("entity expansion to a hundred million characters", lambda: expansion(EXPANDED),
     lambda: [("object", "l" * EXPANDED)], MERGED, MERGED),
    ("external general entity",
     lambda: ('<!DOCTYPE annotation [<!ENTITY e SYSTEM "%s">]>'
              "<annotation><object><name>&e;</name></object></annotation>" % PIPE), None,
     Fails(41, PARSE_ERROR, "undefined entity &e;"), Fails(43, PARSE_ERROR, "undefined entity &e;")),
    ("external entity in an attribute",
     lambda: ('<!DOCTYPE annotation [<!ENTITY e SYSTEM "%s">]>'
              '<annotation><object a="&e;"><name>x</name></object></annotation>' % PIPE), None,
     Fails(41, PARSE_ERROR, "reference to external entity in attribute"),
     Fails(43, PARSE_ERROR, "reference to external entity in attribute")),
    ("external parameter entity",
     lambda: ('<!DOCTYPE annotation [<!ENTITY %% p SYSTEM "%s"> %%p;]>'
              "<annotation><object><name>x</name></object></annotation>" % PIPE),
     lambda: [("object", "x")], MERGED, MERGED),
    ("external document type",
     lambda: ('<!DOCTYPE annotation SYSTEM "%s">'
              "<annotation><object><name>x</name></object></annotation>" % PIPE),
     lambda: [("object", "x")], MERGED, MERGED),
    ("invalid UTF-8", lambda: "<annotation><object><name>\xff\xfe</name></object></annotation>",
     None, Fails(41, PARSE_ERROR, "not well-formed (invalid token)"),
     Fails(43, PARSE_ERROR, "not well-formed (invalid token)")),
    ("NUL bytes", lambda: "<annotation><object><name>a\x00b</name></object></annotation>",
     None, Fails(41, PARSE_ERROR, "not well-formed (invalid token)"),
     Fails(43, PARSE_ERROR, "not well-formed (invalid token)")),
    ("UTF-8 byte-order mark",
     lambda: "\xef\xbb\xbf<annotation><object><name>bom</name></object></annotation>",
     lambda: [("object", "bom")], MERGED, MERGED),
    ("UTF-16 byte-order mark",
     lambda: "\xff\xfe" + u"<annotation><object><name>bom</name></object></annotation>"
                          .encode("utf-16-le"),
     lambda: [("object", "bom")], MERGED, MERGED),
    ("empty", lambda: "", None,
     Fails(41, PARSE_ERROR, "no element found"), Fails(43, PARSE_ERROR, "no element found")),
]

PLAIN_FIRST = annotation("first", filename="h.jpg")
PLAIN_FIRST_CHILDREN = [("filename", None), ("object", "first")]
PLAIN_SECOND = annotation("second")
PLAIN_SECOND_OBJECTS = [("object", "second")]


class HostileCase(harness.CommandCase):

    timeout = 120  # a hang guard, generous for slow (sanitizer) builds

    def setUp(self):
        harness.CommandCase.setUp(self)
        os.mkfifo(self.path("pipe"))  # opening it for reading would block

    def document(self, make):
        return make().replace(PIPE, self.path("pipe"))

    def assert_merge_failed(self, result, outcome):
        self.assert_report(result, outcome.line, outcome.exception, outcome.message,
                           entry="h.xml")
        self.assertEqual(result.lines, [])
        expected = {"JPEGImages/h.jpg": image("h")}
        if outcome.line == 49:  # the write began: whatever it left is no document
            expected["Annotations/h.xml"] = self.unfinished
        self.assert_output(expected)

    def unfinished(self, path):
        content = read(path)
        if content:
            self.assertRaises(harness.ET.ParseError, harness.ET.parse, path)

    def assert_merged(self, result, children):
        self.assert_success(result, ["h.xml merged"])
        self.assert_output({"JPEGImages/h.jpg": image("h"),
                            "Annotations/h.xml": self.merged_check("annotation", children)})


def make_copy_test(label, make, children, as_first, as_second):
    def test(self):
        # Copied unread, byte for byte, by both passes.
        document = self.document(make)
        self.datasets(({"h.xml": document}, {"h": image("h")}),
                      ({"g.xml": document}, {"g": image("g")}))
        result = self.run_command()
        self.assert_success(result, ["h.xml copied", "g.xml copied"])
        self.assert_output({"Annotations/h.xml": document, "JPEGImages/h.jpg": image("h"),
                            "Annotations/g.xml": document, "JPEGImages/g.jpg": image("g")})
    return test


def make_merge_test(side):
    def make(label, make_document, children, as_first, as_second):
        def test(self):
            document = self.document(make_document)
            first, second = (document, PLAIN_SECOND) if side == "first" else (PLAIN_FIRST, document)
            self.datasets(({"h.xml": first}, {"h": image("h")}), ({"h.xml": second}, {}))
            result = self.run_command()
            outcome = as_first if side == "first" else as_second
            if outcome is MERGED:
                if side == "first":
                    expected = children() + PLAIN_SECOND_OBJECTS
                else:
                    expected = PLAIN_FIRST_CHILDREN + [c for c in children() if c[0] == "object"]
                self.assert_merged(result, expected)
            else:
                self.assert_merge_failed(result, outcome)
        return test
    return make


def add_cases(cls, prefix, make_test):
    for row in DOCUMENTS:
        name = "test_%s_%s" % (prefix, re.sub(r"\W+", "_", row[0]))
        method = make_test(*row)
        method.__name__ = name
        setattr(cls, name, method)


class CopiedUnread(HostileCase):
    pass


class MergedAsFirstDocument(HostileCase):
    pass


class MergedAsSecondDocument(HostileCase):
    pass


add_cases(CopiedUnread, "copy", make_copy_test)
add_cases(MergedAsFirstDocument, "first", make_merge_test("first"))
add_cases(MergedAsSecondDocument, "second", make_merge_test("second"))


def blocked_opening_pipe(pid):
    """Whether the process waits in the open of a named pipe for a writer."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read().strip() == "wait_for_partner"
    except IOError:
        return False


class NamedPipeAnnotation(HostileCase):
    """A named pipe in an annotation directory.  A copy refuses it; a merge
    opens it for reading, which waits until someone writes."""

    def test_copied_by_first_pass(self):
        self.datasets(({"h.xml": FIFO}, {"h": image("h")}), ({}, {}))
        result = self.run_command()
        self.assert_report(result, 54, "shutil.SpecialFileError", "is a named pipe",
                           entry="h.xml")
        self.assertEqual(result.lines, [])
        self.assert_output({"JPEGImages/h.jpg": image("h")})

    def test_copied_by_second_pass(self):
        self.datasets(({}, {}), ({"g.xml": FIFO}, {"g": image("g")}))
        result = self.run_command()
        self.assert_report(result, 62, "shutil.SpecialFileError", "is a named pipe",
                           entry="g.xml")
        self.assert_output({})

    def test_first_document_written_into_the_pipe(self):
        self.datasets(({"h.xml": FIFO}, {"h": image("h")}), ({"h.xml": PLAIN_SECOND}, {}))
        running = self.start()
        harness.feed(running.wait_for_reader(self.path("a/Annotations/h.xml")), PLAIN_FIRST)
        self.assert_merged(running.finish(self), PLAIN_FIRST_CHILDREN + PLAIN_SECOND_OBJECTS)

    def test_second_document_closed_unwritten(self):
        self.datasets(({"h.xml": PLAIN_FIRST}, {"h": image("h")}), ({"h.xml": FIFO}, {}))
        running = self.start()
        harness.feed(running.wait_for_reader(self.path("b/Annotations/h.xml")), "")
        self.assert_merge_failed(running.finish(self),
                                 Fails(43, PARSE_ERROR, "no element found"))

    def test_interrupted_while_waiting_for_a_writer(self):
        self.datasets(({"h.xml": FIFO}, {"h": image("h")}), ({"h.xml": PLAIN_SECOND}, {}))
        running = self.start()
        pid = running.process.pid
        try:
            harness.wait_until(lambda: blocked_opening_pipe(pid), 5, "the open of the pipe")
        except AssertionError:
            pass  # this kernel does not show where a process waits; the open came long ago
        self.assertIsNone(running.process.poll(), "the command did not wait for a writer")
        os.kill(pid, signal.SIGINT)
        self.assert_merge_failed(running.finish(self), Fails(41, "KeyboardInterrupt", None))


def built_with_address_sanitizer():
    with open(harness.COMMAND, "rb") as f:
        return "__asan_init" in f.read()


class MemoryLimit(HostileCase):

    LIMIT = 384 << 20  # bytes of address space

    def test_expansion_past_the_memory_limit(self):
        """An expansion to a billion characters under a 384 MiB address
        space: the interpreter runs out of memory in the parse, and the
        report is clean."""
        if built_with_address_sanitizer():
            self.skipTest("AddressSanitizer needs more address space than the limit")
        self.datasets(({"h.xml": PLAIN_FIRST}, {"h": image("h")}),
                      ({"h.xml": expansion(10 ** 9)}, {}))

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))
        result = self.run_command(prepare=limit_memory)
        self.assert_merge_failed(result, Fails(43, "MemoryError", None))


if __name__ == "__main__":
    harness.main()
