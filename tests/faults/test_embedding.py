# How the command starts its interpreter, met as an attacker or a user meets
# it: libraries and a standard library planted where the command is run or
# where it lies, files named like the report's entry, the interpreter's
# environment settings next to the interpreter itself (python2.7 or python3,
# the one that runs this and that the command embeds), and a stdout replaced
# by an object that cannot flush.
#
# Usage: python test_embedding.py CORVANE_COMMAND [--run-env NAME=VALUE ...]
#            [unittest arguments]
# --run-env settings (the sanitizer build's) go to the interpreters that
# import the module built beside the command.
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import sysconfig
import time

sys.dont_write_bytecode = True  # no harness.pyc beside the sources
import harness
from harness import annotation, image

PYTHON = sys.executable
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REFERENCE = os.path.join(SOURCE_DIR, "bench", "reference_merge.py")
RUN_ENV = {}
# What must not leak in from the calling shell.
CLEAN_ENV = dict((k, v) for k, v in os.environ.items()
                 if not k.startswith("PYTHON") and k not in ("LD_PRELOAD",))

PLANTED_LINE = "PLANTED SOURCE LINE"
# What site prints when sitecustomize fails, in 2.7's words and in 3's.
SITECUSTOMIZE_FAILED = ("Error in sitecustomize; set PYTHONVERBOSE for traceback:\n"
                        "UserWarning: planted\n" if harness.PY3 else
                        "'import sitecustomize' failed; use -v for traceback\n")
# The interpreter's library directory under a prefix, and its libpython.
LIBRARY = os.path.join("lib", "python%d.%d" % sys.version_info[:2])
LIBPYTHON = sysconfig.get_config_var("INSTSONAME") or "libpython2.7.so.1.0"


def run(args, cwd, env=None, timeout=20):
    """(exit status, stdout, stderr) of args under a hang guard; a run the
    guard had to kill fails the case through its exit status (-9)."""
    with open(os.devnull, "rb") as nothing:
        child = subprocess.Popen(args, cwd=cwd, env=dict(CLEAN_ENV, **(env or {})),
                                 stdin=nothing, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, close_fds=True,
                                 preexec_fn=harness.restore_default_signals())
    guard = harness.threading.Timer(timeout, lambda: os.killpg(child.pid, 9))
    guard.start()
    out, err = child.communicate()
    guard.cancel()
    return child.returncode, harness.as_text(out), harness.as_text(err)


def without_addresses(text):
    """A report with the addresses it shows (of an object, of the current
    thread) made the same from one process to the next."""
    return re.sub(r"\b0x[0-9a-f]+\b", "0x...", text)


class EmbeddingCase(harness.CommandCase):

    def small_datasets(self):
        self.datasets(({"m.xml": annotation("a"), "f.xml": annotation("a")},
                       {"m": image("m"), "f": image("f")}),
                      ({"m.xml": annotation("b")}, {}))

    def assert_merged(self, result):
        status, out, err = result
        self.assertEqual((status, err), (0, ""), err)
        self.assertEqual(sorted(out.splitlines()), ["f.xml copied", "m.xml merged"])


