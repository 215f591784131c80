# Floating-point settings that keep results bit-exact: every multiplication and addition is
# rounded on its own (no fused multiply-add), and no transformation that changes results is
# allowed. Applied to the engine, the interface and the tests' reference alike, and kept
# explicit so that a toolchain or a build type with other defaults cannot change them.
function(velboxfilter_exact_fp target)
  target_compile_options(${target} PRIVATE
    -ffp-contract=off
    -fno-fast-math
    -fno-unsafe-math-optimizations
    -fno-associative-math
    -fno-reciprocal-math
    -fno-finite-math-only
    -fsigned-zeros)
endfunction()
