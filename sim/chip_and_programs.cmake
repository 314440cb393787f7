# The chip model stands alone: it only needs the SPI device interface of the simulated board.
add_library(sonvira_chip STATIC ${CMAKE_CURRENT_LIST_DIR}/sonvira_chip.cpp)
target_include_directories(sonvira_chip PUBLIC ${PROJECT_SOURCE_DIR})

# Display of distance lines and the command line shared by the host programs.
add_library(sim_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/run_options.cpp ${CMAKE_CURRENT_LIST_DIR}/distance_lines.cpp)
target_include_directories(sim_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sim_cli PUBLIC sonvira_chip line_trace)

# The run engine needs the simulated board and the firmware hosted on it.
if(TARGET platform_sim)
  # The chip wiring and UART line watch shared by the host simulation and the emulator.
  add_library(sim_bench STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_wiring.cpp)
  target_link_libraries(sim_bench PUBLIC sim_cli sonvira_chip platform_sim)
endif()

if(TARGET platform_sim AND TARGET hosted_firmware AND TARGET board)
  # The board configuration's objects in an archive of their own, linked after the firmware.
  add_library(sim_board_config STATIC $<TARGET_OBJECTS:board>)
  target_link_libraries(sim_board_config PUBLIC platform_sim)
  set_target_properties(sim_board_config PROPERTIES LINKER_LANGUAGE CXX)

  add_library(sim_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/run_engine.cpp)
  target_link_libraries(sim_engine PUBLIC sim_bench hosted_firmware sim_board_config platform_sim)

  add_executable(ranvale_sim ${CMAKE_CURRENT_LIST_DIR}/ranvale_sim.cpp)
  target_link_libraries(ranvale_sim PRIVATE sim_engine sim_cli board_trace)
endif()
