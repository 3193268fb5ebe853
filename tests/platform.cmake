# The child program the run_child tests start (tests/platform/child_probe.cpp), built beside them.
add_executable(child_probe tests/platform/child_probe.cpp)
target_compile_options(child_probe PRIVATE ${TARNWICK_WARNINGS})
# It starts a child of its own through run_child, to show that children end with their program.
if(TARGET tarnwick_platform)
  target_link_libraries(child_probe PRIVATE tarnwick_platform)
else()
  target_link_libraries(child_probe PRIVATE tarnwick_core)
endif()
if(WIN32)
  target_link_options(child_probe PRIVATE -municode)  # wmain: the arguments as UTF-16
endif()
add_dependencies(run_child_test child_probe)
