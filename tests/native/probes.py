# Shared pieces of the native-against-host tests: running one probe on a
# dataset copy, reading its failure report, and comparing two runs on
# everything a user could observe (exit status, stdout, the report, the
# files written, the inputs, the dump of the merge's values).
#
# Both probes are black boxes: each gets its own identical fresh copy of
# the inputs, at the same relative paths, so that every path in a report or
# a log reads the same on both sides.
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from trees import snapshot as scan  # noqa: E402,F401  (the native suites' tree scan)

RUN_TIMEOUT = 120.0  # seconds; only a guard against a hung process


def write(path, content, mode=None):
    """A fixture file with that content, and those mode bits when given.
    Text stands for the bytes of its characters (each below 256)."""
    if not isinstance(content, bytes):
        content = content.encode("latin-1")
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


def arguments(argv=None):
    """(probe, probe_host, the other arguments) from --probe P --probe-host H."""
    import argparse
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--probe-host", required=True)
    known, rest = parser.parse_known_args(argv)
    return os.path.abspath(known.probe), os.path.abspath(known.probe_host), rest


# --- one run ------------------------------------------------------------------

def as_text(output):
    """A process's output as the str of this interpreter: its bytes on 2.7,
    decoded on 3 as the interpreter decodes the file system's names."""
    if output is None or isinstance(output, str):
        return output
    return output.decode("utf-8", "surrogateescape")


class Result(object):
    def __init__(self, returncode, stdout, stderr, dump, timed_out):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.dump = dump
        self.timed_out = timed_out

    def statement_entry(self):
        """(file, line, function) of the report's entry naming the failing
        statement (on 3 it may stand in the traceback of an exception raised
        while another was handled, not the first); None without a report."""
        lines = self.stderr.splitlines()
        if "Traceback (most recent call last):" not in lines:
            return None
        entries = [re.match(r'^  File "(.*)", line (\d+), in (.*)$', line) for line in lines]
        entries = [e for e in entries if e]
        ours = [e for e in entries if e.group(3) == "init corvane"]
        found = (ours or entries or [None])[0]
        if not found:
            return None
        return found.group(1), int(found.group(2)), found.group(3)

    def exception_line(self):
        """The report's last line, before the lines the command adds."""
        lines = self.stderr.splitlines()
        while lines and (lines[-1].startswith("corvane: stopped at entry ") or
                         lines[-1].startswith("usage: corvane ")):
            lines.pop()
        return lines[-1] if lines else ""


def _restore_default_signals(address_space=None):
    os.setsid()
    for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT):
        signal.signal(number, signal.SIG_DFL)
    if address_space:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))


def run(probe, args, cwd, dump=None, env=None, timeout=RUN_TIMEOUT, address_space=None,
        while_running=None):
    """Runs `probe args` in cwd under a hang guard; the dump goes to the file
    `dump` (relative to cwd) when given; `address_space` limits the
    process's address space to that many bytes; `while_running(process)`
    is called on a thread of its own once the process has started."""
    environment = dict(os.environ)
    environment.update(env or {})
    environment.pop("CORVANE_PROBE_DUMP", None)
    if dump:
        environment["CORVANE_PROBE_DUMP"] = os.path.join(cwd, dump)
    with open(os.devnull, "rb") as nothing:
        process = subprocess.Popen([probe] + list(args), cwd=cwd, stdin=nothing,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment, close_fds=True,
                                   preexec_fn=lambda: _restore_default_signals(address_space))
    timed_out = []

    def kill():
        timed_out.append(True)
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
    guard = threading.Timer(timeout, kill)
    guard.daemon = True
    guard.start()
    if while_running:
        helper = threading.Thread(target=while_running, args=(process,))
        helper.daemon = True
        helper.start()
    stdout, stderr = process.communicate()
    guard.cancel()
    text = None
    if dump and os.path.exists(os.path.join(cwd, dump)):
        with open(os.path.join(cwd, dump), "rb") as f:
            text = f.read()
        os.unlink(os.path.join(cwd, dump))
    return Result(process.returncode, as_text(stdout), as_text(stderr), as_text(text),
                  bool(timed_out))


# --- trees --------------------------------------------------------------------

def copy_tree(source, destination):
    """An exact copy, named pipes, symlinks and permission bits included
    (directories made writable while being filled, then given their bits)."""
    info = os.lstat(source)
    if stat.S_ISLNK(info.st_mode):
        os.symlink(os.readlink(source), destination)
    elif stat.S_ISDIR(info.st_mode):
        os.mkdir(destination)
        os.chmod(destination, 0o700)
        for child in sorted(os.listdir(source)):
            copy_tree(os.path.join(source, child), os.path.join(destination, child))
        os.chmod(destination, stat.S_IMODE(info.st_mode))
    elif stat.S_ISFIFO(info.st_mode):
        os.mkfifo(destination, stat.S_IMODE(info.st_mode))
        os.chmod(destination, stat.S_IMODE(info.st_mode))
    else:
        shutil.copyfile(source, destination)
        os.chmod(destination, stat.S_IMODE(info.st_mode))


def make_writable(root):
    """Gives every directory under root its owner's bits back, so that it can
    be removed after a case that took them away."""
    for directory, subdirectories, _ in os.walk(root):
        for name in subdirectories:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)


def describe(entry):
    if entry is None:
        return "nothing"
    if entry[0] == "f":
        return "a file of %s bytes, mode %04o" % (
            "?" if entry[2] is None else len(entry[2]), entry[1])
    if entry[0] == "d":
        return "a directory, mode %04o" % entry[1]
    if entry[0] == "l":
        return "a symlink to %r" % entry[1]
    return "a named pipe, mode %04o" % entry[1]


def tree_differences(what, native, host):
    out = []
    for path in sorted(set(native) | set(host)):
        n, h = native.get(path), host.get(path)
        if n != h:
            out.append("%s %r: native %s, host %s" % (what, path, describe(n), describe(h)))
            if n and h and n[0] == h[0] == "f" and n[2] != h[2]:
                out.append("    native %r" % (n[2] or "")[:300])
                out.append("    host   %r" % (h[2] or "")[:300])
    return out


# --- comparing two runs -------------------------------------------------------

def first_difference(a, b):
    """A short view of where two texts part."""
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    start = max(0, at - 120)
    return "at byte %d: native %r, host %r" % (at, a[start:at + 200], b[start:at + 200])


def run_differences(native, host):
    """Every way the two runs differ, as lines; empty when they agree."""
    out = []
    for side, result in (("native", native), ("host", host)):
        if result.returncode not in (0, 1):
            out.append("%s: exit status %r (killed by a signal?)" % (side, result.returncode))
        for alarm in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if alarm in result.stderr:
                out.append("%s: %s in stderr" % (side, alarm))
    for what, n, h in (
            ("hang guard fired", native.timed_out, host.timed_out),
            ("exit status", native.returncode, host.returncode),
            ("statement entry", native.statement_entry(), host.statement_entry()),
            ("exception line", native.exception_line(), host.exception_line())):
        if n != h:
            out.append("%s: native %r, host %r" % (what, n, h))
    for what, n, h in (("stdout", native.stdout, host.stdout),
                       ("stderr", native.stderr, host.stderr),
                       ("dump", native.dump, host.dump)):
        if n != h:
            out.append("%s differs %s" % (what, first_difference(n or "", h or "")))
    return out
