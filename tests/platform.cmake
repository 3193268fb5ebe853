# The child program the run_child tests start (tests/platform/child_probe.cpp), built beside them.
add_executable(child_probe tests/platform/child_probe.cpp)
target_compile_options(child_probe PRIVATE ${TARNWICK_WARNINGS})
if(WIN32)
  target_link_options(child_probe PRIVATE -municode)  # wmain: the arguments as UTF-16
endif()
add_dependencies(run_child_test child_probe)
