# Installs the build, moves the tree, and checks that hosts find the library and the bundled TBB
# runtime inside the moved tree:
#   (a) a host that dlopens the library (LIBRARY_PATH below the tree) loads the TBB runtime from
#       RUNTIME_DIR, even
#       with LD_LIBRARY_PATH naming a directory that holds another copy of that runtime;
#   (b) hosts linked through the CMake package and through pkg-config build, and run from the
#       tree after it has been moved once more, with no absolute build path in their files.
# Variables: BUILD_DIR, WORK (scratch directory), SOURCE_DIR (this directory), DLOPEN_HOST,
# TBB_RUNTIME (the runtime the library was built against), TBB_SONAME, C_COMPILER, GENERATOR,
# PKG_CONFIG, READELF, and the layout (cmake/VelboxfilterLayout.cmake): LIBRARY_DIR, LIBRARY_PATH
# and RUNTIME_DIR below the installation root.

include("${CMAKE_CURRENT_LIST_DIR}/consumer_steps.cmake")

# Checks where a host's report says the library and TBB came from.
function(expect_loaded_from_tree report tree)
  file(REAL_PATH "${tree}" tree)
  loaded_path("${report}" libvelboxfilter.so library)
  expect_equal("library loaded from" "${library}" "${tree}/${LIBRARY_PATH}")
  loaded_path("${report}" ${TBB_SONAME} runtime)
  expect_equal("TBB runtime loaded from" "${runtime}" "${tree}/${RUNTIME_DIR}/${TBB_SONAME}")
endfunction()

# A linked host must name the library by file name and reach it through $ORIGIN, and must hold
# no path of the build tree at all (which contains the scratch directory and every tree).
function(expect_relocatable_binary binary)
  expect_needed_by_name("${binary}" libvelboxfilter.so dynamic)
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" paths "${dynamic}")
  if(NOT paths MATCHES "\\[\\$ORIGIN\\]$")
    message(FATAL_ERROR "${binary} has run-time path '${paths}', expected $ORIGIN")
  endif()
  file(STRINGS "${binary}" strings)
  foreach(s IN LISTS strings)
    string(FIND "${s}" "${BUILD_DIR}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${binary} records a build path: ${s}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/decoy")
run(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK}/staged")
file(RENAME "${WORK}/staged" "${WORK}/moved")
set(tree "${WORK}/moved")
# Another copy of the same TBB runtime, under its soname, for LD_LIBRARY_PATH to offer.
file(COPY_FILE "${TBB_RUNTIME}" "${WORK}/decoy/${TBB_SONAME}")
set(decoy_env "LD_LIBRARY_PATH=${WORK}/decoy")

# (a) dlopen from the moved tree.
run(COMMAND "${DLOPEN_HOST}" "${tree}/${LIBRARY_PATH}" ENV ${decoy_env}
    OUTPUT report)
expect_loaded_from_tree("${report}" "${tree}")

# (b) A host built with find_package, installed into the tree.
build_consumer_project("${SOURCE_DIR}/consumer" "${WORK}/consumer-build"
                       "-DCMAKE_PREFIX_PATH=${tree}" "-DCMAKE_INSTALL_PREFIX=${tree}"
                       "-DHOST_DIR=${LIBRARY_DIR}")
run(COMMAND ${CMAKE_COMMAND} --install "${WORK}/consumer-build")

# (b) A host built with pkg-config, placed in the tree.
build_pkg_config_host("${tree}" velboxfilter "${SOURCE_DIR}/consumer.c"
                      "${tree}/${LIBRARY_DIR}/consumer_pkgconfig" "$ORIGIN")

# Move the tree, hosts included, once more; nothing may still point at the old place.
file(MAKE_DIRECTORY "${WORK}/elsewhere")
file(RENAME "${tree}" "${WORK}/elsewhere/tree")
set(tree "${WORK}/elsewhere/tree")
foreach(host consumer_cmake consumer_pkgconfig)
  expect_relocatable_binary("${tree}/${LIBRARY_DIR}/${host}")
  run(COMMAND "${tree}/${LIBRARY_DIR}/${host}" ENV ${decoy_env} OUTPUT report)
  expect_loaded_from_tree("${report}" "${tree}")
endforeach()
run(COMMAND "${DLOPEN_HOST}" "${tree}/${LIBRARY_PATH}" ENV ${decoy_env}
    OUTPUT report)
expect_loaded_from_tree("${report}" "${tree}")
message(STATUS "hosts load the library and ${TBB_SONAME} from the moved tree")
