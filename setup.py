"""Builds and installs the extension module corvane.so and the command
corvane with this interpreter:

    python2.7 -m pip install --no-index [--prefix P] .

The module's sources come from module_sources.txt and the command's own from
command/sources.txt, the lists the CMake build reads, and are compiled with
the settings the CMake build gives them.  The command is those sources with
host/init.cc compiled again with the is-main switch on, linked against this
interpreter's libpython2.7 with a run path of its library directory alone;
it is installed into the prefix's bin/ as a script.
"""
import glob
import os
import sys
from distutils import sysconfig
from distutils.sysconfig import get_python_inc

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def read_list(name):
    with open(os.path.join(ROOT, name)) as listing:
        return [line.strip() for line in listing
                if line.strip() and not line.startswith('#')]


SOURCES = read_list('module_sources.txt')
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
        apart from the module's, linked with libpython2.7."""
        libdir = sysconfig.get_config_var('LIBDIR')
        objects = self.compiler.compile(
            COMMAND_SOURCES, output_dir=os.path.join(self.build_temp, 'command'),
            macros=[('CORVANE_IS_MAIN', '1'),
                    ('CORVANE_PYTHON_EXECUTABLE', '"%s"' % sys.executable),
                    ('CORVANE_VERSION', '"%s"' % VERSION)],
            include_dirs=[ROOT], extra_postargs=COMPILE_ARGS, depends=DEPENDS)
        self.compiler.link_executable(
            objects, os.path.basename(COMMAND), output_dir=os.path.dirname(COMMAND),
            libraries=['python2.7'], library_dirs=[libdir],
            extra_postargs=['-Wl,-rpath,' + libdir], target_lang='c++')

    def get_libraries(self, ext):
        # Not libpython2.7: the interpreter that loads the module provides it.
        return ext.libraries


DEPENDS = ['setup.py', 'module_sources.txt', 'command/sources.txt', 'VERSION',
           'host/corvane.map'] + [
    header for folder in sorted(set(os.path.dirname(s) for s in COMMAND_SOURCES))
    for header in glob.glob(os.path.join(folder, '*.h'))]
COMPILE_ARGS = [
    '-std=c++20', '-Wall', '-Wextra',
    # As in CMake, Python's headers are system headers: no warnings
    # from their C-only code (`register`) under C++20.
    '-isystem', get_python_inc(),
    '-fvisibility=hidden', '-fvisibility-inlines-hidden',
    '-fno-strict-aliasing',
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
    # initcorvane is the only export.
    extra_link_args=['-Wl,--version-script=' +
                     os.path.join(ROOT, 'host', 'corvane.map')])

setup(
    name='corvane',
    version=VERSION,
    description='Merges two Pascal VOC datasets into a third',
    ext_modules=[corvane],
    # Built by build_ext, which runs before build_scripts.
    scripts=[COMMAND],
    cmdclass={'build_ext': build_cxx_ext},
    # build/ is the CMake build directory; keep out of it.
    options={'build': {'build_base': 'build-setup'}},
    zip_safe=False)
