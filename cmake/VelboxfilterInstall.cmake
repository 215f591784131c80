# Installation rules. The tree is relocatable: the libraries find the TBB runtime through their
# $ORIGIN-relative DT_RPATH, and the CMake and pkg-config packages locate the tree from their own
# position, so an installation works wherever it is copied.
#
#   <VELBOXFILTER_LIBRARY_DIR>/libvelboxfilter.so    (cmake/VelboxfilterLayout.cmake)
#   <VELBOXFILTER_LIBRARY_DIR>/libvelimage.so      (the companion library)
#   include/velboxfilter.h, include/velimage.h
#   <VELBOXFILTER_RUNTIME_DIR>/<TBB runtime, under its soname>  (VELBOXFILTER_INSTALL_TBB_RUNTIME)
#   lib/cmake/velboxfilter/velboxfilterConfig.cmake, velboxfilterConfigVersion.cmake,
#                          velboxfilterTargets.cmake, velboxfilterTargets-<build type>.cmake
#   lib/pkgconfig/velboxfilter.pc, lib/pkgconfig/velimage.pc
#   python/velboxfilter/                              the Python package (PYTHONPATH=<tree>/python)
#
# Components: runtime (the libraries and the TBB runtime), development (headers, CMake and
# pkg-config packages), python and, on request, examples (examples/CMakeLists.txt). Each of
# development, python and examples brings the runtime with it, so that any one of them
# installed alone works: cmake --install <build> --component examples gives a host that starts.
# The Debian packages are made from components of their own (cmake/VelboxfilterDebianPackages.cmake).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(VELBOXFILTER_INSTALL_TBB_RUNTIME
  "Install the TBB runtime the library is built against into ${VELBOXFILTER_RUNTIME_DIR}" ON)

# Paths below the installation root besides those of cmake/VelboxfilterLayout.cmake.
set(VELBOXFILTER_CMAKE_DIR lib/cmake/velboxfilter)
set(VELBOXFILTER_PKGCONFIG_DIR lib/pkgconfig)

# velboxfilter_install_libraries(COMPONENT <name> [ROOT <dir/>] [EXPORT <export set>]
#                                [TBB_RUNTIME] [EXCLUDE_FROM_ALL] [PERMISSIONS <permissions>...])
# Installs both libraries into <ROOT><VELBOXFILTER_LIBRARY_DIR> (ROOT: a directory below the
# prefix with a trailing slash, or nothing for the prefix itself) and, with TBB_RUNTIME, the TBB
# runtime into <ROOT><VELBOXFILTER_RUNTIME_DIR>, where their DT_RPATH looks for it.
function(velboxfilter_install_libraries)
  cmake_parse_arguments(PARSE_ARGV 0 arg "TBB_RUNTIME;EXCLUDE_FROM_ALL" "COMPONENT;ROOT;EXPORT"
                        "PERMISSIONS")
  set(options COMPONENT ${arg_COMPONENT})
  if(arg_EXCLUDE_FROM_ALL)
    list(APPEND options EXCLUDE_FROM_ALL)
  endif()
  set(export "")
  if(arg_EXPORT)
    set(export EXPORT ${arg_EXPORT})
  endif()
  set(permissions "")
  if(arg_PERMISSIONS)
    set(permissions PERMISSIONS ${arg_PERMISSIONS})
  endif()
  install(TARGETS velboxfilter velimage ${export}
    LIBRARY DESTINATION ${arg_ROOT}${VELBOXFILTER_LIBRARY_DIR} ${permissions}
    ${options})
  if(arg_TBB_RUNTIME)
    # The file the library was linked against, copied as a regular file (not the symlink the
    # package may point to) and named after its soname, which is what the library's DT_NEEDED
    # asks for: libtbb.so.12 for oneTBB.
    install(CODE "
      file(REAL_PATH [[$<TARGET_FILE:TBB::tbb>]] velboxfilter_tbb_runtime)
      set(velboxfilter_tbb_soname [[$<TARGET_SONAME_FILE_NAME:TBB::tbb>]])
      if(NOT velboxfilter_tbb_soname)
        message(FATAL_ERROR \"the TBB runtime \${velboxfilter_tbb_runtime} has no soname\")
      endif()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${arg_ROOT}${VELBOXFILTER_RUNTIME_DIR}\"
           TYPE FILE FILES \"\${velboxfilter_tbb_runtime}\"
           RENAME \"\${velboxfilter_tbb_soname}\"
           PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)"
      ${options})
  endif()
