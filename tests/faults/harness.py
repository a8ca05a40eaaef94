# Shared pieces of the fault and hostile-annotation tests: dataset fixtures
# in a fresh temporary directory, a run of the command under a hang guard,
# snapshots of the inputs, and the checks every case makes on the report.
#
# Usage of the test scripts: python <script> CORVANE_COMMAND [unittest args],
# with the interpreter the command embeds, 2.7 or 3.  Fixture contents are
# byte-valued text (2.7's str; on 3, str of characters 0-255) and become
# those bytes on disk; the command's output is read back as text, on 3
# decoded as it was encoded (UTF-8, surrogateescape).
import ctypes
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from trees import snapshot  # noqa: E402,F401  (for the suites that import it from here)

COMMAND = None  # the corvane executable, set by main()

# The exit status of a suite that had nothing to run (its data absent), which
# CTest shows as skipped (SKIP_RETURN_CODE).
SKIPPED = 77

PY3 = sys.version_info[0] >= 3


def as_bytes(text):
    """Byte-valued text as the bytes it stands for."""
    return text.encode("latin-1") if PY3 and not isinstance(text, bytes) else text


def as_text(data):
    """The command's output as text."""
    return data.decode("utf-8", "surrogateescape") if PY3 else data


# Whether the command's report shows the statement of the module's entry:
# on 2.7 and from 3.13 on, whose printers take lines from linecache.
SHOWS_STATEMENT = not PY3 or sys.version_info >= (3, 13)


def entry_source(statement):
    """The lines under the module's entry in the report: its statement."""
    return ["    " + statement] if SHOWS_STATEMENT else []


def worded(line):
    """A line of a report written in 2.7's words, in the words of the
    interpreter running: on 3, OSError's subclass for the errno, and
    shutil's SameFileError with its quotes."""
    if not PY3:
        return line
    line = re.sub(r"\b(?:IOError|OSError): \[Errno (\d+)\]",
                  lambda m: "%s: [Errno %s]" % (error_class(int(m.group(1))), m.group(1)), line)
    return re.sub(r"shutil\.Error: `(.*?)` and `(.*?)` are the same file",
                  r"shutil.SameFileError: '\1' and '\2' are the same file", line)


def error_class(error, from_open=False):
    """The class the interpreter raises for errno `error`, from open()
    (IOError on 2.7) or from os (OSError on 2.7): on 3, OSError's subclass
    for it."""
    if not PY3:
        return "IOError" if from_open else "OSError"
    return {errno.ENOENT: "FileNotFoundError", errno.EACCES: "PermissionError",
            errno.EEXIST: "FileExistsError", errno.ENOTDIR: "NotADirectoryError",
            errno.EISDIR: "IsADirectoryError", errno.EPIPE: "BrokenPipeError"}.get(
                error, "OSError")

FIFO = object()  # marks a named pipe in a fixture


class Symlink(object):
    """Marks a symbolic link to `target` in a fixture."""

    def __init__(self, target):
        self.target = target


def main():
    global COMMAND
    if len(sys.argv) < 2:
        sys.exit("usage: %s CORVANE_COMMAND [unittest arguments]" % sys.argv[0])
    COMMAND = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


# --- fixtures ---------------------------------------------------------------

def write_file(path, content):
    with open(path, "wb") as f:
        f.write(as_bytes(content))


def place(path, content):
    """A file of that content, or a directory for None, with its parents."""
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    if content is None:
        os.mkdir(path)
    else:
        write_file(path, content)


def make_dataset(root, annotations=None, images=None):
    """Creates root/Annotations and root/JPEGImages holding the given files.

    annotations maps entry names to bytes (or FIFO for a named pipe, or a
    Symlink); images maps stems to bytes.  Returns root.
    """
    for sub, files, suffix in (("Annotations", annotations or {}, ""),
                               ("JPEGImages", images or {}, ".jpg")):
        directory = os.path.join(root, sub)
        os.makedirs(directory)
        for name, content in files.items():
            path = os.path.join(directory, name + suffix)
            if content is FIFO:
                os.mkfifo(path)
            elif isinstance(content, Symlink):
                os.symlink(content.target, path)
            else:
                write_file(path, content)
    return root


def annotation(*objects, **other):
    """A small annotation document: <annotation> with a filename child (the
    given one, or none) and one <object><name>N</name></object> per name."""
    parts = ["<annotation>"]
    if other.get("filename"):
        parts.append("<filename>%s</filename>" % other["filename"])
    parts.extend("<object><name>%s</name></object>" % n for n in objects)
    parts.append("</annotation>")
    return "".join(parts)


def image(stem):
    return "JPEG of %s\n" % stem


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until(predicate, timeout, what):
    deadline = time.time() + timeout
    while not predicate():
        if time.time() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


