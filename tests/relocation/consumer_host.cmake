# What the consumer projects share: a host executable `name` built from `source` (a file of this
# directory, which also holds its headers) and linked to `library`. Each project sets how its
# host finds the library at run time and where it is installed.
set(consumer_host_dir "${CMAKE_CURRENT_LIST_DIR}")

function(add_consumer_host name source library)
  add_executable(${name} "${consumer_host_dir}/${source}")
  target_include_directories(${name} PRIVATE "${consumer_host_dir}")
  target_link_libraries(${name} PRIVATE ${library})
endfunction()
