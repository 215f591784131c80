# The CPU levels of the kernels, slowest first: the one list that the build, the dispatch and the
# tests take them from. A new level is its source file and one line here.
#
#   velboxfilter_kernel_level(NAME SOURCE OPTIONS FEATURE)
#     NAME     the level's name; its source defines velboxfilter::NAME_kernels()
#     SOURCE   its translation unit, under src/
#     OPTIONS  compile options for that unit alone ("" for code that runs on every x86-64 CPU)
#     FEATURE  the CPU feature it needs, as detected in engine/kernel_level.cpp (none: every
#              x86-64 CPU)
#
# From the list: the engine compiles each SOURCE with its OPTIONS (src/CMakeLists.txt);
# engine/kernel_level_list.h, generated, gives VELBOXFILTER_FOR_EACH_KERNEL_LEVEL(X) with
# X(NAME, FEATURE) for the enumeration, the names, the detection and the kernel tables; the
# tests run every level, check the objects compiled with OPTIONS for stray symbols and expect
# VELBOXFILTER_BASELINE_KERNEL_LEVEL on emulated CPUs without any FEATURE.
set(VELBOXFILTER_KERNEL_LEVELS "")

function(velboxfilter_kernel_level name source options feature)
  set(VELBOXFILTER_KERNEL_LEVELS ${VELBOXFILTER_KERNEL_LEVELS} ${name} PARENT_SCOPE)
  set(VELBOXFILTER_KERNEL_LEVEL_${name}_SOURCE "${source}" PARENT_SCOPE)
  set(VELBOXFILTER_KERNEL_LEVEL_${name}_OPTIONS "${options}" PARENT_SCOPE)
  set(VELBOXFILTER_KERNEL_LEVEL_${name}_FEATURE "${feature}" PARENT_SCOPE)
endfunction()

velboxfilter_kernel_level(scalar engine/kernel_scalar.cpp "" none)
velboxfilter_kernel_level(sse2 engine/simd/kernel_sse2.cpp "" none)
velboxfilter_kernel_level(avx2 engine/simd/kernel_avx2.cpp "-mavx2" avx2)
velboxfilter_kernel_level(avx512 engine/simd/kernel_avx512.cpp
  "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl" avx512)

# The fastest level every x86-64 CPU runs: what the dispatch must choose without any feature.
set(VELBOXFILTER_BASELINE_KERNEL_LEVEL "")
foreach(level IN LISTS VELBOXFILTER_KERNEL_LEVELS)
  if(VELBOXFILTER_KERNEL_LEVEL_${level}_FEATURE STREQUAL "none")
    set(VELBOXFILTER_BASELINE_KERNEL_LEVEL ${level})
  endif()
endforeach()
