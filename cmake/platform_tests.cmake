# The platform layer (app/platform), the request framing and rules, and the few app/utils pieces
# they use, with their tests: what the Windows program's tests cover without oneDNN, OpenCV,
# pocketsphinx, libsndfile or OpenSSL. Included by CMakeLists.txt for -DTARNWICK_PLATFORM_ONLY=ON:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTARNWICK_PLATFORM_ONLY=ON && cmake --build build-windows && ctest --test-dir build-windows
# Cross-compiled, the tests run under wine64 (CMAKE_CROSSCOMPILING_EMULATOR), in a Wine prefix of
# their own inside the build directory. Configured without the toolchain file it builds the POSIX
# files instead, which checks the tests themselves on Linux.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
set(TARNWICK_WARNINGS -Wall -Wextra)
if(WIN32)
  # Static C and C++ runtimes and winpthread: the programs run under Wine with no MinGW DLL to
  # look for.
  add_link_options(-static)
endif()

file(GLOB PLATFORM_FILES CONFIGURE_DEPENDS app/platform/*.cpp)
# libsndfile's open is the one platform file that needs a large library.
list(FILTER PLATFORM_FILES EXCLUDE REGEX "sound_files_")
if(WIN32)
  list(FILTER PLATFORM_FILES EXCLUDE REGEX "_posix\\.cpp$")
else()
  list(FILTER PLATFORM_FILES EXCLUDE REGEX "_windows\\.cpp$")
endif()
add_library(tarnwick_platform STATIC ${PLATFORM_FILES}
  app/http/request_framing.cpp app/http/request_rules.cpp
  app/utils/atomic_file.cpp app/utils/cancellation.cpp app/utils/process.cpp app/utils/tool_arguments.cpp
  app/utils/utf8.cpp)
target_include_directories(tarnwick_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(tarnwick_platform PRIVATE ${TARNWICK_WARNINGS})
target_link_libraries(tarnwick_platform PUBLIC Threads::Threads)
if(WIN32)
  target_link_libraries(tarnwick_platform PUBLIC ws2_32 bcrypt)
endif()

# The speech engine's platform files (speech/src/platform): no oneDNN or FFTW needed for them.
file(GLOB SPEECH_PLATFORM_FILES CONFIGURE_DEPENDS speech/src/platform/*.cpp)
if(WIN32)
  list(FILTER SPEECH_PLATFORM_FILES EXCLUDE REGEX "_posix\\.cpp$")
else()
  list(FILTER SPEECH_PLATFORM_FILES EXCLUDE REGEX "_windows\\.cpp$")
endif()
add_library(tarnwick_speech_platform STATIC ${SPEECH_PLATFORM_FILES})
target_include_directories(tarnwick_speech_platform PUBLIC speech/include speech/src)
target_compile_options(tarnwick_speech_platform PRIVATE ${TARNWICK_WARNINGS})
if(WIN32)
  target_link_libraries(tarnwick_speech_platform PUBLIC synchronization)
else()
  find_package(OpenMP REQUIRED)
  target_link_libraries(tarnwick_speech_platform PUBLIC OpenMP::OpenMP_CXX)
endif()

# Under Wine: one prefix per build directory, made once by the wine_prefix test, which every
# other test needs (CTest runs it first, and tests in parallel never race to create it).
set(_wine_fixture "")
if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's wine64 package puts no launcher on PATH without its Recommends.
  find_program(TARNWICK_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
  find_program(TARNWICK_WINESERVER NAMES wineserver PATHS /usr/lib/wine REQUIRED)
  set(TARNWICK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  # No Mono or Gecko: nothing here needs them, and a prefix without them is made in seconds.
  set(_wine_env WINEPREFIX=${TARNWICK_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${_wine_env} ${TARNWICK_WINE})
  add_test(NAME wine_prefix COMMAND ${CMAKE_COMMAND} -DPREFIX=${TARNWICK_WINE_PREFIX}
    -DWINE=${TARNWICK_WINE} -DWINESERVER=${TARNWICK_WINESERVER} -P ${CMAKE_SOURCE_DIR}/cmake/wine_prefix.cmake)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set(_wine_fixture wine)
endif()

enable_testing()
file(GLOB PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS tests/platform/*_test.cpp)
# One CTest test per program, not per case: under Wine every start costs.
foreach(src ${CMAKE_SOURCE_DIR}/tests/http/request_framing_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/http/request_rules_test.cpp ${CMAKE_SOURCE_DIR}/tests/speech/platform_memory_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/speech/platform_team_test.cpp
    ${PLATFORM_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  get_filename_component(area ${rel} DIRECTORY)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tarnwick_platform GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${area}" TIMEOUT 300 FIXTURES_REQUIRED "${_wine_fixture}")
endforeach()
target_link_libraries(platform_memory_test PRIVATE tarnwick_speech_platform)
target_link_libraries(platform_team_test PRIVATE tarnwick_speech_platform)
include(tests/platform.cmake)
