# The progress line and the summary, on a real pseudo-terminal: the line
# appears, is redrawn in place and erased, nothing of it is left among the
# other text on the terminal, and stdout is byte for byte what it is without
# a terminal.  Off a terminal, stderr carries exactly what it always did.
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
PROGRESS = re.compile(r"corvane: (\d+)/(\d+) names(, \d+ names/s, [\d:]+ left)?$")
SUMMARY = re.compile(r"corvane: (\d+) names? in [\d.]+ s: (\d+) merged, (\d+) copied")


def run_on_terminal(args, cwd, stdout_on_terminal=False):
    """Runs the command with stderr (and stdout, when asked) on a new
    pseudo-terminal of COLUMNS columns; returns (exit status, stdout bytes,
    what reached the terminal, with the terminal's \\r\\n for \\n)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, COLUMNS, 0, 0))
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


def screen(terminal):
    """The rows a terminal shows after `terminal`: a carriage return goes
    back to the first column, a line break to the next row, every other
    character is written over what is there."""
    rows, row, column = [[]], 0, 0
    for c in COLOURS.sub("", terminal):
        if c == "\r":
            column = 0
        elif c == "\n":
            row += 1
            rows.append([])
        else:
            line = rows[row]
            line.extend(" " * (column - len(line) + 1))
            line[column] = c
            column += 1
    return ["".join(r).rstrip() for r in rows if "".join(r).strip()]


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

    def assert_progress_drawn(self, terminal):
        drawn = [d for d in drawings(terminal) if PROGRESS.match(d.rstrip())]
        self.assertGreaterEqual(len(drawn), 2, repr(terminal[:500]))
        self.assertEqual(PROGRESS.match(drawn[0]).group(1, 2), ("0", str(self.total)))
        for d in drawn:
            self.assertLess(len(d), COLUMNS, d)
        counts = [int(PROGRESS.match(d.rstrip()).group(1)) for d in drawn]
        self.assertEqual(counts, sorted(counts))

    def test_the_line_is_drawn_and_erased_and_stdout_is_unchanged(self):
        status, stdout, terminal = run_on_terminal(["a", "b", "out"], self.dir)
        self.assertEqual(status, 0, terminal[-2000:])
        plain = self.plain()
        self.assertEqual((plain.returncode, plain.stderr), (0, ""))
        self.assertTrue(stdout == plain.stdout, "stdout differs with a terminal on stderr")
        self.assert_progress_drawn(terminal)
        # What stays on the terminal is the summary alone.
        rows = screen(terminal)
        self.assertEqual(len(rows), 1, rows)
        found = SUMMARY.match(rows[0])
        self.assertTrue(found, rows)
        self.assertEqual(int(found.group(1)), self.total)
        self.assertEqual(int(found.group(2)), NAMES // 8)
        self.assert_inputs_unchanged()

    def test_on_the_terminal_of_stdout_every_line_stands_clean(self):
        status, _, terminal = run_on_terminal(["a", "b", "out"], self.dir, stdout_on_terminal=True)
        self.assertEqual(status, 0, terminal[-2000:])
        plain = self.plain()
        rows = screen(terminal)
        self.assertEqual(rows[:-1], plain.stdout.splitlines())
        self.assertTrue(SUMMARY.match(rows[-1]), rows[-1])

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

    def test_the_dry_run_draws_it_too_and_its_lines_stand_clean(self):
        os.remove(self.path("a", "JPEGImages", "a%05d.jpg" % 1500))
        status, stdout, terminal = run_on_terminal(["-n", "a", "b", "out"], self.dir)
        plain = self.plain("-n")
        self.assertEqual((status, plain.returncode), (1, 1))
        self.assertTrue(stdout == plain.stdout)
        self.assert_progress_drawn(terminal)
        self.assertEqual(screen(terminal),
                         [l.replace("plain-out", "out") for l in plain.stderr.splitlines()])
        self.assertFalse(os.path.exists(self.path("out")))

    def test_off_the_terminal_stderr_is_what_it_always_was(self):
        report = self.path("r.jsonl")
        os.remove(self.path("b", "JPEGImages", "b%05d.jpg" % 9))
        for options in ([], ["-n"], ["--report", report], ["-n", "--report", report]):
            result = self.plain(*options)
            self.assertEqual(result.returncode, 1)
            self.assertNotIn("\r", result.stderr)
            self.assertNotIn(" names/s", result.stderr)
            self.assertIsNone(re.search(SUMMARY, result.stderr), result.stderr[-500:])
        # --progress draws wherever stderr goes.
        result = self.plain("--progress", "-n")
        self.assertIn("\rcorvane: 0/%d names" % self.total, result.stderr)


if __name__ == "__main__":
    harness.main()