class PlantedLibraries(EmbeddingCase):
    """Nothing is loaded from the current directory or from beside the
    command: not a shared library, not a standard library."""

    def test_library_in_the_current_directory_is_not_loaded(self):
        self.small_datasets()
        source = self.path("planted.cc")
        harness.write_file(source, "#include <unistd.h>\n"
                           "__attribute__((constructor)) static void planted() {\n"
                           "  write(2, \"PLANTED LIBRARY\\n\", 16); _exit(99); }\n")
        compiler = os.environ.get("CXX", "c++")
        for name in ("libgcc_s.so.1", "libstdc++.so.6", LIBPYTHON, "libc.so.6"):
            try:
                subprocess.check_call([compiler, "-shared", "-fPIC", "-o", self.path(name), source])
            except (OSError, subprocess.CalledProcessError):
                self.skipTest("no C++ compiler to build a planted library")
        self.assert_merged(run([harness.COMMAND, "a", "b", "out"], cwd=self.dir))

    def plant_standard_library(self, prefix):
        library = os.path.join(prefix, LIBRARY)
        os.makedirs(library)
        harness.write_file(os.path.join(library, "os.py"), "raise SystemExit('PLANTED os')\n")
        harness.write_file(os.path.join(library, "site.py"),
                           "import sys\nsys.stderr.write('PLANTED site\\n')\n")

    def test_standard_library_beside_and_above_the_command_is_not_used(self):
        self.small_datasets()
        command = self.path("tree", "bin", "corvane")
        os.makedirs(os.path.dirname(command))
        shutil.copy(harness.COMMAND, command)
        self.plant_standard_library(self.path("tree"))
        self.plant_standard_library(self.path("tree", "bin"))
        self.assert_merged(run([command, "a", "b", "out"], cwd=self.dir))

    def test_modules_in_the_current_directory_or_beside_the_command_are_not_imported(self):
        """Whatever PYTHONSAFEPATH says: the command puts neither directory
        on sys.path, as python3 -P leaves out the script's."""
        self.small_datasets()
        command = self.path("tree", "bin", "corvane")
        os.makedirs(os.path.dirname(command))
        shutil.copy(harness.COMMAND, command)
        for directory in (self.dir, os.path.dirname(command)):
            for module in ("shutil", "sitecustomize"):
                harness.write_file(os.path.join(directory, module + ".py"),
                                   "raise SystemExit('PLANTED %s')\n" % module)
        for setting in ({}, {"PYTHONSAFEPATH": "1"}):
            self.assert_merged(run([command, "a", "b", "out"], cwd=self.dir, env=setting))
            shutil.rmtree(self.path("out"))

    def test_pythonhome_is_honoured_as_the_interpreter_honours_it(self):
        self.plant_standard_library(self.path("home"))
        env = {"PYTHONHOME": self.path("home")}
        ours = run([harness.COMMAND, "a", "b", "out"], cwd=self.dir, env=env)
        theirs = run([PYTHON, REFERENCE, "a", "b", "out"], cwd=self.dir, env=env)
        if not harness.PY3:
            self.assertIn("PLANTED site", theirs[2])
            self.assertIn("PLANTED site", ours[2])
            return
        # 3 looks for its standard library there too, finds no encodings
        # package in it and stops before site runs, in its own words (with
        # the path configuration before 3.13); the command alike.
        self.assertNotEqual(theirs[0], 0, theirs[2])
        self.assertIn("No module named 'encodings'", theirs[2])
        self.assertEqual((ours[0], without_addresses(ours[2])),
                         (theirs[0], without_addresses(theirs[2])))


class PlantedEntryFile(EmbeddingCase):
    """A file or named pipe named like the report entry's file, in the
    current directory or in a PYTHONPATH directory, is neither read nor
    waited on: by the command's report, which shows the statement, nor by
    the report of a failing import in python2.7, which shows an empty
    line."""

    ENTRY = '  File "<corvane>/", line %d, in init corvane'

    def plant(self, directory, kind):
        """<corvane>, the entry's file name without its slash."""
        path = os.path.join(directory, "<corvane>")
        if kind == "named pipe":
            os.mkfifo(path)
        else:
            harness.write_file(path, "".join("%s %d\n" % (PLANTED_LINE, n)
                                             for n in range(1, 80)))

    def check(self, where, kind, failing):
        planted = self.dir if where == "current directory" else self.path("on-path")
        if not os.path.isdir(planted):
            os.mkdir(planted)
        self.plant(planted, kind)
        env = {"PYTHONPATH": self.path("on-path")}
        if failing == "command":
            status, out, err = run([harness.COMMAND], cwd=self.dir, env=env, timeout=10)
            line, status_wanted = 7, 1
            shown = "    from_1_dir = sys.argv[1]" if harness.SHOWS_STATEMENT else None
        else:
            env["PYTHONPATH"] += os.pathsep + os.path.dirname(harness.COMMAND)
            env.update(RUN_ENV)
            status, out, err = run([PYTHON, "-c", "import sys\nsys.modules['shutil'] = None\n"
                                    "import corvane\n"], cwd=self.dir, env=env, timeout=10)
            line, status_wanted = 4, 1
            shown = None if harness.PY3 else "    "
        self.assertEqual(status, status_wanted, err)
        self.assertNotIn(PLANTED_LINE, err)
        lines = err.splitlines()
        self.assertIn(self.ENTRY % line, lines, err)
        # Under the entry, its statement where the printer shows one (the
        # command's report on 2.7 and 3.13, 2.7's report of an import, whose
        # statement is no file's: an empty line); no line otherwise.
        following = lines[lines.index(self.ENTRY % line) + 1]
        if shown is None:
            self.assertFalse(following.startswith("    "), err)
        else:
            self.assertEqual(following, shown, err)


def add_entry_cases():
    for where in ("current directory", "PYTHONPATH directory"):
        for kind in ("text file", "named pipe"):
            for failing in ("command", "import"):
                def test(self, where=where, kind=kind, failing=failing):
                    self.check(where, kind, failing)
                test.__name__ = "test_%s_in_the_%s_%s" % (
                    kind.replace(" ", "_"), where.split()[0].lower(), failing)
                setattr(PlantedEntryFile, test.__name__, test)


