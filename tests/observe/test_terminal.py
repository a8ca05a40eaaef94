# The progress line and the summary, on a real pseudo-terminal: the line
# appears, is redrawn in place, stays pinned under the other text (the
# screen shows it last whenever a line is about to make it give way), fits
# a narrow terminal by leaving out whole fields, and nothing of it is left
# among the other text on the terminal; stdout is byte for byte what it is
# without a terminal.  Off a terminal, stderr carries exactly what it always
# did.
#
# Usage: python test_terminal.py CORVANE_COMMAND [unittest arguments], with the
# interpreter the command embeds, 2.7 or 3.
import errno
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import harness
from harness import annotation, image, make_dataset

NAMES = 12000  # enough for a dry run, the fastest, of several tenths of a second: several drawings
COLUMNS = 100
# The share, the bar, the count, the rate and the times; a narrow terminal
# leaves out the bar and then whole fields from the right.
PROGRESS = re.compile(r"corvane: +(\d+)%(?: \[[# ]+\])?(?: (\d+)/(\d+) names"
                      r"(?:  \d+/s(?:  [\d:]+<[\d:]+)?)?)?$")
# The bytes that erase the line and draw it: what the terminal holds
# besides the text of stdout and of the command's other lines.
ERASURE = re.compile(r"\r +\r")
DRAWING = re.compile(r"\r +\r|\r?corvane: +\d+%[^\r\n]*")
SUMMARY = re.compile(r"corvane: (\d+) names? in [\d.]+ s: (\d+) merged, (\d+) copied")


