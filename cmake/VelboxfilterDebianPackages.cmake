# Debian packages, made by CPack from a build:  cmake --build <build> --target package
#
#   libvelboxfilter1      the two libraries, in the private directory
#                         /usr/lib/<multiarch>/velboxfilter/bin/pelkor (the layout hosts rely on,
#                         below a root of the package's own); the TBB runtime is Debian's
#                         libtbb12, found by the loader's default search, not a bundled copy
#   libvelboxfilter-dev   /usr/include/velboxfilter.h, velimage.h; the CMake package in
#                         /usr/lib/<multiarch>/cmake/velboxfilter; velboxfilter.pc and velimage.pc
#                         in /usr/lib/<multiarch>/pkgconfig
#   python3-velboxfilter  the Python package in /usr/lib/python3/dist-packages/velboxfilter, for
#                         Debian's python3, with links in its bin/pelkor to the libraries of
#                         libvelboxfilter1, where the package's loader looks first
#
# Each has /usr/share/doc/<package>/copyright and changelog.Debian.gz, a version of the form
# <project version>-<VELBOXFILTER_DEBIAN_REVISION>, and dependencies on the Debian packages it
# needs (the C and C++ runtimes and libtbb12 as dpkg-shlibdeps finds them; python3 and
# python3-numpy). The packages come from components of their own, excluded from a plain
# cmake --install, so that the relocatable tree is unchanged.
set(VELBOXFILTER_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages' version")
set(VELBOXFILTER_DEBIAN_MAINTAINER "libvelboxfilter developers <velboxfilter@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(velboxfilter_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(velboxfilter_multiarch x86_64-linux-gnu)
endif()
set(VELBOXFILTER_DEBIAN_VERSION ${PROJECT_VERSION}-${VELBOXFILTER_DEBIAN_REVISION})
set(VELBOXFILTER_DEBIAN_RUNTIME_PACKAGE libvelboxfilter${PROJECT_VERSION_MAJOR})
set(VELBOXFILTER_DEBIAN_DEVELOPMENT_PACKAGE libvelboxfilter-dev)
set(VELBOXFILTER_DEBIAN_PYTHON_PACKAGE python3-velboxfilter)
# Paths below /usr.
set(velboxfilter_debian_root lib/${velboxfilter_multiarch}/velboxfilter/)
set(velboxfilter_debian_python_dir lib/python3/dist-packages/velboxfilter)
set(VELBOXFILTER_DEBIAN_PYTHON_DIR /usr/${velboxfilter_debian_python_dir})

velboxfilter_install_libraries(COMPONENT debian_runtime EXCLUDE_FROM_ALL
  ROOT ${velboxfilter_debian_root}
  EXPORT velboxfilterDebianTargets
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
velboxfilter_install_development(COMPONENT debian_development EXCLUDE_FROM_ALL
  EXPORT velboxfilterDebianTargets
  OUTPUT package-debian
  CMAKE_DIR lib/${velboxfilter_multiarch}/cmake/velboxfilter
  PKGCONFIG_DIR lib/${velboxfilter_multiarch}/pkgconfig
  PC_PREFIX /usr
  LIBRARY_ROOT ${velboxfilter_debian_root})

# The Python package, and relative links from its bin/pelkor to the libraries.
set(velboxfilter_debian_output ${PROJECT_BINARY_DIR}/package-debian)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velboxfilter/
  DESTINATION ${velboxfilter_debian_python_dir}
  COMPONENT debian_python EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE)
file(RELATIVE_PATH velboxfilter_link_target
  /usr/${velboxfilter_debian_python_dir}/${VELBOXFILTER_LIBRARY_DIR}
  /usr/${velboxfilter_debian_root}${VELBOXFILTER_LIBRARY_DIR})
file(MAKE_DIRECTORY ${velboxfilter_debian_output}/links)
foreach(library libvelboxfilter.so libvelimage.so)
  file(CREATE_LINK ${velboxfilter_link_target}/${library}
       ${velboxfilter_debian_output}/links/${library} SYMBOLIC)
  install(FILES ${velboxfilter_debian_output}/links/${library}
    DESTINATION ${velboxfilter_debian_python_dir}/${VELBOXFILTER_LIBRARY_DIR}
    COMPONENT debian_python EXCLUDE_FROM_ALL)
endforeach()

# Maintainer scripts of the Python package: byte-compile on installation, clean on removal.
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${script}.in
    ${velboxfilter_debian_output}/configured/${script} @ONLY)
  file(COPY ${velboxfilter_debian_output}/configured/${script}
    DESTINATION ${velboxfilter_debian_output}/scripts
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()

# copyright and changelog.Debian.gz for each package; the changelog compressed with gzip -9n
# (no name or time stamp in the header), as Debian's tools do.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${velboxfilter_debian_output}/changelog.Debian @ONLY)
find_program(VELBOXFILTER_GZIP gzip REQUIRED)
execute_process(COMMAND ${VELBOXFILTER_GZIP} -9nc ${velboxfilter_debian_output}/changelog.Debian
  OUTPUT_FILE ${velboxfilter_debian_output}/changelog.Debian.gz
  RESULT_VARIABLE velboxfilter_gzip_status)
if(NOT velboxfilter_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed: ${velboxfilter_gzip_status}")
endif()
foreach(kind RUNTIME DEVELOPMENT PYTHON)
  string(TOLOWER ${kind} component)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${velboxfilter_debian_output}/changelog.Debian.gz
    DESTINATION share/doc/${VELBOXFILTER_DEBIAN_${kind}_PACKAGE}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT debian_${component} EXCLUDE_FROM_ALL)
endforeach()

# Lintian's judgement on libvelboxfilter1 where it does not apply (the file says why).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in
  ${velboxfilter_debian_output}/lintian/${VELBOXFILTER_DEBIAN_RUNTIME_PACKAGE} @ONLY)
install(FILES ${velboxfilter_debian_output}/lintian/${VELBOXFILTER_DEBIAN_RUNTIME_PACKAGE}
  DESTINATION share/lintian/overrides
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT debian_runtime EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velboxfilter)
set(CPACK_PACKAGE_VENDOR "libvelboxfilter developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL debian_runtime debian_development debian_python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELBOXFILTER_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SOURCE velboxfilter)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELBOXFILTER_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A package's dependency on another of these is on that exact version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_DEBIAN_RUNTIME_PACKAGE_NAME ${VELBOXFILTER_DEBIAN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_DEBIAN_RUNTIME_DESCRIPTION
"parallel box filters from summed-area tables (libraries)
libvelboxfilter box-filters multi-plane arrays from a caller's summed-area
table with oneTBB into eight element types, with the same bits for every CPU
level and thread count. libvelimage, its companion, builds the tables of whole
images and filters them tile by tile in cache.
.
This package holds the two shared libraries, in the private directory
/usr/lib/${velboxfilter_multiarch}/velboxfilter/bin/pelkor.")

set(CPACK_DEBIAN_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${VELBOXFILTER_DEBIAN_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEBIAN_DEVELOPMENT_DEPENDS debian_runtime)
set(CPACK_COMPONENT_DEBIAN_DEVELOPMENT_DESCRIPTION
"parallel box filters from summed-area tables (development files)
libvelboxfilter box-filters multi-plane arrays from a caller's summed-area
table with oneTBB; libvelimage filters whole images.
.
This package holds the C headers velboxfilter.h and velimage.h, the CMake
package (find_package(velboxfilter), targets velboxfilter::velboxfilter and
velboxfilter::velimage) and the pkg-config files velboxfilter.pc and
velimage.pc.")

set(CPACK_DEBIAN_DEBIAN_PYTHON_PACKAGE_NAME ${VELBOXFILTER_DEBIAN_PYTHON_PACKAGE})
set(CPACK_DEBIAN_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_DEBIAN_PYTHON_DEPENDS debian_runtime)
set(CPACK_DEBIAN_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-zarr")
set(CPACK_DEBIAN_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${velboxfilter_debian_output}/scripts/postinst ${velboxfilter_debian_output}/scripts/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_DEBIAN_PYTHON_DESCRIPTION
"parallel box filters from summed-area tables (Python 3)
Box filters, uniform filters and local statistics of numpy arrays over
libvelimage and libvelboxfilter, as drop-in replacements for scipy.ndimage,
scikit-image and dask-image calls, with Dask support (velboxfilter.dask, which
needs python3-dask, python3-distributed and python3-zarr).")

include(CPack)
