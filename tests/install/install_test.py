"""Installs corvane both ways into temporary prefixes and uses what was installed.

    python install_test.py --cmake CMAKE --generator GEN --source-dir SRC
        --build-dir BUILD --command BUILT_COMMAND --module BUILT_MODULE
        [--run-env NAME=VALUE ...] [CASE ...]

CASE names a test class below (all of them when none is given).  Run with the
interpreter corvane is built against, 2.7 or 3: its own scheme gives the
default prefix.
Nothing is written outside temporary directories; the source tree is copied
before setup.py builds in it.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import sysconfig

ARGS = None
PY3 = sys.version_info[0] >= 3
# Where the interpreter imports extension modules from, where its scheme
# installs programs, and the prefix CMake installs into by default: on 2.7
# sys.prefix, on 3 the parent of the scheme's scripts directory (Debian's
# /usr/local).
PLATLIB = sysconfig.get_paths()['platlib']
DEFAULT_PREFIX = os.path.dirname(sysconfig.get_paths()['scripts']) if PY3 else sys.prefix
# The module's directory under an install prefix.
SITE_PACKAGES = os.path.relpath(PLATLIB, DEFAULT_PREFIX) if PY3 else \
    os.path.join('lib', 'python2.7', 'site-packages')
# The module's file name, its one export, and the library the command needs.
MODULE = 'corvane' + (sysconfig.get_config_var('EXT_SUFFIX') if PY3 else '.so')
ENTRY = 'PyInit_corvane' if PY3 else 'initcorvane'
LIBPYTHON = sysconfig.get_config_var('INSTSONAME') or 'libpython2.7.so.1.0'
# What an importer or installer must not pick up from the calling shell.
ENV = dict((k, v) for k, v in os.environ.items()
           if k not in ('PYTHONPATH', 'PYTHONHOME', 'PYTHONUSERBASE'))
ENV.update(PYTHONNOUSERSITE='1', PYTHONDONTWRITEBYTECODE='1',
           PIP_CONFIG_FILE=os.devnull)


def run(args, env=None, cwd=None):
    """Runs args; returns (exit status, stdout, stderr)."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env or ENV, cwd=cwd)
    out, err = child.communicate()
    if PY3:
        out, err = out.decode('utf-8', 'surrogateescape'), err.decode('utf-8', 'surrogateescape')
    return child.returncode, out, err


def exports(library):
    status, out, err = run(['nm', '-D', '--defined-only', library])
    assert status == 0, err
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def needed(library):
    status, out, err = run(['readelf', '-d', library])
    assert status == 0, err
    return [line.split('[')[1].rstrip(']') for line in out.splitlines() if '(NEEDED)' in line]


def run_path(binary):
    """The entries of binary's RPATH and RUNPATH, in order ('' for an empty one)."""
    status, out, err = run(['readelf', '-d', binary])
    assert status == 0, err
    entries = []
    for line in out.splitlines():
        if '(RPATH)' in line or '(RUNPATH)' in line:
            entries.extend(line.split('[', 1)[1].rsplit(']', 1)[0].split(':'))
    return entries


def is_elf(path):
    with open(path, 'rb') as f:
        return f.read(4) == b'\x7fELF'


def listing(root, sub):
    return sorted(os.listdir(os.path.join(root, sub)))


class InstallCase(unittest.TestCase):

    def tmp(self):
        path = tempfile.mkdtemp(prefix='corvane-install-')
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def check(self, args, env=None, cwd=None):
        status, out, err = run(args, env, cwd)
        self.assertEqual(status, 0, '%s failed (%d):\n%s%s' % (' '.join(args), status, out, err))
        return out

    def pip(self, python, *args):
        # On 3, with the environment's own setuptools and wheel.
        isolation = ['--no-build-isolation'] if PY3 else []
        return self.check([python, '-m', 'pip', 'install', '--no-index',
                           '--disable-pip-version-check', '--no-cache-dir', '-q'] + isolation +
                          list(args))

    def assertImportsFrom(self, module, env=ENV):
        """A fresh interpreter with module's directory on PYTHONPATH imports
        exactly that file; the import runs no merge (the switch is off)."""
        env = dict(env, PYTHONPATH=os.path.dirname(module))
        out = self.check([sys.executable, '-c',
                          'import corvane, sys; sys.stdout.write(corvane.__file__)'],
                         env=env, cwd=self.tmp())
        self.assertEqual(os.path.realpath(out), os.path.realpath(module))

    def assertSingleExport(self, module):
        self.assertEqual(exports(module), [ENTRY])

    def assertRunPathSafe(self, binary):
        """No run path entry but the interpreter's library directory: an
        empty or relative one makes the loader search the current directory
        (or one relative to it) for libraries."""
        libdir = os.path.realpath(sysconfig.get_config_var('LIBDIR'))
        for entry in run_path(binary):
            self.assertTrue(entry and os.path.realpath(entry) == libdir,
                            '%s has the run path entry %r' % (binary, entry))


