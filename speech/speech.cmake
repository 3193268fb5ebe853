# Link setup of tarnwick_speech (the Whisper engine). oneDNN runs the matrix products and
# convolutions; FFTW the spectrogram. oneDNN in Debian is built on OpenMP, so on Linux our own
# parallel loops run on OpenMP too: a second thread pool beside it would oversubscribe the
# cores. The Windows build's oneDNN runs on our own team instead (platform/team.h), and OpenMP
# only marks loops to vectorise there.
find_package(dnnl CONFIG REQUIRED)
find_package(ZLIB REQUIRED)  # the compression ratio that detects repetitive decodes
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
target_link_libraries(tarnwick_speech
  PRIVATE DNNL::dnnl PkgConfig::FFTW3 nlohmann_json::nlohmann_json ZLIB::ZLIB)
if(WIN32)
  target_compile_options(tarnwick_speech PRIVATE -fopenmp-simd)
  target_link_libraries(tarnwick_speech PRIVATE synchronization)  # WaitOnAddress
else()
  find_package(OpenMP REQUIRED)
  target_link_libraries(tarnwick_speech PRIVATE OpenMP::OpenMP_CXX)
endif()

# The vector kernels may evaluate both sides of a branch (as vector selects) only when float
# operations are known not to trap; results are unchanged.
set_source_files_properties(
  speech/src/primitives/kernels_avx512.cpp
  speech/src/primitives/kernels_avx2.cpp
  speech/src/primitives/kernels_generic.cpp
  PROPERTIES COMPILE_OPTIONS "-fno-trapping-math;-fno-math-errno")
