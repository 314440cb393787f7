# What the host build needs beyond the compiler: every checked line of the package table. Nothing
# is optional: a missing library or tool stops the configure with the Debian package that brings it.
include(${CMAKE_CURRENT_LIST_DIR}/debian_packages.cmake)
ranvale_require_debian_packages()