class BuiltRunPaths(InstallCase):

    def test_every_built_binary_has_a_safe_run_path(self):
        found = []
        for directory, subdirectories, files in os.walk(ARGS.build_dir):
            subdirectories[:] = [d for d in subdirectories if d != 'CMakeFiles']
            for name in files:
                path = os.path.join(directory, name)
                if not os.path.islink(path) and is_elf(path):
                    found.append(path)
                    self.assertRunPathSafe(path)
        self.assertIn(os.path.realpath(ARGS.command), [os.path.realpath(p) for p in found])
        self.assertIn(os.path.realpath(ARGS.module), [os.path.realpath(p) for p in found])


class CMakePrefixInstall(InstallCase):

    def datasets(self):
        """examples/first and examples/second, or a tiny pair made here."""
        first, second = (os.path.join(ARGS.source_dir, 'examples', d) for d in ('first', 'second'))
        if os.path.isdir(first) and os.path.isdir(second):
            return first, second
        root = self.tmp()
        docs = {'a': ['both.xml', 'only_a.xml'], 'b': ['both.xml', 'only_b.xml']}
        for side, names in docs.items():
            for sub in ('Annotations', 'JPEGImages'):
                os.makedirs(os.path.join(root, side, sub))
            for name in names:
                stem = name[:-len('.xml')]
                with open(os.path.join(root, side, 'Annotations', name), 'w') as f:
                    f.write('<annotation><object><name>%s</name></object></annotation>' % side)
                with open(os.path.join(root, side, 'JPEGImages', stem + '.jpg'), 'wb') as f:
                    f.write(('image %s/%s' % (side, stem)).encode('ascii'))
        return os.path.join(root, 'a'), os.path.join(root, 'b')

    def test_prefix_holds_a_working_command_and_module(self):
        prefix = self.tmp()
        self.check([ARGS.cmake, '--install', ARGS.build_dir, '--prefix', prefix])
        command = os.path.join(prefix, 'bin', os.path.basename(ARGS.command))
        module = os.path.join(prefix, SITE_PACKAGES, MODULE)

        # The command runs a whole merge from the prefix.
        first, second = self.datasets()
        out_dir = os.path.join(self.tmp(), 'merged')
        status, out, err = run([command, first, second, out_dir], env=ARGS.run_env, cwd=self.tmp())
        self.assertEqual((status, err), (0, ''), out + err)
        a, b = listing(first, 'Annotations'), listing(second, 'Annotations')
        expected = ['%s %s' % (n, 'merged' if n in b else 'copied') for n in a] + \
                   ['%s copied' % n for n in b if n not in a]
        self.assertEqual(sorted(out.splitlines()), sorted(expected))
        for sub in ('Annotations', 'JPEGImages'):
            self.assertEqual(listing(out_dir, sub),
                             sorted(set(listing(first, sub)) | set(listing(second, sub))))

        # The module installed is the one built, imports from the prefix, and
        # exports its entry only.
        with open(module, 'rb') as installed, open(ARGS.module, 'rb') as built:
            self.assertTrue(installed.read() == built.read(), 'installed module differs from build')
        self.assertImportsFrom(module, env=ARGS.run_env)
        self.assertSingleExport(module)
        self.assertRunPathSafe(command)
        self.assertRunPathSafe(module)


class CMakeDefaultPrefix(InstallCase):

    def test_default_prefix_is_the_interpreters_own(self):
        # A fresh configure against this interpreter, whatever prefix the
        # build tree under test was given.
        conf = self.tmp()
        if PY3:
            interpreter = ['-DCORVANE_PYTHON=%d.%d' % sys.version_info[:2],
                           '-DPython3_ROOT_DIR=' + sys.base_prefix]
        else:
            interpreter = ['-DCORVANE_PYTHON=2', '-DPython2_ROOT_DIR=' + sys.prefix]
        self.check([ARGS.cmake, '-S', ARGS.source_dir, '-B', conf, '-G', ARGS.generator,
                    '-DCORVANE_TESTS=OFF'] + interpreter)
        with open(os.path.join(conf, 'CMakeCache.txt')) as cache:
            prefix = [line.strip().split('=', 1)[1] for line in cache
                      if line.startswith('CMAKE_INSTALL_PREFIX:')]
        self.assertEqual([os.path.realpath(p) for p in prefix], [os.path.realpath(DEFAULT_PREFIX)])

        # Installed under that prefix (staged with DESTDIR), the module lands
        # in the directory the interpreter imports from without PYTHONPATH.
        stage = self.tmp()
        self.check([ARGS.cmake, '--install', ARGS.build_dir, '--prefix', prefix[0]],
                   env=dict(ENV, DESTDIR=stage))
        platlib = PLATLIB
        self.assertEqual(os.path.realpath(platlib),
                         os.path.realpath(os.path.join(prefix[0], SITE_PACKAGES)))
        self.assertTrue(os.path.isfile(stage + os.path.join(prefix[0], SITE_PACKAGES, MODULE)))
        self.assertTrue(os.path.isfile(stage + os.path.join(prefix[0], 'bin',
                                                            os.path.basename(ARGS.command))))
        path = self.check([sys.executable, '-c', 'import sys; print("\\n".join(sys.path))'],
                          cwd=self.tmp())
        self.assertIn(os.path.realpath(platlib), [os.path.realpath(p) for p in path.splitlines()])