class OpenWatch(object):
    """Notes every open of one file from now on, by anyone, whether the open
    completes at once or after a wait (a named pipe's), through the
    kernel's inotify; stat and lstat are not opens."""

    IN_ACCESS, IN_OPEN = 0x1, 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, path, self.IN_OPEN | self.IN_ACCESS) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "inotify_add_watch", path)

    def opened(self):
        """Whether anything opened or read the file since the watch began
        (or since the last call)."""
        try:
            return bool(os.read(self.fd, 4096))
        except OSError as e:
            if e.errno == errno.EAGAIN:
                return False
            raise

    def close(self):
        os.close(self.fd)


# --- running the command ----------------------------------------------------

class Result(object):
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def lines(self):
        return self.stdout.splitlines()

    def last_report(self):
        """The report of the exception the run stopped with: on 3 the
        exceptions it was raised while handling are reported before it."""
        start = self.stderr.rfind("Traceback (most recent call last):\n")
        return self.stderr[max(start, 0):]

    def reports(self):
        """How many exceptions stderr reports, those the last one was raised
        while handling (reported before it, on 3) not counted."""
        last = self.stderr
        for separator in ("\nDuring handling of the above exception, another exception "
                          "occurred:\n",
                          "\nThe above exception was the direct cause of the following "
                          "exception:\n"):
            last = last.split(separator)[-1]
        return last.count("Traceback (most recent call last):")

    def statement_line(self):
        """N of the report's first entry, which must be ours:
        `File "<corvane>/", line N, in init corvane`; None when it is not."""
        lines = self.last_report().splitlines()
        found = re.match(r'^  File "<corvane>/", line (\d+), in init corvane$',
                         lines[1] if len(lines) > 1 else "")
        return int(found.group(1)) if found else None

    def exception_line(self):
        """The report's last line before "corvane: stopped at ..."."""
        lines = self.stderr.splitlines()
        if lines and lines[-1].startswith("corvane: stopped at "):
            lines.pop()
        return lines[-1] if lines else ""

    def stop_line(self):
        """(entry as shown or None, statement line, what the step was doing)
        from the last line of stderr, or None when it is no stop line."""
        lines = self.stderr.splitlines()
        found = re.match(r"^corvane: stopped at (?:entry (.*?), )?line (\d+)(?:: (.*))?$",
                         lines[-1] if lines else "")
        return (found.group(1), int(found.group(2)), found.group(3)) if found else None

    def stopped_entry(self):
        """The entry the last line of stderr names, as shown, or None."""
        stop = self.stop_line()
        return stop[0] if stop else None


def restore_default_signals(extra=None):
    """For the child: a new process group, and the signal dispositions a
    shell would hand it (this interpreter ignores SIGPIPE and the child
    would inherit that)."""
    def prepare():
        os.setsid()
        for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT):
            signal.signal(number, signal.SIG_DFL)
        if extra:
            extra()
    return prepare


class Running(object):
    """The command started in the background under a hang guard: after
    `timeout` seconds its process group is killed and the case fails.
    `environment` holds settings the command gets beside this process's."""

    def __init__(self, args, cwd, timeout, stdout=subprocess.PIPE, prepare=None,
                 environment=None):
        self.timed_out = False
        self.timeout = timeout
        env = dict(os.environ, **environment) if environment else None
        with open(os.devnull, "rb") as nothing:
            self.process = subprocess.Popen(
                [COMMAND] + list(args), cwd=cwd, stdin=nothing, env=env,
                stdout=stdout, stderr=subprocess.PIPE, close_fds=True,
                preexec_fn=restore_default_signals(prepare))
        self.guard = threading.Timer(timeout, self._kill)
        self.guard.daemon = True
        self.guard.start()

    def _kill(self):
        self.timed_out = True
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except OSError:
            pass

    def read_stdout(self, at_least_one_line=False):
        """Reads what standard output holds now (blocking for its first
        bytes), up to the first line break when asked."""
        data = os.read(self.process.stdout.fileno(), 4096)
        while at_least_one_line and data and b"\n" not in data:
            more = os.read(self.process.stdout.fileno(), 4096)
            if not more:
                break
            data += more
        return as_text(data)

    def close_stdout(self):
        """Closes our end of the command's standard output, as `head` does."""
        self.process.stdout.close()
        self.process.stdout = None

    def finish(self, testcase):
        stdout, stderr = self.process.communicate()
        stdout, stderr = as_text(stdout or b""), as_text(stderr)
        self.guard.cancel()
        testcase.assertFalse(self.timed_out, "no end within %ss (killed); stderr:\n%s"
                             % (self.timeout, stderr[-2000:]))
        return Result(self.process.returncode, stdout, stderr)


