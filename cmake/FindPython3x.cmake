# Finds the CPython 3 (3.9 to 3.13) interpreter, headers and libpython3.x
# that corvane is built against, and defines Python3::Python,
# Python3::Module and Python3_EXECUTABLE.
#
# Which one: the prefix named by -DPython3_ROOT_DIR=<prefix> or by the
# environment variable Python3_ROOT_DIR; else python3 on PATH (python3.N
# when CORVANE_PYTHON names a minor version, 3.N); else Debian's python3-dev
# (/usr/bin/python3 with its headers); else the newest pyenv version that
# fits.  An interpreter without its headers or shared library does not
# count.

set(_wanted_minors 13 12 11 10 9)
set(_wanted_program python3)
if(CORVANE_PYTHON MATCHES "^3\\.([0-9]+)$")
  set(_wanted_minors ${CMAKE_MATCH_1})
  set(_wanted_program python${CORVANE_PYTHON})
endif()

# The base prefix of an interpreter that has its headers and libpython and is
# one of the wanted versions, or nothing.
function(_corvane_python3_prefix program out)
  set(${out} "" PARENT_SCOPE)
  execute_process(COMMAND "${program}" -c [=[
import os, sys, sysconfig
v = sys.version_info
shared = sysconfig.get_config_var('Py_ENABLE_SHARED')
include = sysconfig.get_paths()['include']
if v[0] == 3 and shared and os.path.exists(os.path.join(include, 'Python.h')):
    print('%d;%s' % (v[1], sys.base_prefix))
]=]
    OUTPUT_VARIABLE _found RESULT_VARIABLE _status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_status EQUAL 0 AND _found)
    list(GET _found 0 _minor)
    list(GET _found 1 _prefix)
    if(_minor IN_LIST _wanted_minors)
      set(${out} "${_prefix}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(NOT Python3_ROOT_DIR AND DEFINED ENV{Python3_ROOT_DIR})
  set(Python3_ROOT_DIR "$ENV{Python3_ROOT_DIR}")
endif()
if(NOT Python3_ROOT_DIR)
  set(_prefix "")
  find_program(CORVANE_PYTHON3_ON_PATH ${_wanted_program} NO_CACHE)
  if(CORVANE_PYTHON3_ON_PATH)
    _corvane_python3_prefix("${CORVANE_PYTHON3_ON_PATH}" _prefix)
  endif()
  if(NOT _prefix AND EXISTS /usr/bin/${_wanted_program})
    _corvane_python3_prefix(/usr/bin/${_wanted_program} _prefix)
  endif()
  if(NOT _prefix)
    find_program(CORVANE_PYENV pyenv NO_CACHE)
    if(CORVANE_PYENV)
      execute_process(COMMAND "${CORVANE_PYENV}" versions --bare
        OUTPUT_VARIABLE _versions RESULT_VARIABLE _status
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REPLACE "\n" ";" _versions "${_versions}")
      foreach(_minor IN LISTS _wanted_minors)
        foreach(_version IN LISTS _versions)
          if(NOT _prefix AND _version MATCHES "^3\\.${_minor}\\.[0-9]+$")
            execute_process(COMMAND "${CORVANE_PYENV}" prefix ${_version}
              OUTPUT_VARIABLE _pyenv_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(_pyenv_prefix AND EXISTS "${_pyenv_prefix}/bin/python3.${_minor}")
              _corvane_python3_prefix("${_pyenv_prefix}/bin/python3.${_minor}" _prefix)
            endif()
          endif()
        endforeach()
      endforeach()
    endif()
  endif()
  if(_prefix)
    set(Python3_ROOT_DIR "${_prefix}" CACHE PATH "Prefix of the Python 3 to build against")
  endif()
endif()

set(Python3_FIND_STRATEGY LOCATION)
set(Python3_FIND_VIRTUALENV STANDARD)
if(CORVANE_PYTHON MATCHES "^3\\.[0-9]+$")
  find_package(Python3 ${CORVANE_PYTHON} EXACT COMPONENTS Interpreter Development)
else()
  find_package(Python3 3.9...<3.14 COMPONENTS Interpreter Development)
endif()
if(NOT Python3_FOUND)
  message(FATAL_ERROR
    "corvane needs CPython 3.9 to 3.13 with its headers and libpython3.x.so, and found none.\n"
    "Name its prefix with -DPython3_ROOT_DIR=<prefix> (or the environment variable "
    "Python3_ROOT_DIR), put python3 on PATH, install Debian's python3-dev, or install "
    "one under pyenv.")
endif()