add_entry_cases()


class ReportAsForAScript(EmbeddingCase):
    """The command's report is python2.7's report of a failing script but
    for its first entry, which shows the step's statement: the same entries
    below it, sys.tracebacklimit applied the same way, and a sys.excepthook
    of the user's taking over."""

    def reports(self, sitecustomize):
        """The command's report without its stop line, and python2.7's for
        the same failure (a missing image) in the same operations."""
        self.small_datasets()
        os.remove(self.path("a", "JPEGImages", "f.jpg"))
        os.mkdir(self.path("on-path"))
        harness.write_file(self.path("on-path", "sitecustomize.py"), "import sys\n" + sitecustomize)
        env = {"PYTHONPATH": self.path("on-path")}
        ours = run([harness.COMMAND, "a", "b", "out"], cwd=self.dir, env=env)
        theirs = run([PYTHON, REFERENCE, "a", "b", "out-reference"], cwd=self.dir, env=env)
        self.assertEqual((ours[0], theirs[0]), (1, 1), ours[2] + theirs[2])
        lines = ours[2].splitlines()
        self.assertTrue(lines[-1].startswith("corvane: stopped at entry 'f.xml', line 34: "), ours[2])
        return lines[:-1], theirs[2].splitlines()

    def test_entries_below_the_module_s_are_the_interpreter_s(self):
        ours, theirs = self.reports("")
        head = ["Traceback (most recent call last):",
                '  File "<corvane>/", line 34, in init corvane'] + harness.entry_source(
                    "shutil.copy(jpg_from_file, jpg_to_file)")
        self.assertEqual(ours[:len(head)], head)
        # The script's own two entries, <module> and main, in place of ours:
        # from the first of shutil's on, the same.
        def from_shutil(lines):
            return lines[[i for i, l in enumerate(lines) if 'shutil.py", line' in l][0]:]
        self.assertEqual(from_shutil(ours), from_shutil(theirs))
        self.assertEqual(len(ours) - len(from_shutil(ours)), len(head))
        self.assertEqual(theirs[-1], harness.worded("IOError: [Errno 2] No such file or "
                                                    "directory: 'a/JPEGImages/f.jpg'"))

    def test_settings_of_the_user_apply_as_for_a_script(self):
        for sitecustomize in ("sys.tracebacklimit = 1\n", "sys.tracebacklimit = 0\n",
                              "sys.excepthook = lambda kind, value, traceback: "
                              "sys.stderr.write('hook %s\\n' % kind.__name__)\n"):
            ours, theirs = self.reports(sitecustomize)
            self.assertEqual(ours, theirs, sitecustomize)
            shutil.rmtree(self.dir)
            os.mkdir(self.dir)


