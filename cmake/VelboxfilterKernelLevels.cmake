# The CPU levels of the kernels, slowest first: the one list that the build, the dispatch and the
# tests take them from. A new level is its source file and one line here (and its FEATURE's
# detection in engine/kernel_level.cpp, if the feature is new).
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
# tests run every level, check the objects compiled with OPTIONS for stray symbols and fused
# multiply-adds, and expect VELBOXFILTER_BASELINE_KERNEL_LEVEL on emulated CPUs without any
# FEATURE.
#
# Other vectorised code (the companion library's) goes through the same list with
#
#   velboxfilter_level_variants(TARGET SOURCE <file> ACCESSOR <name> SET_TYPE <C++ type>
#                               SET_HEADER <header> NAMESPACE <namespace>)
#
# which compiles SOURCE once per level, each time with that level's OPTIONS, into TARGET (a
# target that links velboxfilter_engine, whose dispatch it uses). In each compilation SOURCE
# sees
#   VELBOXFILTER_LEVEL                 the level's name, as a token (avx512)
#   VELBOXFILTER_LEVEL_ACCESSOR        the function it must define in NAMESPACE, with external
#                                      linkage: const SET_TYPE& VELBOXFILTER_LEVEL_ACCESSOR();
#                                      everything else in SOURCE belongs in an unnamed namespace
#   VELBOXFILTER_LEVEL_AT_LEAST(name)  for #if: whether this level is `name` or a later one
# and TARGET's sources include the generated "level_variants/ACCESSOR_levels.h", which
# declares the accessors and
#   const SET_TYPE& ACCESSOR_for(velboxfilter::kernel_level level);  // a supported level
#   const SET_TYPE& ACCESSOR_best();  // the level libvelboxfilter's kernels run on this CPU
# The tests check that every level object of every such set exposes its accessor alone and no
# fused multiply-add. For instance
#
#   velboxfilter_level_variants(velimage SOURCE simd/line_sums.levels.cpp ACCESSOR line_sums
#     SET_TYPE velimage::line_sum_set SET_HEADER companion/line_sums.h NAMESPACE velimage)
#
# and, in the code that calls them, velimage::line_sums_best().u8(...).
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

# Indices for VELBOXFILTER_LEVEL_AT_LEAST.
set(velboxfilter_level_index 0)
set(VELBOXFILTER_LEVEL_INDEX_DEFINITIONS "")
foreach(level IN LISTS VELBOXFILTER_KERNEL_LEVELS)
  string(APPEND VELBOXFILTER_LEVEL_INDEX_DEFINITIONS
    "#define VELBOXFILTER_LEVEL_INDEX_${level} ${velboxfilter_level_index}\n")
  set(VELBOXFILTER_KERNEL_LEVEL_${level}_INDEX ${velboxfilter_level_index})
  math(EXPR velboxfilter_level_index "${velboxfilter_level_index} + 1")
endforeach()

function(velboxfilter_level_variants target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE;ACCESSOR;SET_TYPE;SET_HEADER;NAMESPACE" "")
  foreach(required SOURCE ACCESSOR SET_TYPE SET_HEADER NAMESPACE)
    if(NOT arg_${required})
      message(FATAL_ERROR "velboxfilter_level_variants(${target}): ${required} is missing")
    endif()
  endforeach()
  get_filename_component(source "${arg_SOURCE}" ABSOLUTE)
  file(RELATIVE_PATH source_name "${PROJECT_SOURCE_DIR}" "${source}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/level_variants")
  set(accessor ${arg_ACCESSOR})
  set(ns ${arg_NAMESPACE})
  set(type ${arg_SET_TYPE})

  set(declarations "")
  set(cases "")
  foreach(level IN LISTS VELBOXFILTER_KERNEL_LEVELS)
    set(wrapper "${dir}/${accessor}_${level}.cpp")
    file(CONFIGURE OUTPUT "${wrapper}" @ONLY CONTENT
"// Generated by velboxfilter_level_variants (cmake/VelboxfilterKernelLevels.cmake): the
// ${level} level of ${source_name}.
${VELBOXFILTER_LEVEL_INDEX_DEFINITIONS}#define VELBOXFILTER_LEVEL ${level}
#define VELBOXFILTER_LEVEL_INDEX ${VELBOXFILTER_KERNEL_LEVEL_${level}_INDEX}
#define VELBOXFILTER_LEVEL_AT_LEAST(name) (VELBOXFILTER_LEVEL_INDEX >= VELBOXFILTER_LEVEL_INDEX_##name)
#define VELBOXFILTER_LEVEL_ACCESSOR ${accessor}_${level}
#include \"${source}\"
")
    target_sources(${target} PRIVATE "${wrapper}")
    if(NOT VELBOXFILTER_KERNEL_LEVEL_${level}_OPTIONS STREQUAL "")
      set_source_files_properties("${wrapper}" TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "${VELBOXFILTER_KERNEL_LEVEL_${level}_OPTIONS}")
    endif()
    string(APPEND declarations "const ${type}& ${accessor}_${level}();\n")
    string(APPEND cases
      "    case velboxfilter::kernel_level::${level}:\n      return ${accessor}_${level}();\n")
  endforeach()
  list(GET VELBOXFILTER_KERNEL_LEVELS 0 slowest)
  file(CONFIGURE OUTPUT "${dir}/${accessor}_levels.h" @ONLY CONTENT
"// Generated by velboxfilter_level_variants (cmake/VelboxfilterKernelLevels.cmake): the CPU
// levels of ${source_name}, one accessor each, and the dispatch between them.
#ifndef VELBOXFILTER_LEVEL_VARIANTS_${accessor}_H
#define VELBOXFILTER_LEVEL_VARIANTS_${accessor}_H

#include \"${arg_SET_HEADER}\"
#include \"engine/kernel_level.h\"

namespace ${ns} {

// Each defined in the compilation of the source for that level; call one only where the CPU
// supports its level.
${declarations}
// The set of `level`, which this CPU must support.
inline const ${type}& ${accessor}_for(velboxfilter::kernel_level level) {
  switch (level) {
${cases}  }
  return ${accessor}_${slowest}();
}

// The set of the fastest level this CPU supports, the level libvelboxfilter's kernels run.
inline const ${type}& ${accessor}_best() {
  static const ${type}& best = ${accessor}_for(velboxfilter::best_kernel_level());
  return best;
}

}  // namespace ${ns}

#endif
")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY VELBOXFILTER_LEVEL_VARIANT_SETS "${target}|${ns}|${accessor}")
endfunction()