class PipInstall(InstallCase):
    """pip installs the module and the command, built from the source lists."""

    def source_copy(self):
        """The source tree without build directories, VCS data or packaging output."""
        copy = os.path.join(self.tmp(), 'corvane')
        shutil.copytree(ARGS.source_dir, copy, ignore=shutil.ignore_patterns(
            'build', 'build-*', '.git', 'dist', '*.egg-info', '*.pyc'))
        return copy

    def pip_python(self):
        """The interpreter pip runs with: this one on 2.7; on 3 a virtual
        environment of it that sees its setuptools and wheel (Debian's way,
        where pip refuses to install into the system's interpreter)."""
        if not PY3:
            return sys.executable
        venv = os.path.join(self.tmp(), 'venv')
        self.check([sys.executable, '-m', 'venv', '--without-pip', '--system-site-packages', venv])
        python = os.path.join(venv, 'bin', 'python')
        if run([python, '-c', 'import setuptools, wheel, pip'])[0] != 0:
            self.skipTest('pip, setuptools and wheel are not all there for ' + sys.executable)
        return python

    def installed(self, root, name):
        """The one file of that name under root."""
        found = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files if f == name]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_pip_and_setup_py_build_the_module_and_the_command(self):
        source = self.source_copy()
        python = self.pip_python()

        # pip install --prefix: a fresh build, importable from the prefix.
        prefix = self.tmp()
        self.pip(python, '--prefix', prefix, source)
        module = self.installed(prefix, MODULE)
        self.assertImportsFrom(module)
        self.assertSingleExport(module)
        self.assertRunPathSafe(module)
        self.assertEqual([lib for lib in needed(module) if 'python' in lib], [],
                         'the module must leave libpython to the interpreter')

        # The command too, into the prefix's bin/: it merges right away,
        # with the interpreter's library directory as its only run path.
        command = os.path.join(prefix, 'bin', 'corvane')
        self.assertRunPathSafe(command)
        self.assertIn(LIBPYTHON, needed(command))
        first, second = (os.path.join(source, 'examples', d) for d in ('first', 'second'))
        status, out, err = run([command, first, second, os.path.join(self.tmp(), 'merged')],
                               cwd=self.tmp())
        self.assertEqual((status, err), (0, ''), out + err)
        self.assertEqual(len(out.splitlines()), 8, out)
        with open(os.path.join(source, 'VERSION')) as version:
            self.assertEqual(self.check([command, '--version']).splitlines()[0],
                             'corvane ' + version.read().strip())

        # setup.py build_ext: compiled as C++ (no C-only flags), built beside
        # the CMake build directory rather than in it.
        status, out, err = run([python, 'setup.py', 'build_ext'], cwd=source)
        self.assertEqual(status, 0, out + err)
        self.assertNotIn('not for C++', err)
        self.assertFalse(os.path.exists(os.path.join(source, 'build')))
        built = self.installed(os.path.join(source, 'build-setup'), MODULE)
        self.assertSingleExport(built)
        with open(built, 'rb') as f:  # file names are relative to the project
            self.assertTrue((os.path.realpath(source) + '/').encode() not in f.read(),
                            'the source directory is named in ' + built)

        # A plain `pip install .` (staged with --root) puts the module where
        # the interpreter imports from, and the command beside it.
        root = self.tmp()
        self.pip(python, '--root', root, source)
        places = self.check([python, '-c', 'import sysconfig; p = sysconfig.get_paths(); '
                             'print(p["platlib"]); print(p["scripts"])']).splitlines()
        self.assertTrue(os.path.isfile(root + os.path.join(places[0], MODULE)))
        self.assertTrue(os.path.isfile(root + os.path.join(places[1], 'corvane')))


# The exit status CTest shows as skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ('cmake', 'generator', 'source-dir', 'build-dir', 'command', 'module'):
        parser.add_argument('--' + name, required=True)
    parser.add_argument('--run-env', action='append', default=[], metavar='NAME=VALUE',
                        help='for the processes that run the CMake build (its sanitizer settings)')
    ARGS, cases = parser.parse_known_args()
    ARGS.run_env = dict(ENV, **dict(setting.split('=', 1) for setting in ARGS.run_env))
    result = unittest.main(argv=[sys.argv[0], '-v'] + cases, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A case that could not run (no wheel for pip) shows as skipped in CTest.
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED)


if __name__ == '__main__':
    main()
