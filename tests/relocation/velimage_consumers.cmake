# Hosts of the companion library outside an installed tree, linked through the CMake package and
# through pkg-config: each must name libvelimage.so by file name, start from its build folder and
# after its own installation, and load libvelimage and the bundled TBB runtime from the tree;
# then the same again, built afresh, after the tree has been moved.
# Variables: BUILD_DIR, WORK (scratch directory), SOURCE_DIR (this directory), TBB_SONAME,
# C_COMPILER, GENERATOR, PKG_CONFIG, READELF, and the layout (cmake/VelboxfilterLayout.cmake):
# LIBRARY_DIR and RUNTIME_DIR below the installation root.

function(run)
  cmake_parse_arguments(RUN "" "OUTPUT" "COMMAND;ENV" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${RUN_ENV} --
                          ${RUN_COMMAND}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN RUN_COMMAND " " shown)
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  if(RUN_OUTPUT)
    set(${RUN_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# The real path of the one loaded object called `name`, from a host's "loaded <path>" lines.
function(loaded_path report name result)
  string(REGEX MATCHALL "loaded [^\n]*" lines "${report}")
  set(found "")
  foreach(line IN LISTS lines)
    string(SUBSTRING "${line}" 7 -1 path)
    get_filename_component(file "${path}" NAME)
    if(file STREQUAL name)
      list(APPEND found "${path}")
    endif()
  endforeach()
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one loaded ${name}, found ${count}: ${found}\n${report}")
  endif()
  file(REAL_PATH "${found}" real)
  set(${result} "${real}" PARENT_SCOPE)
endfunction()

# Runs `host` and checks its call and where libvelimage and TBB came from.
function(expect_runs_from_tree host tree)
  run(COMMAND "${host}" OUTPUT report)
  if(NOT report MATCHES "box sums correct")
    message(FATAL_ERROR "${host}: ${report}")
  endif()
  file(REAL_PATH "${tree}" tree)
  loaded_path("${report}" libvelimage.so library)
  loaded_path("${report}" ${TBB_SONAME} runtime)
  if(NOT library STREQUAL "${tree}/${LIBRARY_DIR}/libvelimage.so"
     OR NOT runtime STREQUAL "${tree}/${RUNTIME_DIR}/${TBB_SONAME}")
    message(FATAL_ERROR "${host} loaded ${library} and ${runtime}, not those of ${tree}")
  endif()
endfunction()

function(expect_needed_by_name binary)
  run(COMMAND ${READELF} -d "${binary}" OUTPUT dynamic)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
  if(NOT needed MATCHES "\\[libvelimage\\.so\\]")
    message(FATAL_ERROR "${binary} does not need libvelimage.so by file name:\n${dynamic}")
  endif()
endfunction()

# Builds both hosts against `tree` in ${WORK}/<label>, runs them from their build folders,
# installs them into ${WORK}/<label>/installed/bin and runs them from there.
function(build_and_run_hosts tree label)
  set(work "${WORK}/${label}")
  # CMake: find_package(velboxfilter) and velboxfilter::velimage.
  run(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/velimage_consumer" -B "${work}/cmake-build"
              -G "${GENERATOR}" -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release
              "-DCMAKE_PREFIX_PATH=${tree}" "-DCMAKE_INSTALL_PREFIX=${work}/installed")
  run(COMMAND ${CMAKE_COMMAND} --build "${work}/cmake-build")
  expect_needed_by_name("${work}/cmake-build/velimage_consumer")
  expect_runs_from_tree("${work}/cmake-build/velimage_consumer" "${tree}")
  run(COMMAND ${CMAKE_COMMAND} --install "${work}/cmake-build")
  expect_runs_from_tree("${work}/installed/bin/velimage_consumer" "${tree}")

  # pkg-config, with the run path to its libdir that the file's comment asks for.
  set(pc_env "PKG_CONFIG_PATH=${tree}/lib/pkgconfig")
  run(COMMAND ${PKG_CONFIG} --cflags velimage ENV ${pc_env} OUTPUT cflags)
  run(COMMAND ${PKG_CONFIG} --libs velimage ENV ${pc_env} OUTPUT libs)
  run(COMMAND ${PKG_CONFIG} --variable=libdir velimage ENV ${pc_env} OUTPUT libdir)
  string(STRIP "${libdir}" libdir)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  file(MAKE_DIRECTORY "${work}/pkgconfig-build")
  set(host "${work}/pkgconfig-build/velimage_consumer_pc")
  run(COMMAND ${C_COMPILER} ${cflags} -I${SOURCE_DIR} "${SOURCE_DIR}/velimage_consumer.c"
              -o "${host}" ${libs} "-Wl,-rpath,${libdir}")
  expect_needed_by_name("${host}")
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
