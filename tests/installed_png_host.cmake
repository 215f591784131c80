# Installs the PNG host (the examples component) alone into an empty prefix, moves the tree, and
# runs the host from the moved tree: the component must bring the libraries and the TBB runtime
# it needs, and the host must find them beside it through its $ORIGIN run path, with no path of
# the build tree in it and no LD_LIBRARY_PATH.
# Variables: BUILD_DIR, WORK (scratch directory), READELF.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/run")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK}/tree" --component examples)
file(RENAME "${WORK}/tree" "${WORK}/moved")
set(host "${WORK}/moved/bin/pelkor/boxfilter_png")
if(NOT EXISTS "${host}")
  message(FATAL_ERROR "the examples component did not install ${host}")
endif()

run(${READELF} -d "${host}")
string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*" paths "${output}")
if(NOT paths MATCHES "\\[\\$ORIGIN\\]" OR paths MATCHES "${BUILD_DIR}")
  message(FATAL_ERROR "the installed host's run path is not $ORIGIN alone: ${paths}")
endif()

run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${host}" --box 3
    --pattern "${WORK}/run/pattern.png")
if(NOT output MATCHES "libvelimage" OR NOT EXISTS "${WORK}/run/pattern-box3.png")
  message(FATAL_ERROR "the installed host did not filter its pattern:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK}")
