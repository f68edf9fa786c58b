# Folder conventions: one test program per module folder, one program per tool or stand-in folder,
# one benchmark program per bench/*.cpp.

# <root>/<name>/*.cpp -> executable <prefix><name>, linked with the core (stand-ins also with the HTTP
# server and the tests/ include folder, never with the test support library, so scripts/run builds
# the stand-in service without it).
function(qm_add_folder_programs root prefix)
  file(GLOB dirs LIST_DIRECTORIES true ${root}/*)
  foreach(dir ${dirs})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    if(TARGET ${prefix}${name})
      continue()  # a host tool with its own definition
    endif()
    add_executable(${prefix}${name} ${srcs})
    target_link_libraries(${prefix}${name} PRIVATE quillmere_core)
    if(NOT prefix STREQUAL "")
      target_include_directories(${prefix}${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_link_libraries(${prefix}${name} PRIVATE PkgConfig::HTTPLIB)
      # Stand-ins are started hundreds of times per suite: load only the libraries they use.
      target_link_options(${prefix}${name} PRIVATE -Wl,--as-needed)
    endif()
  endforeach()
endfunction()

# tests/<module>/*.cpp -> test_<module>, registered with ctest suite by suite (GTestSuites.cmake).
function(qm_add_test_programs)
  # One precompiled header for every test program, built once: a per-program one costs a heavy
  # compile each. Its host compiles like a test program (same usage requirements, -fPIE), as the
  # header is only valid for compiles with the same flags.
  add_library(qm_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  set_target_properties(qm_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qm_test_pch PRIVATE -fPIE)
  target_link_libraries(qm_test_pch PRIVATE qm_test_support GTest::gtest_main GTest::gmock)
  target_precompile_headers(qm_test_pch PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(dir ${dirs})
    get_filename_component(name ${dir} NAME)
    if(NOT IS_DIRECTORY ${dir} OR name STREQUAL "support" OR name STREQUAL "fakes" OR name STREQUAL "fuzz")
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    add_executable(test_${name} ${srcs})
    target_link_libraries(test_${name} PRIVATE qm_test_support GTest::gtest_main GTest::gmock)
    target_precompile_headers(test_${name} REUSE_FROM qm_test_pch)
    if(name STREQUAL "keyring")
      # The credential-store tests need a private session bus with an unlocked Secret Service.
      add_test(NAME keyring COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-keyring $<TARGET_FILE:test_keyring>)
      set_tests_properties(keyring PROPERTIES LABELS keyring TIMEOUT 300
        ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;QM_BINARY_DIR=${CMAKE_BINARY_DIR}")
      continue()
    endif()
    qm_add_gtest_suites(test_${name} ${name}
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;QM_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# bench/*.cpp -> one program each; files starting with bench_ use Google Benchmark's main.
function(qm_add_benchmarks)
  find_package(benchmark REQUIRED)
  # One precompiled header for every program here, as for the test programs: parsing these headers
  # was half of each program's optimised compile. Google Benchmark's header stays out, since the
  # generators do not link the library its header needs.
  add_library(qm_bench_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  set_target_properties(qm_bench_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qm_bench_pch PRIVATE -fPIE)
  target_link_libraries(qm_bench_pch PRIVATE quillmere_core qm_test_support)
  target_precompile_headers(qm_bench_pch PRIVATE <nlohmann/json.hpp> <fmt/format.h> <filesystem> <string> <vector>
    <chrono> <algorithm> <optional> <memory>)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE quillmere_core qm_test_support)
    target_precompile_headers(${name} REUSE_FROM qm_bench_pch)
    if(name MATCHES "_bench$")
      target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main)
    endif()
  endforeach()
endfunction()