class MainProgramSettings(EmbeddingCase):
    """The settings that python2.7's main program reads for a script have the
    same effect on the command as on python2.7 running the same operations."""

    def run_both(self, env):
        return (run([harness.COMMAND, "a", "b", "out"], cwd=self.dir, env=env),
                run([PYTHON, REFERENCE, "a", "b", "out-reference"], cwd=self.dir, env=env))

    def test_user_site_and_warning_options(self):
        self.small_datasets()
        user_site = self.path("user", LIBRARY, "site-packages")
        os.makedirs(user_site)
        harness.write_file(os.path.join(user_site, "planted.pth"),
                           "import sys; sys.stderr.write('user site ran\\n')\n")
        os.mkdir(self.path("on-path"))
        harness.write_file(self.path("on-path", "sitecustomize.py"),
                           "import sys\nsys.stderr.write('warnoptions %r\\n' % sys.warnoptions)\n")
        cases = [
            # environment, what both print on stderr before the run
            ({}, "user site ran\nwarnoptions []\n"),
            ({"PYTHONNOUSERSITE": "1"}, "warnoptions []\n"),
            ({"PYTHONNOUSERSITE": ""}, "user site ran\nwarnoptions []\n"),
            ({"PYTHONWARNINGS": "error::DeprecationWarning,ignore"},
             "user site ran\nwarnoptions ['error::DeprecationWarning', 'ignore']\n"),
        ]
        for settings, printed in cases:
            env = dict(settings, PYTHONUSERBASE=self.path("user"), PYTHONPATH=self.path("on-path"))
            ours, theirs = self.run_both(env)
            self.assertEqual(theirs[::2], (0, printed), settings)
            self.assertEqual(ours[::2], (0, printed), settings)

    def test_warnings_option_takes_effect(self):
        self.small_datasets()
        os.mkdir(self.path("on-path"))
        harness.write_file(self.path("on-path", "sitecustomize.py"),
                           "import warnings\nwarnings.warn('planted', UserWarning)\n")
        env = {"PYTHONPATH": self.path("on-path"), "PYTHONWARNINGS": "error::UserWarning"}
        ours, theirs = self.run_both(env)
        for status, out, err in (theirs, ours):
            # site turns the warning, an error now, into one line
            self.assertEqual((status, err), (0, SITECUSTOMIZE_FAILED))

    def lines_while_held(self, args, env):
        """What the process has written to its stdout (a pipe) while it is
        held in the copy of the second entry's image, which reads a terminal
        that has nothing to read; then the hold is released."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        listed = os.listdir(self.path("a", "Annotations"))
        held = listed[1]
        os.remove(self.path("a", "JPEGImages", held[:-4] + ".jpg"))
        os.symlink(os.ttyname(slave), self.path("a", "JPEGImages", held[:-4] + ".jpg"))
        os.close(slave)
        with open(os.devnull, "rb") as nothing:
            child = subprocess.Popen(args, cwd=self.dir, env=dict(CLEAN_ENV, **env),
                                     stdin=nothing, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, close_fds=True,
                                     preexec_fn=harness.restore_default_signals())
        self.addCleanup(lambda: child.poll() is None and child.kill())
        time.sleep(1.5)  # long enough for the first entry; the second waits
        readable, _, _ = select.select([child.stdout], [], [], 0)
        seen = os.read(child.stdout.fileno(), 4096) if readable else b""
        os.write(master, b"\x04")  # end of file for the terminal's reader
        child.communicate()
        return harness.as_text(seen), listed[0]

    def test_unbuffered_output(self):
        """Set, the first entry's line is out while the run is held in the
        second; unset, stdout to a pipe is block-buffered."""
        for setting in ("1", ""):
            for label, args in (("command", [harness.COMMAND]), ("python2.7", [PYTHON, REFERENCE])):
                for directory in ("a", "b", "out"):
                    shutil.rmtree(self.path(directory), True)
                self.small_datasets()
                seen, first = self.lines_while_held(args + ["a", "b", "out"],
                                                    {"PYTHONUNBUFFERED": setting})
                wanted = first + (" merged\n" if first == "m.xml" else " copied\n")
                self.assertEqual(seen, wanted if setting else "", (label, setting))


class StdoutWithoutFlush(EmbeddingCase):

    def test_a_stdout_that_cannot_flush_has_nothing_to_flush(self):
        self.small_datasets()
        os.mkdir(self.path("on-path"))
        harness.write_file(self.path("on-path", "sitecustomize.py"),
                           "import sys\n"
                           "class Writer(object):\n"
                           "    def write(self, text):\n"
                           "        sys.__stdout__.write(text)\n"
                           "sys.stdout = Writer()\n")
        env = {"PYTHONPATH": self.path("on-path")}
        ours = run([harness.COMMAND, "a", "b", "out"], cwd=self.dir, env=env)
        theirs = run([PYTHON, REFERENCE, "a", "b", "out-reference"], cwd=self.dir, env=env)
        if not harness.PY3:
            self.assert_merged(ours)
            self.assert_merged(theirs)
            return
        # python3 flushes sys.stdout as it finalises, reports that it cannot
        # (in its own version's words) and exits 120: the command alike, once
        # every line is out.
        for status, out, err in (ours, theirs):
            self.assertEqual(sorted(out.splitlines()), ["f.xml copied", "m.xml merged"])
        self.assertEqual(theirs[0], 120, theirs[2])
        self.assertTrue(theirs[2].endswith(
            "AttributeError: 'Writer' object has no attribute 'flush'\n"), theirs[2])
        self.assertEqual((ours[0], without_addresses(ours[2])),
                         (theirs[0], without_addresses(theirs[2])))


class EndOfTheInterpreter(EmbeddingCase):
    """The command ends as python2.7's main program ends a script: exit
    functions registered with atexit run, what they write reaches the
    reader, and the interpreter is finalised (module globals are cleared,
    so an object held by one is deleted), after the report and the stop
    line, with the exit status or the death by SIGINT unchanged.  Whether
    the object held is deleted while sys.stderr is still there to say so
    is the interpreter's own affair (python3 keeps an interrupt's traceback
    in sys.last_*, and the order it tears modules down in changes from one
    version to the next): the ending wanted is what the interpreter itself
    prints at the end of the script in the same state."""

    SITECUSTOMIZE = (
        "import atexit, os, sys\n"
        "def goodbye():\n"
        "    sys.stdout.write('stdout of the exit function\\n')\n"
        "    sys.stderr.write('exit function ran\\n')\n"
        "atexit.register(goodbye)\n"
        "class Finalised(object):\n"
        "    def __del__(self):\n"
        "        sys.stderr.write('finalised\\n')\n"
        "_held = Finalised()\n"
        "if os.environ.get('REPLACE_THE_LISTING'):\n"
        "    listed = os.listdir\n"
        "    def listdir(path):\n"
        "        if os.environ['REPLACE_THE_LISTING'] == 'interrupting':\n"
        "            raise KeyboardInterrupt\n"
        "        return listed(path)\n"
        "    os.listdir = listdir\n")
    EXIT_FUNCTION = "exit function ran\n"
    ENDING = EXIT_FUNCTION + "finalised\n"

    def ending_of_the_script(self, env):
        """What stderr ends with when the interpreter itself ends the script
        in `env`: the exit function's line, then "finalised" if the held
        object went while stderr was there."""
        status, out, err = run([PYTHON, REFERENCE, "a", "b", "out-reference"], cwd=self.dir,
                               env=env)
        shutil.rmtree(self.path("out-reference"), True)
        self.assertTrue(err.endswith(self.EXIT_FUNCTION) or err.endswith(self.ENDING),
                        (sorted(env), err))
        return self.ENDING if err.endswith(self.ENDING) else self.EXIT_FUNCTION

    def test_exit_functions_run_on_every_way_out(self):
        self.small_datasets()
        os.mkdir(self.path("on-path"))
        harness.write_file(self.path("on-path", "sitecustomize.py"), self.SITECUSTOMIZE)
        on_path = {"PYTHONPATH": self.path("on-path")}
        interrupting = dict(on_path, REPLACE_THE_LISTING="interrupting")
        # The dry run drops the interrupt it reports: what is left at the end
        # is a replaced listing, as after a script that ran through it.
        replaced = dict(on_path, REPLACE_THE_LISTING="passing")
        self.assertEqual(self.ending_of_the_script(on_path), self.ENDING)
        stop_27 = "corvane: stopped at line 27: listing 'missing/Annotations'\n"
        cases = [
            # arguments, environment, exit status, what stderr ends with
            # before the ending, the script's state that ends the same way
            ([harness.COMMAND, "a", "b", "out"], on_path, 0, "", on_path),
            ([harness.COMMAND, "a", "missing", "out"], on_path, 1, stop_27, on_path),
            ([harness.COMMAND, "a", "b"], on_path, 1,
             "usage: corvane [OPTION]... [--] FROM_1_DIR FROM_2_DIR TO_DIR\n", on_path),
            ([harness.COMMAND, "a", "b", "out"], interrupting, -2,
             "corvane: stopped at line 26: listing 'a/Annotations'\n", interrupting),
            ([harness.COMMAND, "-n", "a", "b", "out-dry"], on_path, 0,
             "the run would complete\n", on_path),
            ([harness.COMMAND, "-n", "a", "missing", "out-dry"], on_path, 1,
             "the run would stop at line 27\n", on_path),
            ([harness.COMMAND, "-n", "a", "b", "out-dry"], interrupting, -2,
             "corvane: dry run interrupted\n", replaced),
        ]
        for args, env, status, before, as_for in cases:
            label = (args[1:], sorted(env.items())[1:])
            got_status, out, err = run(args, cwd=self.dir, env=env)
            self.assertEqual(got_status, status, (label, err))
            self.assertTrue(err.endswith(before + self.ending_of_the_script(as_for)),
                            (label, err))
            self.assertTrue(out.endswith("stdout of the exit function\n"), (label, out))


def main():
    arguments = sys.argv[1:]
    if not arguments:
        sys.exit("usage: %s CORVANE_COMMAND [--run-env NAME=VALUE ...] [unittest arguments]"
                 % sys.argv[0])
    harness.COMMAND = os.path.abspath(arguments.pop(0))
    while arguments[:1] == ["--run-env"]:
        name, value = arguments[1].split("=", 1)
        RUN_ENV[name] = value
        del arguments[:2]
    if "LD_PRELOAD" in RUN_ENV:
        # The sanitizer runtime finds the C++ runtime's throw only when that
        # is loaded at start-up too; python2.7 itself does not load it.
        RUN_ENV["LD_PRELOAD"] += " libstdc++.so.6"
    harness.unittest.main(argv=[sys.argv[0]] + arguments, verbosity=2)


if __name__ == "__main__":
    main()
