# Links `target` against the library by file name rather than by path. The library carries no
# soname, so a link by path would record that path in the host's DT_NEEDED; linking with
# -l:libvelboxfilter.so records just the file name, found at run time through the host's
# search path (here: the build tree's library directory).
function(velboxfilter_link_by_name target)
  add_dependencies(${target} velboxfilter)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE
    "-L$<TARGET_FILE_DIR:velboxfilter>" "-l:$<TARGET_FILE_NAME:velboxfilter>")
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "$<TARGET_FILE_DIR:velboxfilter>")
endfunction()
