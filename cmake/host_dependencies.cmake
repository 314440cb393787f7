# What the host build needs beyond the compiler. Nothing is optional: a missing library or tool
# stops the configure with the Debian package that brings it.
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config")
endif()

# A pkg-config module as the imported target PkgConfig::<prefix>.
function(ranvale_require_module prefix module package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${module} not found by pkg-config: install the Debian package ${package}")
  endif()
endfunction()

# A header-only library, the folder that holds `header` in the cache variable `var`.
function(ranvale_require_header var header package)
  find_path(${var} ${header})
  if(NOT ${var})
    message(FATAL_ERROR "${header} not found: install the Debian package ${package}")
  endif()
endfunction()

# A program, its path in the cache variable `var`.
function(ranvale_require_program var program package)
  find_program(${var} ${program})
  if(NOT ${var})
    message(FATAL_ERROR "${program} not found: install the Debian package ${package}")
  endif()
endfunction()

ranvale_require_module(UNICORN unicorn libunicorn-dev)
ranvale_require_module(LIBELF libelf libelf-dev)
ranvale_require_module(LIBSIGROK libsigrok libsigrok-dev)
ranvale_require_module(LIBSIGROKDECODE libsigrokdecode libsigrokdecode-dev)
# The decoders' Python, reached directly for one reference-count repair (check/decode.cpp).
ranvale_require_module(PYTHON_EMBED python3-embed python3-dev)
ranvale_require_module(CAIRO cairo libcairo2-dev)
ranvale_require_module(LIBSERIALPORT libserialport libserialport-dev)
ranvale_require_header(RANVALE_ASIO_INCLUDE asio.hpp libasio-dev)

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev (and libgmock-dev)")
endif()

ranvale_require_program(SIGROK_CLI sigrok-cli sigrok-cli)
ranvale_require_program(RANVALE_ARM_GCC arm-none-eabi-gcc gcc-arm-none-eabi)
ranvale_require_program(RANVALE_SOCAT socat socat)
ranvale_require_program(RANVALE_ARM_CXXFILT arm-none-eabi-c++filt binutils-arm-none-eabi)
ranvale_require_program(RANVALE_ARM_STRIP arm-none-eabi-strip binutils-arm-none-eabi)

# The image's footprint report, run by its build and by the footprint test.
include(${CMAKE_CURRENT_LIST_DIR}/debian_python.cmake)
ranvale_require_footprint_modules()
ranvale_require_program(RANVALE_GDB gdb-multiarch gdb-multiarch)
# The serial-port tests read the emulated UART as a terminal does, with pyserial; the monitor's
# tests take it as the other client of a port.
ranvale_require_python_module(serial python3-serial)
