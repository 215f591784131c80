# Where the library and the TBB runtime it needs live below an installation root, defined once.
# Hosts rely on both (they find the library there, and the library finds its runtime through its
# run-time search path), so they do not change; everything that names them takes them from here:
# the library's run-time path and identification string, the install rules, the package files and
# the tests.
#
#   VELBOXFILTER_LIBRARY_DIR            bin/pelkor       the library's directory
#   VELBOXFILTER_LIBRARY_FILE_NAME      libvelboxfilter.so
#   VELBOXFILTER_LIBRARY_RELATIVE_PATH  bin/pelkor/libvelboxfilter.so (libvelboxfilter_relative_path)
#   VELBOXFILTER_RUNTIME_DIR            sys/os/pelkor    the bundled TBB runtime's directory
#   VELBOXFILTER_RPATH                  the library's DT_RPATH: its own directory, then the runtime
#                                       directory reached from it ($ORIGIN:$ORIGIN/../../sys/os/pelkor)
set(VELBOXFILTER_LIBRARY_DIR bin/pelkor)
set(VELBOXFILTER_LIBRARY_FILE_NAME libvelboxfilter.so)
set(VELBOXFILTER_LIBRARY_RELATIVE_PATH ${VELBOXFILTER_LIBRARY_DIR}/${VELBOXFILTER_LIBRARY_FILE_NAME})
set(VELBOXFILTER_RUNTIME_DIR sys/os/pelkor)

file(RELATIVE_PATH velboxfilter_runtime_from_library
  /root/${VELBOXFILTER_LIBRARY_DIR} /root/${VELBOXFILTER_RUNTIME_DIR})
set(VELBOXFILTER_RPATH "\$ORIGIN:\$ORIGIN/${velboxfilter_runtime_from_library}")
unset(velboxfilter_runtime_from_library)
