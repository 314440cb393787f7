# The cross-built image inside a host build: this same source tree configured with the cross
# toolchain in ${CMAKE_BINARY_DIR}/image, rebuilt (and its footprint printed) on every build.
# Host tests and the emulator depend on the target `firmware_image` and read RANVALE_IMAGE_ELF;
# the cross toolchain itself is checked with the other host dependencies.
include(ExternalProject)

# One cross build of the image into ${CMAKE_BINARY_DIR}/<folder>, as target `target`, with `prefix`_BINARY_DIR,
# `prefix`_ELF and `prefix`_TARGET set for the tests and programs that use it; extra configure
# options follow.
function(ranvale_add_image target folder prefix)
  set(dir ${CMAKE_BINARY_DIR}/${folder})
  set(elf ${dir}/ranvale_firmware.elf)
  set(${prefix}_BINARY_DIR ${dir} CACHE INTERNAL "Build folder of ${target}")
  set(${prefix}_ELF ${elf} CACHE INTERNAL "The firmware image ${target} builds")
  set(${prefix}_TARGET ${target} CACHE INTERNAL "Target that builds ${prefix}_ELF")
  ExternalProject_Add(${target}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DRANVALE_WERROR=${RANVALE_WERROR}
      ${ARGN}
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${elf} ${dir}/ranvale_firmware.hex ${dir}/ranvale_firmware.bin ${dir}/ranvale_firmware.map
    USES_TERMINAL_BUILD TRUE)
endfunction()

ranvale_add_image(firmware_image image RANVALE_IMAGE)
# The same image without link-time optimisation, one symbol per function: the debugger tests run
# against both.
ranvale_add_image(firmware_image_nolto image-nolto RANVALE_IMAGE_NOLTO -DRANVALE_IMAGE_LTO=OFF)
