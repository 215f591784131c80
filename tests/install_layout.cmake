# Installs the build into a fresh prefix and checks where the files land.
# Run with -DBUILD_DIR=<build tree> -DPREFIX=<empty directory> -DWITH_TBB_RUNTIME=<ON|OFF>
# -DTBB_SONAME=<soname of the TBB runtime> -DBUILD_TYPE=<the build's CMAKE_BUILD_TYPE>
# -DLIBRARY_PATH=<the library below the root> -DRUNTIME_DIR=<the runtime's directory below it>
# -DLIBRARY_DIR=<its directory> (cmake/VelboxfilterLayout.cmake)
# -DPYTHON_PACKAGE=<source directory of the Python package>.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
string(TOLOWER "${BUILD_TYPE}" targets_config)
if(targets_config STREQUAL "")
  set(targets_config noconfig)
endif()
set(expected
  ${LIBRARY_PATH}
  ${LIBRARY_DIR}/libvelimage.so
  include/velboxfilter.h
  include/velimage.h
  lib/cmake/velboxfilter/velboxfilterConfig.cmake
  lib/cmake/velboxfilter/velboxfilterConfigVersion.cmake
  lib/cmake/velboxfilter/velboxfilterTargets.cmake
  lib/cmake/velboxfilter/velboxfilterTargets-${targets_config}.cmake
  lib/pkgconfig/velboxfilter.pc
  lib/pkgconfig/velimage.pc)
# Every module of the package and of its subpackages (velboxfilter.dask).
file(GLOB_RECURSE python_modules RELATIVE "${PYTHON_PACKAGE}" "${PYTHON_PACKAGE}/*.py")
foreach(module IN LISTS python_modules)
  list(APPEND expected python/velboxfilter/${module})
endforeach()
if(WITH_TBB_RUNTIME)
  list(APPEND expected ${RUNTIME_DIR}/${TBB_SONAME})
  # A regular file: a symlink copied from the system would dangle once the tree is moved.
  if(IS_SYMLINK "${PREFIX}/${RUNTIME_DIR}/${TBB_SONAME}")
    message(FATAL_ERROR "${RUNTIME_DIR}/${TBB_SONAME} is a symbolic link")
  endif()
endif()
list(SORT expected)
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" LIST_DIRECTORIES false "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: ${installed}\nexpected: ${expected}")
endif()

# The generated package keeps the library linked by name.
file(READ "${PREFIX}/lib/cmake/velboxfilter/velboxfilterTargets-${targets_config}.cmake" targets)
if(NOT targets MATCHES "IMPORTED_NO_SONAME_[A-Z]* \"TRUE\"")
  message(FATAL_ERROR "the package does not mark the library IMPORTED_NO_SONAME:\n${targets}")
endif()

# Components that cannot work alone bring the runtime with them: each installed alone into an
# empty prefix holds both libraries and, where the tree bundles it, the TBB runtime.
set(runtime_files ${LIBRARY_PATH} ${LIBRARY_DIR}/libvelimage.so)
if(WITH_TBB_RUNTIME)
  list(APPEND runtime_files ${RUNTIME_DIR}/${TBB_SONAME})
endif()
foreach(component runtime development python)
  set(alone "${PREFIX}-${component}")
  file(REMOVE_RECURSE "${alone}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${alone}"
                          --component ${component}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed: ${status}")
  endif()
  foreach(file IN LISTS runtime_files)
    if(NOT EXISTS "${alone}/${file}")
      message(FATAL_ERROR "the ${component} component installed alone lacks ${file}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${alone}")
endforeach()
