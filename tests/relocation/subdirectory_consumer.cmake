# A parent project adds the source tree with add_subdirectory (tests, examples and benchmarks
# off, as for any subproject) and links velboxfilter::velimage: its host must name
# libvelimage.so by file name, start from its build folder, and start again once the parent has
# installed it beside the libraries.
# Variables: SOURCE_DIR (tests/relocation), VELBOXFILTER_SOURCE_DIR, WORK (scratch directory),
# C_COMPILER, CXX_COMPILER, GENERATOR, READELF.

include("${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake")

file(REMOVE_RECURSE "${WORK}")
set(build "${WORK}/build")
build_consumer_project("${SOURCE_DIR}/subdirectory_consumer" "${build}"
                       -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                       "-DVELBOXFILTER_SOURCE_DIR=${VELBOXFILTER_SOURCE_DIR}"
                       -DVELBOXFILTER_INSTALL=ON "-DCMAKE_INSTALL_PREFIX=${WORK}/installed")
expect_needed_by_name("${build}/velimage_consumer" libvelimage.so dynamic)
expect_velimage_host("${build}/velimage_consumer"
                     "${build}/velboxfilter/src/companion/libvelimage.so" report)
run(COMMAND ${CMAKE_COMMAND} --install "${build}")
expect_velimage_host("${WORK}/installed/bin/pelkor/velimage_consumer"
                     "${WORK}/installed/bin/pelkor/libvelimage.so" report)
message(STATUS "a parent project's host of velboxfilter::velimage runs from its build folder and installed")
file(REMOVE_RECURSE "${WORK}")
