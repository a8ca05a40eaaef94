"""scripts/run-merge: which build directory it uses, for which interpreter,
and what it says it built for.

    python test_run_merge.py SOURCE_DIR

Each case runs a copy of scripts/run-merge in a temporary project root,
beside a find-interpreters that prints what the case says (a line at a
time, as slowly as the real one), an install-deps that does nothing, and a
cmake first on PATH that logs its arguments, writes the cache a configure
would write and builds a corvane that prints the version it was configured
for and its arguments.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None

FAKE_CMAKE = r'''#!/usr/bin/env bash
echo "$*" >> "$CMAKE_LOG"
if [ "$1" = --build ]; then
  python=$(sed -n 's/^CORVANE_PYTHON:STRING=//p' "$2/CMakeCache.txt")
  version=$([ "$python" = 2 ] && echo 2.7.18 || echo 3.11.7)
  printf '#!/bin/sh\nif [ "$1" = --version ]; then echo "corvane 0.1"; echo "Python %s"; ' \
    "$version" > "$2/corvane"
  printf 'else echo "merged $*"; fi\n' >> "$2/corvane"
  chmod +x "$2/corvane"
  exit 0
fi
while [ $# -gt 0 ]; do
  case "$1" in
    -B) build=$2; shift ;;
    -DCORVANE_PYTHON=*) python=${1#-DCORVANE_PYTHON=} ;;
  esac
  shift
done
mkdir -p "$build"
: > "$build/build.ninja"
printf 'CORVANE_PYTHON:STRING=%s\nCORVANE_BUILT_FOR:INTERNAL=/opt/python%s/bin/python\n' \
  "$python" "$python" > "$build/CMakeCache.txt"
'''


def write(path, text, executable=False):
    with open(path, 'w') as f:
        f.write(text)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def configured(build, python):
    """A build directory as a configure for python (2, 3 or 3.N) leaves it."""
    os.makedirs(build)
    write(os.path.join(build, 'build.ninja'), '')
    write(os.path.join(build, 'CMakeCache.txt'),
          'CORVANE_PYTHON:STRING=%s\nCORVANE_BUILT_FOR:INTERNAL=/opt/python%s/bin/python\n'
          % (python, python))


class RunMerge(unittest.TestCase):

    def fresh(self):
        """A new project root holding the scripts, and the fake cmake."""
        self.root = tempfile.mkdtemp(prefix='corvane-run-merge-')
        self.addCleanup(shutil.rmtree, self.root, True)
        scripts = os.path.join(self.root, 'scripts')
        os.makedirs(scripts)
        shutil.copy(os.path.join(SOURCE_DIR, 'scripts', 'run-merge'), scripts)
        write(os.path.join(scripts, 'install-deps'), '#!/bin/sh\n', True)
        self.bin = os.path.join(self.root, 'bin')
        os.makedirs(self.bin)
        write(os.path.join(self.bin, 'cmake'), FAKE_CMAKE, True)
        self.log = os.path.join(self.root, 'cmake.log')

    def run_merge(self, found, build_dir=None):
        """Runs run-merge a b out with find-interpreters printing found (a
        list); returns (status, stderr, stdout, the cmake calls)."""
        lines = ''.join('echo %s\nsleep 0.2\n' % python for python in found)
        write(os.path.join(self.root, 'scripts', 'find-interpreters'),
              '#!/bin/sh\n' + lines, True)
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ['PATH'],
                   CMAKE_LOG=self.log)
        env.pop('CORVANE_BUILD_DIR', None)
        if build_dir:
            env['CORVANE_BUILD_DIR'] = build_dir
        child = subprocess.Popen(
            ['bash', os.path.join(self.root, 'scripts', 'run-merge'), 'a', 'b', 'out'],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out, err = child.communicate()
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as log:
                calls = log.read().splitlines()
        return child.returncode, err.decode(), out.decode(), calls

    def build(self, name):
        return os.path.join(self.root, name)

    def test_choice(self):
        # (found, already configured, CORVANE_BUILD_DIR, directory used,
        #  interpreter configured or None, what it says it built for)
        cases = [
            (['2', '3'], None, None, 'build', '2', 'Python 2.7.18 (/opt/python2/bin/python)'),
            (['2'], None, None, 'build', '2', 'Python 2.7.18 (/opt/python2/bin/python)'),
            (['3'], None, None, 'build-python3', '3', 'Python 3.11.7 (/opt/python3/bin/python)'),
            # A directory configured for the other interpreter is configured
            # again; one for the right one is only built.
            (['2', '3'], ('build', '3'), None, 'build', '2', 'Python 2.7.18'),
            (['3'], ('build-python3', '2'), None, 'build-python3', '3', 'Python 3.11.7'),
            (['2', '3'], ('build', '2'), None, 'build', None, 'Python 2.7.18'),
            (['3'], ('build-python3', '3.12'), None, 'build-python3', None,
             'Python 3.11.7 (/opt/python3.12/bin/python)'),
            # $CORVANE_BUILD_DIR: used for what it is configured for; a new
            # one as the interpreters found say.
            (['2', '3'], ('mine', '3'), 'mine', 'mine', None, 'Python 3.11.7'),
            (['2', '3'], None, 'mine', 'mine', '2', 'Python 2.7.18'),
        ]
        for found, existing, build_dir, used, python, said in cases:
            case = (found, existing, build_dir)
            self.fresh()
            if existing:
                configured(self.build(existing[0]), existing[1])
            status, err, out, calls = self.run_merge(
                found, build_dir and self.build(build_dir))
            self.assertEqual(status, 0, (case, err))
            configures = [call for call in calls if not call.startswith('--build')]
            if python:
                self.assertEqual(len(configures), 1, (case, calls))
                self.assertIn('-B %s ' % self.build(used), configures[0], case)
                self.assertIn('-DCORVANE_PYTHON=%s' % python, configures[0].split(), case)
            else:
                self.assertEqual(configures, [], case)
            self.assertEqual([call.split()[1] for call in calls if call.startswith('--build')],
                             [self.build(used)], case)
            self.assertIn('corvane: built for ' + said, err, case)
            self.assertEqual(out, 'merged a b out\n', case)
            others = set(os.listdir(self.root)) - set(['scripts', 'bin', 'cmake.log', used])
            if existing:
                others.discard(existing[0])
            self.assertEqual(others, set(), case)


if __name__ == '__main__':
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()
