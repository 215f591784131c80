# The libraries carry no soname, so a link by path would record that path in the host's
# DT_NEEDED. A host links them by file name instead, through the names a consumer of an
# installation uses: velboxfilter::velboxfilter and velboxfilter::velimage.

# velboxfilter_link_name_target(TARGET): defines velboxfilter::TARGET, for hosts in this build
# and in a parent project that adds this one with add_subdirectory. It is an imported shared
# library with IMPORTED_NO_SONAME at the file TARGET builds, as in the installed CMake package:
# CMake links it by name (-L<dir> -l<name>), so the host's DT_NEEDED records the file name, and
# puts <dir> into the host's build-tree run path, so the host starts from its build folder. Its
# install run path is the host's own choice (INSTALL_RPATH, or INSTALL_RPATH_USE_LINK_PATH).
# The library is built into this directory itself, without the per-configuration subdirectory
# of a multi-configuration generator (the "$<0:>" suppresses it), whatever
# CMAKE_LIBRARY_OUTPUT_DIRECTORY a parent project sets, so that its path is known here.
function(velboxfilter_link_name_target target)
  set_property(TARGET ${target} PROPERTY LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}$<0:>")
  get_target_property(output_name ${target} OUTPUT_NAME)
  add_library(velboxfilter::${target} SHARED IMPORTED GLOBAL)
  set_target_properties(velboxfilter::${target} PROPERTIES
    IMPORTED_LOCATION
      "${CMAKE_CURRENT_BINARY_DIR}/${CMAKE_SHARED_LIBRARY_PREFIX}${output_name}${CMAKE_SHARED_LIBRARY_SUFFIX}"
    IMPORTED_NO_SONAME TRUE
    INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/include")
  # A host linking the imported target waits for the library to be built.
  add_dependencies(velboxfilter::${target} ${target})
endfunction()

# velboxfilter_link_by_name(HOST): links HOST, a target of this build, against libvelboxfilter
# by file name.
function(velboxfilter_link_by_name target)
  target_link_libraries(${target} PRIVATE velboxfilter::velboxfilter)
endfunction()
