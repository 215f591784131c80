# A parent project adds the source tree with add_subdirectory (tests, examples and benchmarks
# off, as for any subproject) and links velboxfilter::velimage: its host must name
# libvelimage.so by file name, start from its build folder, and start again once the parent has
# installed it beside the libraries.
# Variables: SOURCE_DIR (tests/relocation), VELBOXFILTER_SOURCE_DIR, WORK (scratch directory),
# C_COMPILER, CXX_COMPILER, GENERATOR, READELF.

function(run)
  cmake_parse_arguments(RUN "" "OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH -- ${RUN_COMMAND}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN RUN_COMMAND " " shown)
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  if(RUN_OUTPUT)
    set(${RUN_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# Runs `host`, which must compute correctly with the libvelimage.so at `expected`.
function(expect_runs host expected)
  run(COMMAND "${host}" OUTPUT report)
  string(REGEX MATCH "loaded [^\n]*/libvelimage\\.so" line "${report}")
  string(SUBSTRING "${line}" 7 -1 path)
  if(NOT report MATCHES "box sums correct" OR NOT path)
    message(FATAL_ERROR "${host}:\n${report}")
  endif()
  file(REAL_PATH "${path}" path)
  file(REAL_PATH "${expected}" expected)
  if(NOT path STREQUAL expected)
    message(FATAL_ERROR "${host} loaded ${path}, expected ${expected}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(build "${WORK}/build")
run(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/subdirectory_consumer" -B "${build}"
            -G "${GENERATOR}" -DCMAKE_C_COMPILER=${C_COMPILER}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
            "-DVELBOXFILTER_SOURCE_DIR=${VELBOXFILTER_SOURCE_DIR}" -DVELBOXFILTER_INSTALL=ON
            "-DCMAKE_INSTALL_PREFIX=${WORK}/installed")
run(COMMAND ${CMAKE_COMMAND} --build "${build}")
run(COMMAND ${READELF} -d "${build}/velimage_consumer" OUTPUT dynamic)
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libvelimage\\.so\\]")
  message(FATAL_ERROR "the host does not need libvelimage.so by file name:\n${dynamic}")
endif()
expect_runs("${build}/velimage_consumer" "${build}/velboxfilter/src/companion/libvelimage.so")
run(COMMAND ${CMAKE_COMMAND} --install "${build}")
expect_runs("${WORK}/installed/bin/pelkor/velimage_consumer"
            "${WORK}/installed/bin/pelkor/libvelimage.so")
message(STATUS "a parent project's host of velboxfilter::velimage runs from its build folder and installed")
file(REMOVE_RECURSE "${WORK}")
