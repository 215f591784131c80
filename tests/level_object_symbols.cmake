# Checks that each kernel object compiled for a CPU level above the baseline defines exactly one
# symbol visible to the linker: its accessor, velboxfilter::LEVEL_kernels(). Run with
# -DOBJECTS=<the engine's object files> -DLEVELS=<level names;...> -DNM=<nm>; an object belongs
# to level LEVEL when its file name contains kernel_LEVEL.
foreach(level IN LISTS LEVELS)
  set(level_object "")
  foreach(object IN LISTS OBJECTS)
    if(object MATCHES "kernel_${level}[.]")
      set(level_object "${object}")
    endif()
  endforeach()
  if(level_object STREQUAL "")
    message(FATAL_ERROR "no kernel object of level ${level} among: ${OBJECTS}")
  endif()
  execute_process(COMMAND "${NM}" -g --defined-only -C "${level_object}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${level_object}")
  endif()
  string(STRIP "${symbols}" symbols)
  string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" names "${symbols}")
  if(NOT names STREQUAL "velboxfilter::${level}_kernels()")
    message(FATAL_ERROR "the ${level} object exposes:\n${symbols}")
  endif()
  message(STATUS "${level}: only velboxfilter::${level}_kernels()")
endforeach()
