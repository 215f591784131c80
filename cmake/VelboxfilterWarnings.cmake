# Warning set shared by every target of the project.
function(velboxfilter_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  if(VELBOXFILTER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
