"""Builds and installs the extension module corvane.so with this interpreter:

    python2.7 -m pip install --no-index .

The sources come from module_sources.txt, the list the CMake build reads, and
are compiled with the settings the CMake build gives the module.  Only the
module is built here; the command comes from the CMake build.
"""
import glob
import os
from distutils.sysconfig import get_python_inc

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(ROOT, 'module_sources.txt')) as listing:
    SOURCES = [line.strip() for line in listing
               if line.strip() and not line.startswith('#')]

# Flags Python was configured with that g++ rejects or warns about in C++.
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

    def get_libraries(self, ext):
        # Not libpython2.7: the interpreter that loads the module provides it.
        return ext.libraries


corvane = Extension(
    'corvane',
    sources=SOURCES,
    # Rebuilt when any of these is newer than the module.
    depends=['setup.py', 'module_sources.txt', 'host/corvane.map'] + [
        header for folder in sorted(set(os.path.dirname(s) for s in SOURCES))
        for header in glob.glob(os.path.join(folder, '*.h'))],
    language='c++',
    include_dirs=[ROOT],
    define_macros=[('CORVANE_IS_MAIN', '0')],
    extra_compile_args=[
        '-std=c++20', '-Wall', '-Wextra',
        # As in CMake, Python's headers are system headers: no warnings
        # from their C-only code (`register`) under C++20.
        '-isystem', get_python_inc(),
        '-fvisibility=hidden', '-fvisibility-inlines-hidden',
        '-fno-strict-aliasing',
        '-ffile-prefix-map=%s/=' % ROOT],
    # initcorvane is the only export.
    extra_link_args=['-Wl,--version-script=' +
                     os.path.join(ROOT, 'host', 'corvane.map')])

setup(
    name='corvane',
    version='0.1',
    description='Merges two Pascal VOC datasets into a third',
    ext_modules=[corvane],
    cmdclass={'build_ext': build_cxx_ext},
    # build/ is the CMake build directory; keep out of it.
    options={'build': {'build_base': 'build-setup'}},
    zip_safe=False)
