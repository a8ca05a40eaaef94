# Finds the Python 2.7 interpreter, headers and libpython2.7 that corvane is
# built against, and defines Python2::Python, Python2::Module,
# Python2_EXECUTABLE, Python2_LIBRARY_DIRS and Python2_PREFIX.
#
# Which one: the prefix named by -DPython2_ROOT_DIR=<prefix> or by the
# environment variable Python2_ROOT_DIR; else python2.7 on PATH; else the
# prefix that `pyenv prefix 2.7.18` prints.  With CORVANE_PYTHON27_OPTIONAL
# set, finding none is no error (Python2_FOUND says which).

if(NOT Python2_ROOT_DIR AND DEFINED ENV{Python2_ROOT_DIR})
  set(Python2_ROOT_DIR "$ENV{Python2_ROOT_DIR}")
endif()
if(NOT Python2_ROOT_DIR)
  find_program(CORVANE_PYTHON27_ON_PATH python2.7 NO_CACHE)
  if(CORVANE_PYTHON27_ON_PATH)
    execute_process(COMMAND "${CORVANE_PYTHON27_ON_PATH}" -c "import sys; print(sys.prefix)"
      OUTPUT_VARIABLE _prefix RESULT_VARIABLE _status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _status EQUAL 0 OR NOT _prefix)
    find_program(CORVANE_PYENV pyenv NO_CACHE)
    if(CORVANE_PYENV)
      execute_process(COMMAND "${CORVANE_PYENV}" prefix 2.7.18
        OUTPUT_VARIABLE _prefix RESULT_VARIABLE _status
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(_status EQUAL 0 AND _prefix)
    set(Python2_ROOT_DIR "${_prefix}" CACHE PATH "Prefix of the Python 2.7 to build against")
  endif()
endif()

set(Python2_FIND_STRATEGY LOCATION)
set(Python2_FIND_VIRTUALENV STANDARD)
find_package(Python2 2.7 EXACT COMPONENTS Interpreter Development)
if(NOT Python2_FOUND AND CORVANE_PYTHON27_OPTIONAL)
  return()
endif()
if(NOT Python2_FOUND)
  message(FATAL_ERROR
    "corvane needs Python 2.7 with its headers and libpython2.7.so, and found none.\n"
    "Name its prefix with -DPython2_ROOT_DIR=<prefix> (or the environment variable "
    "Python2_ROOT_DIR), put python2.7 on PATH, or install 2.7.18 under pyenv.")
endif()

execute_process(COMMAND "${Python2_EXECUTABLE}" -c "import sys; print(sys.prefix)"
  OUTPUT_VARIABLE Python2_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "corvane builds against Python ${Python2_VERSION} in ${Python2_PREFIX}: ${Python2_EXECUTABLE}")
