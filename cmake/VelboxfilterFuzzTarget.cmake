# A differential fuzz target and its committed corpus:
#   velboxfilter_fuzz_target(NAME SOURCE CORPUS [LIBRARIES ...])
# SOURCE defines LLVMFuzzerTestOneInput; CORPUS is the directory of its named seed inputs,
# relative to the calling directory; LIBRARIES, what it links (object libraries of the code under
# test, which are then compiled with the build's sanitizers and coverage flags).
#
# In the fuzz build (VELBOXFILTER_FUZZER) this is the libFuzzer executable NAME. In every other
# test build it is NAME_replay, the same source with a plain main (tests/fuzz/replay_main.cpp)
# that runs every input of CORPUS once, and the CTest NAME_corpus_replay; where valgrind is found
# also NAME_corpus_replay_memcheck (label memcheck). So the corpus is replayed by g++ and clang,
# under the sanitizers and under valgrind.
function(velboxfilter_fuzz_target name source corpus)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "LIBRARIES")
  if(VELBOXFILTER_FUZZER)
    set(executable ${name})
    add_executable(${executable} ${source})
    target_link_options(${executable} PRIVATE -fsanitize=fuzzer)
  else()
    set(executable ${name}_replay)
    add_executable(${executable} ${source} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  target_include_directories(${executable} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${executable} PRIVATE ${arg_LIBRARIES})
  target_compile_features(${executable} PRIVATE cxx_std_17)
  velboxfilter_warnings(${executable})
  velboxfilter_exact_fp(${executable})
  if(NOT VELBOXFILTER_FUZZER)
    get_filename_component(corpus "${corpus}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME ${name}_corpus_replay COMMAND ${executable} "${corpus}")
    velboxfilter_memcheck_test(${name}_corpus_replay_memcheck
                               $<TARGET_FILE:${executable}> "${corpus}")
  endif()
endfunction()
