# The cross-built image inside a host build: this same source tree configured with the cross
# toolchain in ${CMAKE_BINARY_DIR}/image, rebuilt (and its footprint printed) on every build.
# Host tests and the emulator depend on the target `firmware_image` and read RANVALE_IMAGE_ELF;
# the cross toolchain itself is checked with the other host dependencies.
include(ExternalProject)

set(RANVALE_IMAGE_BINARY_DIR ${CMAKE_BINARY_DIR}/image)
set(RANVALE_IMAGE_ELF ${RANVALE_IMAGE_BINARY_DIR}/ranvale_firmware.elf
  CACHE INTERNAL "The cross-built firmware image")
set(RANVALE_IMAGE_TARGET firmware_image CACHE INTERNAL "Target that builds RANVALE_IMAGE_ELF")

ExternalProject_Add(firmware_image
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${RANVALE_IMAGE_BINARY_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS
    ${RANVALE_IMAGE_ELF}
    ${RANVALE_IMAGE_BINARY_DIR}/ranvale_firmware.hex
    ${RANVALE_IMAGE_BINARY_DIR}/ranvale_firmware.bin
    ${RANVALE_IMAGE_BINARY_DIR}/ranvale_firmware.map
  USES_TERMINAL_BUILD TRUE)

# The same image without link-time optimisation, one symbol per function: the debugger tests run
# against both.
set(RANVALE_IMAGE_NOLTO_BINARY_DIR ${CMAKE_BINARY_DIR}/image-nolto)
set(RANVALE_IMAGE_NOLTO_ELF ${RANVALE_IMAGE_NOLTO_BINARY_DIR}/ranvale_firmware.elf
  CACHE INTERNAL "The cross-built firmware image without link-time optimisation")
set(RANVALE_IMAGE_NOLTO_TARGET firmware_image_nolto CACHE INTERNAL "Target that builds RANVALE_IMAGE_NOLTO_ELF")

ExternalProject_Add(firmware_image_nolto
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${RANVALE_IMAGE_NOLTO_BINARY_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel
    -DRANVALE_IMAGE_LTO=OFF
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${RANVALE_IMAGE_NOLTO_ELF}
  USES_TERMINAL_BUILD TRUE)
