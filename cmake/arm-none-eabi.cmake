# Cross toolchain for the MSPM0C1104 image: Debian's arm-none-eabi GCC, Cortex-M0+ Thumb.
#
# The image carries only code it calls: no C library, no C++ runtime, no start files of the
# toolchain; libgcc alone supplies the soft-float and division helpers the compiler asks for.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

include(${CMAKE_CURRENT_LIST_DIR}/debian_packages.cmake)
ranvale_require_debian_packages(gcc-arm-none-eabi)
get_filename_component(_arm_bin ${RANVALE_ARM_GCC} DIRECTORY)

set(CMAKE_C_COMPILER ${_arm_bin}/arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER ${_arm_bin}/arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER ${_arm_bin}/arm-none-eabi-gcc)
# LTO objects in the static register layer need the archiver that writes the plugin's symbol index.
set(CMAKE_AR ${_arm_bin}/arm-none-eabi-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_arm_bin}/arm-none-eabi-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${_arm_bin}/arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_arm_bin}/arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_NM ${_arm_bin}/arm-none-eabi-nm CACHE FILEPATH "")
set(CMAKE_SIZE ${_arm_bin}/arm-none-eabi-size CACHE FILEPATH "")

# The compiler checks build a library: there is no start-up code to link a test program with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_arm_cpu "-mcpu=cortex-m0plus -mthumb -mfloat-abi=soft")

# Link-time optimisation over the whole image (one partition): the register layer's one-line
# operations and the single-use configuration functions fold into their callers, about 1 KB less
# flash. Off gives one symbol per source function, handier when stepping through the image.
option(RANVALE_IMAGE_LTO "Link-time optimisation of the firmware image" ON)
set(_arm_lto "")
if(RANVALE_IMAGE_LTO)
  set(_arm_lto "-flto -flto-partition=one")
endif()
# Sections per function and object so the linker drops what nothing calls; loops stay loops
# (never memcpy/memset calls); -fstack-usage writes the .su files the stack report reads.
set(_arm_common "${_arm_cpu} -Os -g -ffunction-sections -fdata-sections -fno-common \
-fno-tree-loop-distribute-patterns -fno-unwind-tables -fno-asynchronous-unwind-tables \
-fstack-usage ${_arm_lto}")
set(CMAKE_C_FLAGS_INIT "${_arm_common}")
set(CMAKE_CXX_FLAGS_INIT "${_arm_common} -fno-exceptions -fno-rtti -fno-threadsafe-statics \
-fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${_arm_cpu}")

# Size-optimised whatever the build type asks for (the _INIT variables would only put -Os
# before the build type's own -O level, so the cache entries are set here first).
foreach(_lang C CXX)
  foreach(_cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${_lang}_FLAGS_${_cfg} "-Os -DNDEBUG" CACHE STRING "Flags of the ${_cfg} image build")
  endforeach()
endforeach()

# No start files, no C library, no C++ runtime; libgcc is named explicitly after the objects.
# An undefined symbol fails the link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_arm_cpu} -nostdlib -Wl,--gc-sections -Wl,--no-undefined \
-Wl,--fatal-warnings")
set(CMAKE_C_STANDARD_LIBRARIES "-lgcc")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lgcc")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
