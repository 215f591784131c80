# Installs the build into a fresh prefix and checks where the files land.
# Run with -DBUILD_DIR=<build tree> -DPREFIX=<empty directory> -DWITH_TBB_RUNTIME=<ON|OFF>
# -DTBB_SONAME=<soname of the TBB runtime> -DPYTHON_PACKAGE=<source directory of the Python
# package>.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(expected
  bin/pelkor/libvelboxfilter.so
  bin/pelkor/libvelimage.so
  include/velboxfilter.h
  include/velimage.h
  lib/cmake/velboxfilter/velboxfilterConfig.cmake
  lib/cmake/velboxfilter/velboxfilterConfigVersion.cmake
  lib/pkgconfig/velboxfilter.pc)
# Every module of the package and of its subpackages (velboxfilter.dask).
file(GLOB_RECURSE python_modules RELATIVE "${PYTHON_PACKAGE}" "${PYTHON_PACKAGE}/*.py")
foreach(module IN LISTS python_modules)
  list(APPEND expected python/velboxfilter/${module})
endforeach()
if(WITH_TBB_RUNTIME)
  list(APPEND expected sys/os/pelkor/${TBB_SONAME})
  # A regular file: a symlink copied from the system would dangle once the tree is moved.
  if(IS_SYMLINK "${PREFIX}/sys/os/pelkor/${TBB_SONAME}")
    message(FATAL_ERROR "sys/os/pelkor/${TBB_SONAME} is a symbolic link")
  endif()
endif()
list(SORT expected)
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" LIST_DIRECTORIES false "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: ${installed}\nexpected: ${expected}")
endif()
