# Debian's own interpreter, which sees the python3-* packages (a python3 earlier on PATH may not).
include_guard(GLOBAL)

find_program(RANVALE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT RANVALE_PYTHON3)
  message(FATAL_ERROR "/usr/bin/python3 not found: install the Debian package python3")
endif()

# A module RANVALE_PYTHON3 must import (the error names the package, not the interpreter: it is
# always /usr/bin/python3).
function(ranvale_require_python_module module package)
  execute_process(COMMAND ${RANVALE_PYTHON3} -c "import ${module}"
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "python3 lacks ${module}: install the Debian package ${package}")
  endif()
endfunction()

# What scripts/footprint.py reads the image with.
macro(ranvale_require_footprint_modules)
  ranvale_require_python_module(elftools python3-pyelftools)
  ranvale_require_python_module(capstone python3-capstone)
endmacro()
