# Warning set shared by every target of the project.
function(velboxfilter_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  # A function template used where neither its definition nor a declaration of the
  # specialisation or instantiation in use is visible (clang only).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wundefined-func-template>)
  endif()
  if(VELBOXFILTER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
