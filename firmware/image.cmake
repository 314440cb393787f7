# The flashable image: driver, application, board configuration, start-up and the part's
# register layer, linked with libgcc alone. Outputs beside it: .hex, .bin and .map.
set(RANVALE_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/board/mspm0c1104.ld)
set(RANVALE_IMAGE_DIR ${CMAKE_BINARY_DIR})

add_executable(ranvale_firmware board/startup.cpp)
target_link_libraries(ranvale_firmware PRIVATE sonvira ranvale board platform_mspm0c110x)
set_target_properties(ranvale_firmware PROPERTIES
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${RANVALE_IMAGE_DIR}
  LINK_DEPENDS ${RANVALE_LINKER_SCRIPT})
target_link_options(ranvale_firmware PRIVATE
  -T${RANVALE_LINKER_SCRIPT}
  -Wl,-Map=${RANVALE_IMAGE_DIR}/ranvale_firmware.map
  -Wl,--cref
  # Nothing in the image reads the latest distance back; kept as a global in RAM all the same,
  # for a debugger or the emulator to read, instead of whole-image optimisation dropping it.
  -Wl,--undefined=distance)

set(_image ${RANVALE_IMAGE_DIR}/ranvale_firmware)
# Frames of the link's own code generation (one LTO partition): none of an earlier link may
# outlive it, so a build without LTO falls back to the objects' .su files.
add_custom_command(TARGET ranvale_firmware PRE_LINK
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_image}.elf.ltrans0.ltrans.su
  VERBATIM)
add_custom_command(TARGET ranvale_firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${_image}.elf ${_image}.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary ${_image}.elf ${_image}.bin
  BYPRODUCTS ${_image}.hex ${_image}.bin ${_image}.map
  VERBATIM)

# The footprint report after every link of the image, also kept beside it (.footprint.txt); it
# fails the build when the deepest call chain needs more stack than the linker script reserves.
include(${PROJECT_SOURCE_DIR}/cmake/debian_packages.cmake)
ranvale_require_debian_packages(python3 python3-pyelftools python3-capstone)
string(REGEX REPLACE "objdump$" "c++filt" _cxxfilt ${CMAKE_OBJDUMP})
add_custom_command(OUTPUT ${_image}.footprint.txt
  COMMAND ${RANVALE_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/footprint.py
    --elf ${_image}.elf --objects ${CMAKE_BINARY_DIR} --cxxfilt ${_cxxfilt} --output ${_image}.footprint.txt
  DEPENDS ranvale_firmware ${PROJECT_SOURCE_DIR}/scripts/footprint.py
  VERBATIM)
add_custom_target(footprint ALL DEPENDS ${_image}.footprint.txt)
