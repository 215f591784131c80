// The eight exported entry points. Each decodes its nine double-encoded sizes into the call's
// geometry and forwards the call to the engine; the table, output and scale pass through unchanged. Nothing
// is caught: an exception from the parallel runtime reaches the caller.
#include <velboxfilter.h>

#include "engine/boxfilter_core.h"
#include "engine/element_types.h"
#include "interface/decode_geometry.h"

namespace velboxfilter {
namespace {

template <typename T>
void forward_call(const double* integral_image, const double* integral_size,
                  const double* box_size, double scale, const double* start_index, T* out,
                  const double* out_size, double num_planes) {
  boxfilter_core<T>(decode_geometry(integral_size, box_size, start_index, out_size, num_planes),
                    integral_image, scale, out);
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