def run_on_terminal(args, cwd, stdout_on_terminal=False, columns=COLUMNS):
    """Runs the command with stderr (and stdout, when asked) on a new
    pseudo-terminal of `columns` columns; returns (exit status, stdout bytes,
    what reached the terminal, with the terminal's \\r\\n for \\n)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
    out_read, out_write = (None, slave) if stdout_on_terminal else os.pipe()
    with open(os.devnull, "rb") as nothing:
        child = subprocess.Popen([harness.COMMAND] + args, cwd=cwd, stdin=nothing,
                                 stdout=out_write, stderr=slave, close_fds=True,
                                 preexec_fn=harness.restore_default_signals())
    os.close(slave)
    if out_read is not None:
        os.close(out_write)
    received = {master: [], out_read: []}
    open_ends = [fd for fd in (master, out_read) if fd is not None]
    while open_ends:
        ready, _, _ = select.select(open_ends, [], [], 60)
        if not ready:
            child.kill()
            raise AssertionError("no output for a minute")
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError as e:  # the terminal's end once the child has gone
                if e.errno != errno.EIO:
                    raise
                data = b""
            if data:
                received[fd].append(data)
            else:
                open_ends.remove(fd)
                os.close(fd)
    status = child.wait()
    text = lambda fd: harness.as_text(b"".join(received[fd]))
    return status, text(out_read) if out_read else None, text(master)


# What sets colours (3.13's printer colours a report on a terminal): it
# takes no column.
COLOURS = re.compile("\x1b\\[[0-9;]*m")


class Screen(object):
    """The rows a terminal shows as text reaches it: a carriage return goes
    back to the first column, a line break to the next row, every other
    character is written over what is there."""

    def __init__(self):
        self.rows, self.row, self.column = [[]], 0, 0

    def feed(self, text):
        for part in re.split("([\r\n])", COLOURS.sub("", text)):
            if part == "\r":
                self.column = 0
            elif part == "\n":
                self.row += 1
                if self.row == len(self.rows):
                    self.rows.append([])
            elif part:
                line = self.rows[self.row]
                line.extend(" " * (self.column + len(part) - len(line)))
                line[self.column:self.column + len(part)] = part
                self.column += len(part)
        return self

    def lines(self):
        """The rows that show anything, without their trailing blanks."""
        return [r for r in ("".join(row).rstrip() for row in self.rows) if r.strip()]

    def last_line(self):
        for row in reversed(self.rows):
            text = "".join(row).rstrip()
            if text.strip():
                return text
        return ""


def screen(terminal):
    """The rows a terminal shows after `terminal`."""
    return Screen().feed(terminal).lines()


def drawings(terminal):
    """Every text drawn after a carriage return, in order."""
    return [part for part in re.split(r"[\r\n]", terminal) if part.strip()]


class TerminalCase(harness.CommandCase):

    def setUp(self):
        harness.CommandCase.setUp(self)
        shared = dict(("s%05d.xml" % i, annotation("car")) for i in range(NAMES // 8))
        first = dict(("a%05d.xml" % i, annotation("dog")) for i in range(NAMES // 2))
        second = dict(("b%05d.xml" % i, annotation("cat")) for i in range(NAMES // 2 - NAMES // 8))
        first.update(shared)
        second.update(shared)
        self.datasets((first, dict((n[:-4], image(n)) for n in first)),
                      (second, dict((n[:-4], image(n)) for n in second)))
        self.total = len(set(first) | set(second))

    def plain(self, *options):
        """The same run with stdout and stderr on pipes, into its own output."""
        return harness.Running(list(options) + ["a", "b", "plain-out"], cwd=self.dir,
                               timeout=120).finish(self)

    def assert_progress_drawn(self, terminal, columns=COLUMNS):
        drawn = [d for d in drawings(terminal) if PROGRESS.match(d.rstrip())]
        self.assertGreaterEqual(len(drawn), 2, repr(terminal[:500]))
        for d in drawn:
            self.assertLess(len(d), columns, d)
        counts = [PROGRESS.match(d.rstrip()).group(2) for d in drawn]
        if columns == COLUMNS:
            self.assertEqual(PROGRESS.match(drawn[0]).group(2, 3), ("0", str(self.total)))
            self.assertEqual([int(c) for c in counts], sorted(int(c) for c in counts))
        return drawn

    def assert_pinned(self, terminal, above):
        """Replays what reached the terminal up to each point where a line of
        other text is about to go out while the line is there (before the
        erasure that makes way for it, if any), and to the last erasure,
        which takes the line away at the end: each time the screen ends with
        the line, under the other lines so far, which are the first of
        `above`.  Returns the number of those points."""
        terminal = COLOURS.sub("", terminal)
        tokens = [(m.start(), m.end(), bool(ERASURE.match(m.group())))
                  for m in DRAWING.finditer(terminal)]
        end = max(start for start, _, erasure in tokens if erasure)
        points, drawn, after, erased_from = [], False, 0, None
        for start, stop, erasure in tokens + [(end, end, False)]:
            if drawn and after < start <= end:
                # The lines between the previous drawing or erasure and this one.
                points.append(erased_from if erased_from is not None else after)
                points.extend(after + m.end() for m in re.finditer("\n", terminal[after:start])
                              if after + m.end() < start)
            drawn = drawn or not erasure
            after, erased_from = stop, start if erasure else None
        points.append(end)
        self.assertTrue(points, repr(terminal[:500]))
        shown, done = Screen(), 0
        every = max(1, len(points) // 25)  # the rows above are compared at some
        for i, point in enumerate(points):
            shown.feed(terminal[done:point])
            done = point
            last = shown.last_line()
            self.assertTrue(PROGRESS.match(last), "before byte %d of %d the screen ends with %r"
                            % (point, len(terminal), last))
            if i % every == 0 or i == len(points) - 1:
                rows = shown.lines()[:-1]
                self.assertEqual(rows, above[:len(rows)], "before byte %d" % point)
        return len(points)

    def test_the_line_is_drawn_and_erased_and_stdout_is_unchanged(self):
        status, stdout, terminal = run_on_terminal(["a", "b", "out"], self.dir)
        self.assertEqual(status, 0, terminal[-2000:])
        plain = self.plain()
        self.assertEqual((plain.returncode, plain.stderr), (0, ""))
        self.assertTrue(stdout == plain.stdout, "stdout differs with a terminal on stderr")
        self.assert_progress_drawn(terminal)
        self.assertEqual(self.assert_pinned(terminal, []), 1)  # at the end, for the summary
        # What stays on the terminal is the summary alone.
        rows = screen(terminal)
        self.assertEqual(len(rows), 1, rows)
        found = SUMMARY.match(rows[0])
        self.assertTrue(found, rows)
        self.assertEqual(int(found.group(1)), self.total)
        self.assertEqual(int(found.group(2)), NAMES // 8)
        self.assert_inputs_unchanged()

    def test_on_the_terminal_of_stdout_the_line_stays_pinned_under_the_names(self):
        status, _, terminal = run_on_terminal(["a", "b", "out"], self.dir, stdout_on_terminal=True)
        self.assertEqual(status, 0, terminal[-2000:])
        plain = self.plain()
        names = plain.stdout.splitlines()
        # Erased before each name's line and drawn again right under it: the
        # screen ends with it whenever a line is about to go out.
        self.assertEqual(self.assert_pinned(terminal, names), self.total + 1)
        self.assert_progress_drawn(terminal)
        rows = screen(terminal)
        self.assertEqual(rows[:-1], names)
        self.assertTrue(SUMMARY.match(rows[-1]), rows[-1])
        # Without the line's drawings and erasures the terminal holds stdout's
        # bytes, byte for byte, and then the summary.
        rest = DRAWING.sub("", terminal)
        summary = rest[rest.rindex("\r\ncorvane: ") + 2:]
        self.assertTrue(SUMMARY.match(summary), summary)
        self.assertTrue(rest[:-len(summary)] == plain.stdout.replace("\n", "\r\n"),
                        "stdout differs on the terminal")

    def test_quiet_draws_nothing(self):
        for option in ("-q", "--quiet"):
            status, stdout, terminal = run_on_terminal([option, "a", "b", "out"], self.dir)
            self.assertEqual((status, terminal), (0, ""))
            self.assertEqual(len(stdout.splitlines()), self.total)

    def test_a_failure_is_reported_on_a_clean_line_without_a_summary(self):
        os.remove(self.path("b", "JPEGImages", "b%05d.jpg" % 7))
        status, stdout, terminal = run_on_terminal(["a", "b", "out"], self.dir)
        self.assertEqual(status, 1)
        plain = self.plain()
        self.assertEqual(plain.returncode, 1)
        self.assertTrue(stdout == plain.stdout)
        self.assert_progress_drawn(terminal)
        expected = [line.replace("plain-out", "out") for line in plain.stderr.splitlines()]
        self.assertEqual(screen(terminal), expected)

    def differing_images(self):
        """A missing image and a few differing ones, for a dry run's problem
        line and notes along the way."""
        os.remove(self.path("a", "JPEGImages", "a%05d.jpg" % 1500))
        for i in (100, 700, 1200):
            with open(self.path("b", "JPEGImages", "s%05d.jpg" % i), "wb") as f:
                f.write(b"another JPEG")

    def test_the_dry_run_draws_it_too_and_it_comes_back_under_each_of_its_lines(self):
        self.differing_images()
        status, stdout, terminal = run_on_terminal(["-n", "a", "b", "out"], self.dir)
        plain = self.plain("-n")
        self.assertEqual((status, plain.returncode), (1, 1))
        self.assertTrue(stdout == plain.stdout)
        self.assert_progress_drawn(terminal)
        lines = [l.replace("plain-out", "out") for l in plain.stderr.splitlines()]
        self.assertEqual(len([l for l in lines if l.startswith("corvane: note: ")]), 3, lines)
        # The problem line and the three notes came over it, and the summary
        # at the end.
        self.assertEqual(self.assert_pinned(terminal, lines), 5)
        self.assertEqual(screen(terminal), lines)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_the_dry_run_on_a_narrow_terminal_of_stdout(self):
        self.differing_images()
        status, _, terminal = run_on_terminal(["-n", "a", "b", "out"], self.dir,
                                              stdout_on_terminal=True, columns=40)
        plain = self.plain("-n")
        self.assertEqual((status, plain.returncode), (1, 1))
        # Whole fields, the bar and the times left out, in fewer columns.
        drawn = self.assert_progress_drawn(terminal, columns=40)
        self.assertTrue(all(PROGRESS.match(d.rstrip()) for d in drawn))
        self.assertIn("corvane:   0%% 0/%d names" % self.total, drawn)
        self.assertNotIn("[", "".join(drawn))
        self.assertNotIn("<", "".join(drawn))
        # Stdout's lines and the command's own, each as it is without a
        # terminal, and the line pinned under them all.
        rest = DRAWING.sub("", terminal).replace("\r\n", "\n")
        ours = [l for l in rest.splitlines(True) if l.startswith("corvane: ")]
        self.assertTrue("".join(l for l in rest.splitlines(True) if l not in ours) == plain.stdout,
                        "stdout differs on the terminal")
        self.assertEqual("".join(ours), plain.stderr.replace("plain-out", "out"))
        rows = screen(terminal)
        self.assertEqual(self.assert_pinned(terminal, rows), self.total + 5)
        self.assertEqual(sorted(rows), sorted(plain.stdout.splitlines() + plain.stderr.replace(
            "plain-out", "out").splitlines()))

    def test_off_the_terminal_stderr_is_what_it_always_was(self):
        report = self.path("r.jsonl")
        os.remove(self.path("b", "JPEGImages", "b%05d.jpg" % 9))
        for options in ([], ["-n"], ["--report", report], ["-n", "--report", report]):
            result = self.plain(*options)
            self.assertEqual(result.returncode, 1)
            self.assertNotIn("\r", result.stderr)
            self.assertIsNone(re.search(r"corvane: +\d+%", result.stderr), result.stderr[-500:])
            self.assertIsNone(re.search(SUMMARY, result.stderr), result.stderr[-500:])
        # --progress draws wherever stderr goes.
        result = self.plain("--progress", "-n")
        self.assertIn("\rcorvane:   0% [", result.stderr)
        self.assertIn("] 0/%d names" % self.total, result.stderr)


if __name__ == "__main__":
    harness.main()
