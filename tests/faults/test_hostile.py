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
import sys
import threading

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


class NamedPipeAnnotation(HostileCase):
    """A named pipe in an annotation directory.  Opening one for reading
    waits for a writer, with no end when none comes; the command never
    opens it.  A copy refuses it, and so does a merge before its parse."""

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


# label, the input whose h.xml is the named pipe, that h.xml a symbolic link
# to it, a writer waiting on the pipe with a document ready.
MERGED_PIPE_CASES = [
    ("first document", "a", False, False),
    ("second document", "b", False, False),
    ("first document with a writer waiting", "a", False, True),
    ("second document with a writer waiting", "b", False, True),
    ("first document through a symlink", "a", True, False),
    ("second document through a symlink", "b", True, False),
]


class Writer(object):
    """A writer waiting in its open of a named pipe, `document` in hand; it
    writes the document if a reader ever comes."""

    def __init__(self, fifo, document):
        self.fifo = fifo
        self.thread = threading.Thread(target=self._write, args=(document,))
        self.thread.daemon = True
        self.thread.start()
        try:
            harness.wait_until(self.waiting, 5, "the writer's open")
        except AssertionError:
            pass  # this kernel does not show where a thread waits; it has had time

    @staticmethod
    def waiting():
        """Whether a thread of ours waits in the open of a named pipe."""
        for task in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/wchan" % task) as f:
                    if f.read().strip() == "wait_for_partner":
                        return True
            except IOError:
                pass
        return False

    def _write(self, document):
        fd = os.open(self.fifo, os.O_WRONLY)
        try:
            os.write(fd, document)
        except OSError:
            pass  # its reader went
        os.close(fd)

    def release(self):
        """Lets the open complete with a reader of our own, then reaps it."""
        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(10)
        os.close(fd)


def make_merged_pipe_test(label, side, through_symlink, writer_waiting):
    def test(self):
        # The pipe sits in the annotation directory, or outside the inputs
        # with a link to it there.
        pipe = harness.Symlink("../../pipe") if through_symlink else FIFO
        first, second = (pipe, PLAIN_SECOND) if side == "a" else (PLAIN_FIRST, pipe)
        self.datasets(({"h.xml": first}, {"h": image("h")}), ({"h.xml": second}, {}))
        document_path = os.path.join(side, "Annotations", "h.xml")
        fifo = os.path.realpath(self.path(document_path))
        watch = harness.OpenWatch(fifo)
        self.addCleanup(watch.close)
        if writer_waiting:
            writer = Writer(fifo, PLAIN_FIRST if side == "a" else PLAIN_SECOND)
            self.addCleanup(writer.release)

        result = self.run_command()
        self.assertFalse(watch.opened(), "the named pipe was opened")
        line = 41 if side == "a" else 43
        self.assert_merge_failed(result, Fails(line, "shutil.SpecialFileError", None))
        # The refusal is the step's own: no frame below ours.
        self.assertEqual(result.stderr.splitlines(), [
            "Traceback (most recent call last):",
            '  File "<corvane>/", line %d, in init corvane' % line,
            "    tree_from_%d = ET.parse(xml_from_%d_file)" % ((1, 1) if side == "a" else (2, 2)),
            "shutil.SpecialFileError: `%s` is a named pipe" % document_path,
            "corvane: stopped at entry 'h.xml', line %d: parsing '%s'" % (line, document_path)])
    return test


class NamedPipeMerged(HostileCase):
    """A named pipe as a document to merge, the first input's (statement
    line 41) or the second's (43), with or without a writer: the run ends
    at once at that line with the copy's refusal and the path it was
    given; the entry's image is copied, nothing of its annotation is
    written, and nobody ever opens the pipe."""


for row in MERGED_PIPE_CASES:
    method = make_merged_pipe_test(*row)
    method.__name__ = "test_" + re.sub(r"\W+", "_", row[0])
    setattr(NamedPipeMerged, method.__name__, method)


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
