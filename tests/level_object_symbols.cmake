# Checks the objects compiled for CPU levels above the baseline:
#  - each defines exactly one symbol visible to the linker, its accessor (a weak or global
#    symbol in such an object could be chosen by the linker for code that runs on any CPU);
#  - none contains a fused multiply-add instruction (the levels' options enable instruction
#    sets that have them, and one contraction would change results).
# Run with
#   -DOBJECTS=<object files> -DLEVELS=<level names;...> -DNM=<nm> -DOBJDUMP=<objdump>
#   -DOBJECT_PATTERN=<regex with %LEVEL%: the file name of a level's object>
#   -DSYMBOL=<the accessor's demangled name, with %LEVEL%>
# For the engine's kernels OBJECT_PATTERN is "kernel_%LEVEL%[.]" and SYMBOL
# "velboxfilter::%LEVEL%_kernels()".
foreach(level IN LISTS LEVELS)
  string(REPLACE "%LEVEL%" "${level}" pattern "${OBJECT_PATTERN}")
  string(REPLACE "%LEVEL%" "${level}" expected "${SYMBOL}")
  set(level_object "")
  foreach(object IN LISTS OBJECTS)
    if(object MATCHES "${pattern}")
      set(level_object "${object}")
    endif()
  endforeach()
  if(level_object STREQUAL "")
    message(FATAL_ERROR "no object of level ${level} (${pattern}) among: ${OBJECTS}")
  endif()
  execute_process(COMMAND "${NM}" -g --defined-only -C "${level_object}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${level_object}")
  endif()
  string(STRIP "${symbols}" symbols)
  # DW.ref.__gxx_personality_v0 is a weak data word holding the address of the C++ runtime's
  # unwinding routine, the same in every object that has unwinding tables (sanitized builds
  # give the kernels some): no code of the level, so whichever copy the linker keeps is harmless.
  string(REGEX REPLACE "[0-9a-f]+ V DW\\.ref\\.__gxx_personality_v0\n?" "" symbols "${symbols}")
  string(STRIP "${symbols}" symbols)
  string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" names "${symbols}")
  if(NOT names STREQUAL "${expected}")
    message(FATAL_ERROR "the ${level} object ${level_object} exposes:\n${symbols}")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${level_object}"
                  OUTPUT_VARIABLE code RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${level_object}")
  endif()
  # vfmadd*, vfmsub*, vfnmadd*, vfnmsub* (vfmaddsub and vfmsubadd included).
  string(REGEX MATCH "[ \t]vfn?m(add|sub)[0-9a-z]*[ \t][^\n]*" fused "${code}")
  if(NOT fused STREQUAL "")
    message(FATAL_ERROR "the ${level} object ${level_object} contains a fused multiply-add:"
                        "${fused}")
  endif()
  message(STATUS "${level}: only ${expected}, no fused multiply-add")
endforeach()
