# Installs the build into a fresh prefix and checks where the files land.
# Run with -DBUILD_DIR=<build tree> -DPREFIX=<empty directory>.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(expected bin/pelkor/libvelboxfilter.so include/velboxfilter.h)
  if(NOT EXISTS "${PREFIX}/${expected}")
    message(FATAL_ERROR "the installation lacks ${expected}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL "bin/pelkor/libvelboxfilter.so;include/velboxfilter.h")
  message(FATAL_ERROR "unexpected installed files: ${installed}")
endif()
