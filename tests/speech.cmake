# The int8 path once more under oneDNN limited to the instruction sets of processors without
# VNNI (AVX2: Intel before Ice Lake, AMD before Zen 4; AVX512_CORE: Skylake-SP), where int8
# products go through saturating 16-bit sums.
target_link_libraries(whisper_int8_test PRIVATE DNNL::dnnl)
foreach(isa AVX2 AVX512_CORE)
  add_test(NAME whisper_int8_${isa} COMMAND whisper_int8_test --gtest_filter=Int8.*)
  set_tests_properties(whisper_int8_${isa} PROPERTIES
    LABELS speech TIMEOUT 300 ENVIRONMENT "DNNL_MAX_CPU_ISA=${isa}")
endforeach()

# Decoding tests reach the engine's internal decoding layer.
foreach(t whisper_ct2_decoding_test whisper_decoding_test)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/speech/src)
    target_link_libraries(${t} PRIVATE tarnwick_speech)
  endif()
endforeach()

# The forward test asks the engine whether bfloat16 runs in hardware here.
target_include_directories(whisper_forward_test PRIVATE ${CMAKE_SOURCE_DIR}/speech/src)
target_link_libraries(whisper_forward_test PRIVATE DNNL::dnnl)

# The busy-machine tests reach the engine's platform readings and team choice.
target_include_directories(busy_machine_test PRIVATE ${CMAKE_SOURCE_DIR}/speech/src)
target_link_libraries(busy_machine_test PRIVATE tarnwick_speech)
# Where oneDNN's float products change with the team size, the automatic team must stay whole.
add_test(NAME busy_machine_AVX2 COMMAND busy_machine_test --gtest_filter=LoadReadings.AnAutomaticSession*)
set_tests_properties(busy_machine_AVX2 PROPERTIES LABELS speech TIMEOUT 300 ENVIRONMENT "DNNL_MAX_CPU_ISA=AVX2")

# The ONNX reader is the engine's own, below its public header.
target_include_directories(onnx_file_test PRIVATE ${CMAKE_SOURCE_DIR}/speech/src)
target_link_libraries(onnx_file_test PRIVATE tarnwick_speech)

# The memory and team tests reach the engine's platform layer.
target_include_directories(platform_memory_test PRIVATE ${CMAKE_SOURCE_DIR}/speech/src)
target_include_directories(platform_team_test PRIVATE ${CMAKE_SOURCE_DIR}/speech/src)
