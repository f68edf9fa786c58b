# tests/fuzz/<reader>.cpp -> fuzz_<reader>, one libFuzzer entry point per reader of outside bytes.
# Without QM_FUZZ each target is linked with a replay main and its corpus runs as a sanitizer test
# (any compiler); with QM_FUZZ (clang, scripts/fuzz) it is linked with libFuzzer and every library
# it calls carries coverage instrumentation.
option(QM_FUZZ "Build the fuzz targets with libFuzzer (clang) instead of as corpus replays" OFF)
if(QM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(qm_add_fuzz_targets)
  set(dir ${CMAKE_SOURCE_DIR}/tests/fuzz)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/replay_main\\.cpp$")
  if(NOT QM_FUZZ)
    # One replay main for every target: compiled once, not once per target.
    add_library(qm_fuzz_replay OBJECT ${dir}/replay_main.cpp)
    set_target_properties(qm_fuzz_replay PROPERTIES UNITY_BUILD OFF)
  endif()
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    set(target fuzz_${name})
    add_executable(${target} ${src})
    # The page bridge's reader lives with the window shell, which the core leaves out.
    if(name STREQUAL "page_bridge")
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/gtk/bridge_message.cpp)
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE quillmere_core)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    if(QM_FUZZ)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${target} PRIVATE qm_fuzz_replay)
      add_test(NAME FuzzReplay.${name} COMMAND ${target} ${dir}/corpus/${name})
      set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS fuzz TIMEOUT 120
        ENVIRONMENT "ASAN_OPTIONS=hard_rss_limit_mb=2048;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    endif()
  endforeach()
  # Writes the seed corpus with the test fixture builders; built on demand (scripts/fuzz --seeds).
  if(TARGET qm_test_support)
    add_executable(fuzz_write_seeds EXCLUDE_FROM_ALL ${dir}/seeds/write_seeds.cpp)
    target_link_libraries(fuzz_write_seeds PRIVATE qm_test_support)
  endif()
endfunction()
