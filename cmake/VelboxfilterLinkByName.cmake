# Links `target` against the library by file name rather than by path. The library carries no
# soname, so a link by path would record that path in the host's DT_NEEDED; the alias
# velboxfilter::velboxfilter links with -l:libvelboxfilter.so, which records just the file name,
# found at run time through the host's search path (here: the build tree's library directory).
function(velboxfilter_link_by_name target)
  target_link_libraries(${target} PRIVATE velboxfilter::velboxfilter)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "$<TARGET_FILE_DIR:velboxfilter>")
endfunction()
