# The steps the relocation scripts share: running commands, building consumer hosts through
# the CMake package and through pkg-config, and reading what a host reports it loaded.
# Variables the steps use: SOURCE_DIR (tests/relocation), C_COMPILER, GENERATOR, PKG_CONFIG and
# READELF.

# Runs COMMAND (with the ENV assignments, and without the caller's LD_LIBRARY_PATH, so that a
# host finds its libraries by its own run path unless ENV offers one); fails the script on a
# non-zero status, else stores the standard output in OUTPUT.
function(run)
  cmake_parse_arguments(RUN "" "OUTPUT" "COMMAND;ENV" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${RUN_ENV} --
                          ${RUN_COMMAND}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN RUN_COMMAND " " shown)
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  if(RUN_OUTPUT)
    set(${RUN_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: ${actual}, expected ${expected}")
  endif()
endfunction()

# The real path of the one loaded object whose file name is `name`, from a host's
# "loaded <path>" lines.
function(loaded_path report name result)
  string(REGEX MATCHALL "loaded [^\n]*" lines "${report}")
  set(found "")
  foreach(line IN LISTS lines)
    string(SUBSTRING "${line}" 7 -1 path)
    get_filename_component(file "${path}" NAME)
    if(file STREQUAL name)
      list(APPEND found "${path}")
    endif()
  endforeach()
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one loaded ${name}, found ${count}: ${found}\n${report}")
  endif()
  file(REAL_PATH "${found}" real)
  set(${result} "${real}" PARENT_SCOPE)
endfunction()

# `binary` must name the shared object `soname` by file name among what it needs; its dynamic
# section goes to `result` for further checks.
function(expect_needed_by_name binary soname result)
  run(COMMAND ${READELF} -d "${binary}" OUTPUT dynamic)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
  string(REPLACE "." "\\." pattern "${soname}")
  if(NOT needed MATCHES "\\[${pattern}\\]")
    message(FATAL_ERROR "${binary} does not need ${soname} by file name:\n${dynamic}")
  endif()
  set(${result} "${dynamic}" PARENT_SCOPE)
endfunction()

# Runs `host` (built from velimage_consumer.c), which must report correct box sums and load the
# libvelimage.so at `library`; its report goes to `result` for further checks.
function(expect_velimage_host host library result)
  run(COMMAND "${host}" OUTPUT report)
  if(NOT report MATCHES "box sums correct")
    message(FATAL_ERROR "${host}:\n${report}")
  endif()
  loaded_path("${report}" libvelimage.so loaded)
  file(REAL_PATH "${library}" library)
  if(NOT loaded STREQUAL library)
    message(FATAL_ERROR "${host} loaded ${loaded}, expected ${library}")
  endif()
  set(${result} "${report}" PARENT_SCOPE)
endfunction()

# Configures the consumer project `project_dir` in `build` (a Release build by C_COMPILER, with
# the extra cache definitions that follow) and builds it with 4 jobs at most, like any build on
# the shared machine (a parent project builds the whole library again).
function(build_consumer_project project_dir build)
  run(COMMAND ${CMAKE_COMMAND} -S "${project_dir}" -B "${build}" -G "${GENERATOR}"
              -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release ${ARGN})
  run(COMMAND ${CMAKE_COMMAND} --build "${build}" --parallel 4)
endfunction()

# pkg-config's answer to the arguments that follow for the .pc files of the installed `tree`.
function(pkg_config tree result)
  run(COMMAND ${PKG_CONFIG} ${ARGN} ENV "PKG_CONFIG_PATH=${tree}/lib/pkgconfig" OUTPUT out)
  string(STRIP "${out}" out)
  set(${result} "${out}" PARENT_SCOPE)
endfunction()

# Compiles the host `source` into `host` with pkg-config's flags for `package` of `tree`, and
# the run path `rpath`.
function(build_pkg_config_host tree package source host rpath)
  pkg_config("${tree}" cflags --cflags ${package})
  pkg_config("${tree}" libs --libs ${package})
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  run(COMMAND ${C_COMPILER} ${cflags} -I${SOURCE_DIR} "${source}" -o "${host}" ${libs}
              "-Wl,-rpath,${rpath}")
endfunction()
