# Installation rules. The tree is relocatable: the library finds the TBB runtime through its
# $ORIGIN-relative DT_RPATH, and the CMake and pkg-config packages locate the tree from their own
# position, so an installation works wherever it is copied.
#
#   bin/pelkor/libvelboxfilter.so
#   bin/pelkor/libvelimage.so                         (the companion library)
#   include/velboxfilter.h
#   include/velimage.h
#   sys/os/pelkor/<TBB runtime, under its soname>     (VELBOXFILTER_INSTALL_TBB_RUNTIME)
#   lib/cmake/velboxfilter/velboxfilterConfig.cmake, velboxfilterConfigVersion.cmake
#   lib/pkgconfig/velboxfilter.pc
#   python/velboxfilter/                              the Python package (PYTHONPATH=<tree>/python)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(VELBOXFILTER_INSTALL_TBB_RUNTIME
  "Install the TBB runtime the library is built against into sys/os/pelkor" ON)

# Paths below the installation root. The library's directory and the runtime directory are fixed:
# the library's DT_RPATH ($ORIGIN/../../sys/os/pelkor) and libvelboxfilter_relative_path name them.
set(VELBOXFILTER_LIBRARY_DIR bin/pelkor)
set(VELBOXFILTER_LIBRARY_FILE ${VELBOXFILTER_LIBRARY_DIR}/libvelboxfilter.so)
set(VELBOXFILTER_RUNTIME_DIR sys/os/pelkor)
set(VELBOXFILTER_CMAKE_DIR lib/cmake/velboxfilter)
set(VELBOXFILTER_PKGCONFIG_DIR lib/pkgconfig)

install(TARGETS velboxfilter
  LIBRARY DESTINATION ${VELBOXFILTER_LIBRARY_DIR}
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/velboxfilter.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

# The companion library sits beside libvelboxfilter and has the same search path.
install(TARGETS velimage
  LIBRARY DESTINATION ${VELBOXFILTER_LIBRARY_DIR}
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/velimage.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

if(VELBOXFILTER_INSTALL_TBB_RUNTIME)
  # The file the library was linked against, copied as a regular file (not the symlink the
  # package may point to) and named after its soname, which is what the library's DT_NEEDED
  # asks for: libtbb.so.12 for oneTBB.
  install(CODE "
    file(REAL_PATH [[$<TARGET_FILE:TBB::tbb>]] velboxfilter_tbb_runtime)
    set(velboxfilter_tbb_soname [[$<TARGET_SONAME_FILE_NAME:TBB::tbb>]])
    if(NOT velboxfilter_tbb_soname)
      message(FATAL_ERROR \"the TBB runtime \${velboxfilter_tbb_runtime} has no soname\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VELBOXFILTER_RUNTIME_DIR}\"
         TYPE FILE FILES \"\${velboxfilter_tbb_runtime}\"
         RENAME \"\${velboxfilter_tbb_soname}\"
         PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)"
    COMPONENT runtime)
endif()

# CMake package: find_package(velboxfilter CONFIG) -> velboxfilter::velboxfilter.
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/velboxfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/velboxfilterConfig.cmake
  INSTALL_DESTINATION ${VELBOXFILTER_CMAKE_DIR}
  PATH_VARS VELBOXFILTER_LIBRARY_FILE CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/velboxfilterConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/velboxfilterConfig.cmake
  ${PROJECT_BINARY_DIR}/package/velboxfilterConfigVersion.cmake
  DESTINATION ${VELBOXFILTER_CMAKE_DIR}
  COMPONENT development)

# pkg-config file; its prefix is relative to the file's own directory (${pcfiledir}).
string(REGEX REPLACE "[^/]+" ".." VELBOXFILTER_PC_TO_PREFIX ${VELBOXFILTER_PKGCONFIG_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/velboxfilter.pc.in
  ${PROJECT_BINARY_DIR}/package/velboxfilter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/velboxfilter.pc
  DESTINATION ${VELBOXFILTER_PKGCONFIG_DIR}
  COMPONENT development)

# The Python package, which finds the libraries at ../../bin/pelkor from its own directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velboxfilter
  DESTINATION python
  COMPONENT python
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE)
