# Hosts of the companion library outside an installed tree, linked through the CMake package and
# through pkg-config: each must name libvelimage.so by file name, start from its build folder and
# after its own installation, and load libvelimage and the bundled TBB runtime from the tree;
# then the same again, built afresh, after the tree has been moved.
# Variables: BUILD_DIR, WORK (scratch directory), SOURCE_DIR (this directory), TBB_SONAME,
# C_COMPILER, GENERATOR, PKG_CONFIG, READELF, and the layout (cmake/VelboxfilterLayout.cmake):
# LIBRARY_DIR and RUNTIME_DIR below the installation root.

include("${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake")

# Runs `host` and checks its call and where libvelimage and TBB came from.
function(expect_runs_from_tree host tree)
  file(REAL_PATH "${tree}" tree)
  expect_velimage_host("${host}" "${tree}/${LIBRARY_DIR}/libvelimage.so" report)
  loaded_path("${report}" ${TBB_SONAME} runtime)
  expect_equal("${host}: TBB runtime loaded from" "${runtime}"
               "${tree}/${RUNTIME_DIR}/${TBB_SONAME}")
endfunction()

# Builds both hosts against `tree` in ${WORK}/<label>, runs them from their build folders,
# installs them into ${WORK}/<label>/installed/bin and runs them from there.
function(build_and_run_hosts tree label)
  set(work "${WORK}/${label}")
  # CMake: find_package(velboxfilter) and velboxfilter::velimage.
  build_consumer_project("${SOURCE_DIR}/velimage_consumer" "${work}/cmake-build"
                         "-DCMAKE_PREFIX_PATH=${tree}" "-DCMAKE_INSTALL_PREFIX=${work}/installed")
  expect_needed_by_name("${work}/cmake-build/velimage_consumer" libvelimage.so dynamic)
  expect_runs_from_tree("${work}/cmake-build/velimage_consumer" "${tree}")
  run(COMMAND ${CMAKE_COMMAND} --install "${work}/cmake-build")
  expect_runs_from_tree("${work}/installed/bin/velimage_consumer" "${tree}")

  # pkg-config, with the run path to its libdir that the file's comment asks for.
  pkg_config("${tree}" libdir --variable=libdir velimage)
  file(MAKE_DIRECTORY "${work}/pkgconfig-build")
  set(host "${work}/pkgconfig-build/velimage_consumer_pc")
  build_pkg_config_host("${tree}" velimage "${SOURCE_DIR}/velimage_consumer.c" "${host}"
                        "${libdir}")
  expect_needed_by_name("${host}" libvelimage.so dynamic)
  expect_runs_from_tree("${host}" "${tree}")
  file(COPY "${host}" DESTINATION "${work}/installed/bin")
  expect_runs_from_tree("${work}/installed/bin/velimage_consumer_pc" "${tree}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
run(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK}/tree")
build_and_run_hosts("${WORK}/tree" in-place)
file(MAKE_DIRECTORY "${WORK}/elsewhere")
file(RENAME "${WORK}/tree" "${WORK}/elsewhere/moved")
build_and_run_hosts("${WORK}/elsewhere/moved" moved)
message(STATUS "velimage hosts of the CMake package and of pkg-config run from the tree and the moved tree")
file(REMOVE_RECURSE "${WORK}")
