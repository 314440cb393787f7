# The firmware's driver and application in one host library, main renamed to ranvale_main, with
# the power-up values of its statics. One archive, so the application's object and the driver's
# objects resolve each other in any order. The program supplies the platform (the simulated board
# or a test's fake) and SYSCFG_DL_init.
if(TARGET sonvira AND TARGET ranvale_hosted)
  get_target_property(_ranvale_hosted_object ranvale_hosted HOSTED_OBJECT)
  add_library(hosted_firmware STATIC
    ${CMAKE_CURRENT_LIST_DIR}/hosted_firmware.cpp
    ${_ranvale_hosted_object})
  set_source_files_properties(${_ranvale_hosted_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_dependencies(hosted_firmware ranvale_hosted)
  target_include_directories(hosted_firmware PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(hosted_firmware PUBLIC sonvira)
endif()
