# The interpreter corvane is built for, chosen with -DCORVANE_PYTHON=2 (the
# Python 2.7 of FindPython27.cmake), 3 (the Python 3 of FindPython3x.cmake)
# or 3.N (that minor version).  Unset, 2.7 when it is found, else 3.  One
# build directory is for one interpreter; build both from one checkout in
# two directories.
#
# Defines, whichever it is:
#   corvane_python_module   headers and settings for the extension module
#   corvane_python_embed    the same plus libpython, for the programs
#   CORVANE_PYTHON_MAJOR, CORVANE_PYTHON_VERSION (2.7, 3.11)
#   CORVANE_PYTHON_EXECUTABLE, CORVANE_PYTHON_LIBRARY_DIRS
#   CORVANE_PYTHON_PREFIX    the default install prefix
#   CORVANE_PYTHON_SITE      the module's directory under an install prefix
#   CORVANE_MODULE_SUFFIX    the file name suffix of the extension module

set(CORVANE_PYTHON "" CACHE STRING "The interpreter to build for: 2, 3 or 3.N (unset: 2.7 when found, else 3)")

if(CORVANE_PYTHON STREQUAL "")
  set(CORVANE_PYTHON27_OPTIONAL ON)
  include(FindPython27)
  if(Python2_FOUND)
    set(_major 2)
  else()
    set(_major 3)
  endif()
  set(CORVANE_PYTHON ${_major} CACHE STRING "The interpreter to build for: 2, 3 or 3.N" FORCE)
endif()

add_library(corvane_python_module INTERFACE)
add_library(corvane_python_embed INTERFACE)
if(CORVANE_PYTHON STREQUAL "2")
  if(NOT Python2_FOUND)
    include(FindPython27)
  endif()
  target_link_libraries(corvane_python_module INTERFACE Python2::Module)
  target_link_libraries(corvane_python_embed INTERFACE Python2::Python)
  set(CORVANE_PYTHON_MAJOR 2)
  set(CORVANE_PYTHON_VERSION 2.7)
  set(CORVANE_PYTHON_EXECUTABLE "${Python2_EXECUTABLE}")
  set(CORVANE_PYTHON_LIBRARY_DIRS "${Python2_LIBRARY_DIRS}")
  set(CORVANE_PYTHON_PREFIX "${Python2_PREFIX}")
  set(CORVANE_PYTHON_SITE lib/python2.7/site-packages)
  set(CORVANE_MODULE_SUFFIX .so)
elseif(CORVANE_PYTHON MATCHES "^3(\\.[0-9]+)?$")
  include(FindPython3x)
  target_link_libraries(corvane_python_module INTERFACE Python3::Module)
  target_link_libraries(corvane_python_embed INTERFACE Python3::Python)
  set(CORVANE_PYTHON_MAJOR 3)
  set(CORVANE_PYTHON_VERSION ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  set(CORVANE_PYTHON_EXECUTABLE "${Python3_EXECUTABLE}")
  set(CORVANE_PYTHON_LIBRARY_DIRS "${Python3_LIBRARY_DIRS}")
  # Where this interpreter's own scheme puts scripts and extension modules
  # (Debian's: /usr/local/bin and /usr/local/lib/python3.N/dist-packages):
  # the scripts' parent is the prefix, the modules' place below it the site.
  execute_process(COMMAND "${Python3_EXECUTABLE}" -c
    "import os, sysconfig; p = sysconfig.get_paths(); prefix = os.path.dirname(p['scripts']); print(prefix + ';' + os.path.relpath(p['platlib'], prefix))"
    OUTPUT_VARIABLE _paths OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(GET _paths 0 CORVANE_PYTHON_PREFIX)
  list(GET _paths 1 CORVANE_PYTHON_SITE)
  if(CORVANE_PYTHON_SITE MATCHES "^\\.\\.")
    set(CORVANE_PYTHON_SITE lib/python${CORVANE_PYTHON_VERSION}/site-packages)
  endif()
  set(CORVANE_MODULE_SUFFIX .${Python3_SOABI}.so)
  message(STATUS "corvane builds against Python ${Python3_VERSION} in ${Python3_ROOT_DIR}")
else()
  message(FATAL_ERROR "CORVANE_PYTHON is 2, 3 or 3.N, not '${CORVANE_PYTHON}'")
endif()
# For the scripts, which read the cache: the interpreter this directory is for.
set(CORVANE_BUILT_FOR "${CORVANE_PYTHON_EXECUTABLE}" CACHE INTERNAL "The interpreter corvane is built for")
