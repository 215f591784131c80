#ifndef VELBOXFILTER_ENGINE_ORDERED_ARITHMETIC_H
#define VELBOXFILTER_ENGINE_ORDERED_ARITHMETIC_H

namespace velboxfilter {
namespace {

// Addition and multiplication with the operand order fixed as written.
//
// When both operands are NaN, x86 returns the first operand's NaN (quieted). A compiler may swap
// the operands of a commutative + or *, for instance to fold a memory operand, and that would
// change which NaN payload and sign a result carries from one compiled variant to another.
// These two operations are therefore written as instructions, so every CPU level (and the
// scalar tail inside a vector level) propagates NaNs identically. The encoding follows the
// level: VEX where the unit is compiled for AVX, legacy SSE otherwise, so that no unit mixes
// the two.
inline double add_ordered(double a, double b) {
#if defined(__AVX__)
  double r;
  __asm__("vaddsd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
  return r;
#else
  __asm__("addsd %1, %0" : "+x"(a) : "xm"(b));
  return a;
#endif
}

inline double mul_ordered(double a, double b) {
#if defined(__AVX__)
  double r;
  __asm__("vmulsd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
  return r;
#else
  __asm__("mulsd %1, %0" : "+x"(a) : "xm"(b));
  return a;
#endif
}

}  // namespace
}  // namespace velboxfilter

#endif
