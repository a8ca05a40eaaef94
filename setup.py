"""Builds and installs the extension module corvane and the command
corvane for the interpreter that runs it, Python 2.7 or 3.9 to 3.13:

    python2.7 -m pip install --no-index [--prefix P] .
    python3 -m pip install --no-index --no-build-isolation [--prefix P] .

The module's sources come from module_sources.txt (with native/sources.txt
on 2.7, native/sources3.txt on 3) and the command's own from
command/sources.txt, the lists the CMake build reads, and are compiled with
the settings the CMake build gives them.  The command is those sources with
host/init.cc compiled again with the is-main switch on, linked against this
interpreter's libpython with a run path of its library directory alone; it
is installed into the prefix's bin/ as a script.  Only the standard
library's sysconfig is asked about the interpreter: 3.12 has no distutils.
"""
import glob
import os
import sys
import sysconfig

from setuptools import Distribution, Extension, setup
from setuptools.command.build_ext import build_ext

# The command class setuptools uses, from wherever this setuptools has it.
build_scripts = Distribution().get_command_class('build_scripts')

ROOT = os.path.dirname(os.path.abspath(__file__))


def read_list(name):
    with open(os.path.join(ROOT, name)) as listing:
        return [line.strip() for line in listing
                if line.strip() and not line.startswith('#')]


MAJOR = sys.version_info[0]
NATIVE_SOURCES = os.path.join('native', 'sources.txt' if MAJOR == 2 else 'sources3.txt')
SOURCES = read_list('module_sources.txt') + read_list(NATIVE_SOURCES)
COMMAND_SOURCES = read_list(os.path.join('command', 'sources.txt')) + SOURCES
with open(os.path.join(ROOT, 'VERSION')) as version_file:
    VERSION = version_file.read().strip()
# Where build_ext links the command; build_scripts installs it from there.
COMMAND = os.path.join('build-setup', 'command', 'corvane')

C_ONLY_FLAGS = {'-Wstrict-prototypes', '-Wmissing-prototypes',
                '-Wdeclaration-after-statement', '-std=c99'}


class build_cxx_ext(build_ext):
    """distutils compiles every source with $CC and the C flags: compile with
    $CXX and without the C-only flags.  (It links a language='c++' extension
    with $CXX already.)"""

    def build_extensions(self):
        cc = self.compiler
        cc.compiler_so = cc.compiler_cxx + [
            flag for flag in cc.compiler_so[1:] if flag not in C_ONLY_FLAGS]
        build_ext.build_extensions(self)
        self.build_command()

    def build_command(self):
        """The command: its own objects (init.cc with the is-main switch on),
        apart from the module's, linked with this interpreter's libpython."""
        libdir = sysconfig.get_config_var('LIBDIR')
        library = 'python' + sysconfig.get_config_var('LDVERSION' if MAJOR > 2 else 'VERSION')
        objects = self.compiler.compile(
            COMMAND_SOURCES, output_dir=os.path.join(self.build_temp, 'command'),
            macros=[('CORVANE_IS_MAIN', '1'),
                    ('CORVANE_PYTHON_EXECUTABLE', '"%s"' % sys.executable),
                    ('CORVANE_VERSION', '"%s"' % VERSION)],
            include_dirs=[ROOT], extra_postargs=COMPILE_ARGS, depends=DEPENDS)
        self.compiler.link_executable(
            objects, os.path.basename(COMMAND), output_dir=os.path.dirname(COMMAND),
            libraries=[library], library_dirs=[libdir],
            # The C++ runtime linked in, as the CMake build links it.
            extra_postargs=['-Wl,-rpath,' + libdir, '-static-libstdc++', '-static-libgcc', '-pthread'],
            target_lang='c++')

    def get_libraries(self, ext):
        # Not libpython: the interpreter that loads the module provides it.
        return ext.libraries


VERSION_SCRIPT = os.path.join('host', 'corvane%d.map' % MAJOR)
class build_program(build_scripts):
    """The command is a program, not a script: copied as it is, since
    build_scripts would read it as Python text to adjust its first line."""

    def copy_scripts(self):
        self.mkpath(self.build_dir)
        outfiles = []
        for program in self.scripts:
            outfile = os.path.join(self.build_dir, os.path.basename(program))
            self.copy_file(program, outfile)
            os.chmod(outfile, 0o755)
            outfiles.append(outfile)
        return outfiles, outfiles


DEPENDS = ['setup.py', 'module_sources.txt', NATIVE_SOURCES, 'command/sources.txt',
           'VERSION', VERSION_SCRIPT] + [
    header for folder in sorted(set(os.path.dirname(s) for s in COMMAND_SOURCES))
    for header in glob.glob(os.path.join(folder, '*.h'))]
COMPILE_ARGS = [
    '-std=c++20', '-Wall', '-Wextra',
    # As in CMake, Python's headers are system headers: no warnings
    # from their C-only code (`register`) under C++20.
    '-isystem', sysconfig.get_paths()['include'],
    '-fvisibility=hidden', '-fvisibility-inlines-hidden',
    '-fno-strict-aliasing',
    # The readers of readahead/ are threads.
    '-pthread',
    '-ffile-prefix-map=%s/=' % ROOT]

corvane = Extension(
    'corvane',
    sources=SOURCES,
    # Rebuilt when any of these is newer than the module.
    depends=DEPENDS,
    language='c++',
    include_dirs=[ROOT],
    define_macros=[('CORVANE_IS_MAIN', '0')],
    extra_compile_args=COMPILE_ARGS,
    # initcorvane (2.7) or PyInit_corvane (3) is the only export.
    extra_link_args=['-pthread', '-Wl,--version-script=' + os.path.join(ROOT, VERSION_SCRIPT)])

setup(
    name='corvane',
    version=VERSION,
    description='Merges two Pascal VOC datasets into a third',
    ext_modules=[corvane],
    # Built by build_ext, which runs before build_scripts.
    scripts=[COMMAND],
    cmdclass={'build_ext': build_cxx_ext, 'build_scripts': build_program},
    # build/ is the CMake build directory; keep out of it.
    options={'build': {'build_base': 'build-setup'}},
    zip_safe=False)