class CommandCase(unittest.TestCase):
    """A case in its own temporary directory, with the checks on a run."""

    timeout = 30  # seconds; only a hang guard

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-faults-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def datasets(self, first, second):
        """Makes inputs a and b from (annotations, images) pairs and remembers
        their snapshots."""
        make_dataset(self.path("a"), *first)
        make_dataset(self.path("b"), *second)
        self.inputs = {"a": snapshot(self.path("a")), "b": snapshot(self.path("b"))}

    def start(self, out="out", **options):
        options.setdefault("timeout", self.timeout)
        return Running(["a", "b", out], cwd=self.dir, **options)

    def run_command(self, out="out", **options):
        return self.start(out, **options).finish(self)

    def assert_inputs_unchanged(self):
        for name, before in sorted(self.inputs.items()):
            after = snapshot(self.path(name))
            self.assertEqual(sorted(after), sorted(before), "entries of input " + name)
            for entry in before:
                self.assertTrue(after[entry] == before[entry],
                                "input %s changed: %s" % (name, entry))

    def assert_success(self, result, lines):
        self.assertGreaterEqual(result.returncode, 0, "killed by a signal")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.lines, lines)
        self.assert_inputs_unchanged()

    def assert_report(self, result, line, exception, message=None, entry=None,
                      returncode=1, entry_printed=True):
        """A clean failure: exit status 1 (or the one given: minus a signal
        for an end by that signal); one report on stderr, whose first entry
        is ours at `line` (unless `entry_printed` is false: the printer left
        it out) and whose exception line starts with `exception`
        (and holds `message`); then the line naming the entry it stopped at
        and that statement line."""
        if returncode >= 0:
            self.assertGreaterEqual(result.returncode, 0,
                                    "killed by signal %d; stderr:\n%s"
                                    % (-result.returncode, result.stderr[-2000:]))
        self.assertEqual(result.returncode, returncode, result.stderr[-2000:])
        self.assertTrue(result.stderr.startswith("Traceback (most recent call last):\n"),
                        result.stderr[:2000])
        self.assertEqual(result.reports(), 1, result.stderr[-2000:])
        if entry_printed:
            self.assertEqual(result.statement_line(), line, result.stderr[-2000:])
        last = result.exception_line()
        self.assertTrue(last.startswith(exception + ":") or last == exception,
                        "exception line %r, expected %s" % (last, exception))
        if message is not None:
            self.assertIn(message, last)
        self.assertIsNotNone(result.stopped_entry(), "no entry named at the end")
        self.assertEqual(result.stop_line()[1], line, "the stop line names another line")
        if entry is not None:
            self.assertEqual(result.stopped_entry(), repr(entry))
        self.assert_inputs_unchanged()

    def assert_output(self, expected):
        """The output tree holds exactly these files: relative path ->
        bytes, or a callable that checks the file's path."""
        found = snapshot(self.path("out"))
        files = sorted(p for p, (kind, _, _) in found.items() if kind == stat.S_IFREG)
        self.assertEqual(files, sorted(expected))
        for relative, check in expected.items():
            if callable(check):
                check(self.path("out", relative))
            else:
                self.assertTrue(found[relative][2] == as_bytes(check), "content of " + relative)

    def merged_check(self, root_tag, children):
        """A checker: the file is a document whose root has that tag and
        exactly these (tag, text-of-name-or-None) children, in order."""
        def check(path):
            root = ET.parse(path).getroot()
            self.assertEqual(root.tag, root_tag)
            self.assertEqual([(c.tag, c.findtext("name")) for c in root], children)
        return check


class DryRunCase(CommandCase):
    """A layout made twice: the dry run in one copy, the run in the other."""

    def dry_and_real(self, make, out="out", options=()):
        """The dry run in one copy of the layout, the run in another, both
        with the options given."""
        for place in ("dry", "real"):
            os.mkdir(self.path(place))
            make(self.path(place))
        before = snapshot(self.path("dry"))
        dry = Running(["-n"] + list(options) + ["a", "b", out], cwd=self.path("dry"),
                      timeout=self.timeout).finish(self)
        self.assertEqual(snapshot(self.path("dry")), before, "the dry run changed the disk")
        real = Running(list(options) + ["a", "b", out], cwd=self.path("real"),
                       timeout=self.timeout).finish(self)
        return dry, real

    def assert_promise_kept(self, dry, real):
        problems = [l for l in dry.stderr.splitlines() if l.startswith("corvane: line ")]
        self.assertEqual(dry.returncode, 1 if problems else 0, dry.stderr)
        if not problems:
            self.assertEqual((real.returncode, real.stdout, real.stderr), (0, dry.stdout, ""))
            return
        self.assertEqual(real.returncode, 1, real.stderr)
        entry, line, doing = real.stop_line()
        where = ("line %d" % line + (": entry " + entry if entry else "") +
                 (": " + doing if doing else ""))
        self.assertEqual(problems[0], "corvane: %s: %s" % (where, real.exception_line()))
        self.assertTrue(dry.stdout.startswith(real.stdout))
