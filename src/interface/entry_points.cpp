// The eight exported entry points. Each converts its nine double-encoded sizes to counts and
// forwards the call to the engine; the table, output and scale pass through unchanged. Nothing
// is caught: an exception from the parallel runtime reaches the caller.
#include <velboxfilter.h>

#include "engine/boxfilter_core.h"
#include "engine/element_types.h"
#include "interface/to_count.h"

namespace velboxfilter {
namespace {

template <typename T>
void forward_call(const double* integral_image, const double* integral_size,
                  const double* box_size, double scale, const double* start_index, T* out,
                  const double* out_size, double num_planes) {
  boxfilter_core<T>(integral_image, to_count(integral_size[0]), to_count(integral_size[1]),
                    to_count(box_size[0]), to_count(box_size[1]), scale,
                    to_count(start_index[0]), to_count(start_index[1]), out,
                    to_count(out_size[0]), to_count(out_size[1]), to_count(num_planes));
}

}  // namespace
}  // namespace velboxfilter

#define VELBOXFILTER_DEFINE_ENTRY_POINT(suffix, T)                                           \
  extern "C" void boxfilter_##suffix(const double* integral_image,                          \
                                     const double* integral_size, const double* box_size,   \
                                     double scale, const double* start_index, T* out,       \
                                     const double* out_size, double num_planes) {           \
    velboxfilter::forward_call<T>(integral_image, integral_size, box_size, scale,           \
                                  start_index, out, out_size, num_planes);                  \
  }
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_DEFINE_ENTRY_POINT)
#undef VELBOXFILTER_DEFINE_ENTRY_POINT