endfunction()

# velboxfilter_install_development(COMPONENT <name> EXPORT <export set> OUTPUT <build subdir>
#     CMAKE_DIR <dir> PKGCONFIG_DIR <dir> PC_PREFIX <prefix> LIBRARY_ROOT <dir/> [EXCLUDE_FROM_ALL])
# Installs the headers, the CMake package of the export set (velboxfilter::velboxfilter and
# velboxfilter::velimage) into CMAKE_DIR, and velboxfilter.pc and velimage.pc into
# PKGCONFIG_DIR, whose prefix is PC_PREFIX and whose libdir is
# <prefix>/<LIBRARY_ROOT><VELBOXFILTER_LIBRARY_DIR>. The generated files go to
# <build>/<OUTPUT>/ first.
function(velboxfilter_install_development)
  cmake_parse_arguments(PARSE_ARGV 0 arg "EXCLUDE_FROM_ALL"
    "COMPONENT;EXPORT;OUTPUT;CMAKE_DIR;PKGCONFIG_DIR;PC_PREFIX;LIBRARY_ROOT" "")
  set(options COMPONENT ${arg_COMPONENT})
  if(arg_EXCLUDE_FROM_ALL)
    list(APPEND options EXCLUDE_FROM_ALL)
  endif()
  set(output ${PROJECT_BINARY_DIR}/${arg_OUTPUT})
  install(FILES ${PROJECT_SOURCE_DIR}/include/velboxfilter.h ${PROJECT_SOURCE_DIR}/include/velimage.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${options})

  # The targets file is generated; it locates the tree from its own directory, and it keeps the
  # libraries' IMPORTED_NO_SONAME (set from NO_SONAME), with which CMake links them by name
  # (-L<dir> -lvelboxfilter), so that a consumer's DT_NEEDED records "libvelboxfilter.so".
  install(EXPORT ${arg_EXPORT}
    FILE velboxfilterTargets.cmake
    NAMESPACE velboxfilter::
    DESTINATION ${arg_CMAKE_DIR}
    ${options})
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/velboxfilterConfig.cmake.in
    ${output}/velboxfilterConfig.cmake
    INSTALL_DESTINATION ${arg_CMAKE_DIR})
  write_basic_package_version_file(
    ${output}/velboxfilterConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES ${output}/velboxfilterConfig.cmake ${output}/velboxfilterConfigVersion.cmake
    DESTINATION ${arg_CMAKE_DIR} ${options})

  set(VELBOXFILTER_PC_PREFIX "${arg_PC_PREFIX}")
  set(VELBOXFILTER_PC_LIBDIR "${arg_LIBRARY_ROOT}${VELBOXFILTER_LIBRARY_DIR}")
  foreach(library velboxfilter velimage)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${library}.pc.in ${output}/${library}.pc @ONLY)
    install(FILES ${output}/${library}.pc DESTINATION ${arg_PKGCONFIG_DIR} ${options})
  endforeach()
endfunction()

# The relocatable tree.
set(velboxfilter_tbb_runtime "")
if(VELBOXFILTER_INSTALL_TBB_RUNTIME)
  set(velboxfilter_tbb_runtime TBB_RUNTIME)
endif()
velboxfilter_install_libraries(COMPONENT runtime EXPORT velboxfilterTargets
                               ${velboxfilter_tbb_runtime})
foreach(component development python examples)
  velboxfilter_install_libraries(COMPONENT ${component} EXCLUDE_FROM_ALL
                                 ${velboxfilter_tbb_runtime})
endforeach()

# pkg-config files with a prefix relative to their own directory (${pcfiledir}).
string(REGEX REPLACE "[^/]+" ".." velboxfilter_pc_to_prefix ${VELBOXFILTER_PKGCONFIG_DIR})
velboxfilter_install_development(COMPONENT development EXPORT velboxfilterTargets
  OUTPUT package
  CMAKE_DIR ${VELBOXFILTER_CMAKE_DIR}
  PKGCONFIG_DIR ${VELBOXFILTER_PKGCONFIG_DIR}
  PC_PREFIX "\${pcfiledir}/${velboxfilter_pc_to_prefix}"
  LIBRARY_ROOT "")

# The Python package, which finds the libraries at ../../bin/pelkor from its own directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velboxfilter
  DESTINATION python
  COMPONENT python
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE)

include(VelboxfilterDebianPackages)
