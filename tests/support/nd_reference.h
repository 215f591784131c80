// An independent model of velimage_filter_nd for tests: n-dimensional strided arrays of the ten
// element types in either byte order, and the box filter computed by brute force from the
// definitions (each extended index folded back into the line by its mode, integer sums exact in
// 128 bits, real sums in long double with the sum of magnitudes for the precision bound).
#ifndef VELBOXFILTER_TESTS_ND_REFERENCE_H
#define VELBOXFILTER_TESTS_ND_REFERENCE_H

#include <velimage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vbf_test {

using i128 = __int128;

constexpr int kNdTypes[] = {VELIMAGE_UINT8,  VELIMAGE_INT8,   VELIMAGE_UINT16, VELIMAGE_INT16,
                            VELIMAGE_UINT32, VELIMAGE_INT32,  VELIMAGE_REAL32, VELIMAGE_REAL64,
                            VELIMAGE_INT64,  VELIMAGE_UINT64};

inline int nd_size(int t) {
  switch (t) {
    case VELIMAGE_UINT8: case VELIMAGE_INT8: return 1;
    case VELIMAGE_UINT16: case VELIMAGE_INT16: return 2;
    case VELIMAGE_UINT32: case VELIMAGE_INT32: case VELIMAGE_REAL32: return 4;
    default: return 8;
  }
}
inline bool nd_real(int t) { return t == VELIMAGE_REAL32 || t == VELIMAGE_REAL64; }
inline const char* nd_name(int t) {
  static const char* const names[] = {"uint8", "int8",   "uint16", "int16", "uint32",
                                      "int32", "real32", "real64", "int64", "uint64"};
  return names[t];
}
inline i128 nd_min(int t) {
  switch (t) {
    case VELIMAGE_INT8: return -128;
    case VELIMAGE_INT16: return -32768;
    case VELIMAGE_INT32: return -i128{2147483648LL};
    case VELIMAGE_INT64: return -(i128{1} << 63);
    default: return 0;
  }
}
inline i128 nd_max(int t) {
  switch (t) {
    case VELIMAGE_UINT8: return 255;
    case VELIMAGE_INT8: return 127;
    case VELIMAGE_UINT16: return 65535;
    case VELIMAGE_INT16: return 32767;
    case VELIMAGE_UINT32: return 4294967295LL;
    case VELIMAGE_INT32: return 2147483647LL;
    case VELIMAGE_INT64: return (i128{1} << 63) - 1;
    case VELIMAGE_UINT64: return (i128{1} << 64) - 1;
    default: return 0;
  }
}

// The value of a stored T (native order): a double for real types, an exact integer otherwise.
template <typename T>
auto nd_value(const unsigned char* b) {
  T v;
  std::memcpy(&v, b, sizeof v);
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return static_cast<i128>(v);
  }
}

// How an array's elements are laid out in its buffer.
enum class NdLayout { c_order, fortran, reversed, gapped };

// An n-dimensional array that owns its (guarded) buffer. Values are read and written as exact
// integers (integer types) or doubles (real types), converted to and from the stored bytes here.
class NdArray {
 public:
  NdArray(int type, std::vector<std::int64_t> shape, NdLayout layout = NdLayout::c_order,
          bool swapped = false)
      : type_(type), swapped_(swapped), shape_(std::move(shape)) {
    const int nd = static_cast<int>(shape_.size());
    const std::int64_t e = nd_size(type_);
    strides_.assign(nd, 0);
    std::int64_t step = layout == NdLayout::gapped ? 2 * e : e;
    std::vector<int> order(nd);
    for (int k = 0; k < nd; ++k) order[k] = layout == NdLayout::fortran ? k : nd - 1 - k;
    for (int k : order) {
      strides_[k] = step;
      step *= std::max<std::int64_t>(shape_[k], 1);
      if (layout == NdLayout::gapped) step += 3 * e;
    }
    const std::int64_t bytes = std::max<std::int64_t>(step, e);
    constexpr std::int64_t kGuard = 64;
    buffer_.assign(static_cast<std::size_t>(bytes + 2 * kGuard), 0xA5);
    base_ = buffer_.data() + kGuard;
    if (layout == NdLayout::reversed) {
      std::int64_t offset = 0;
      for (int k = 0; k < nd; ++k) {
        offset += (std::max<std::int64_t>(shape_[k], 1) - 1) * strides_[k];
        strides_[k] = -strides_[k];
      }
      base_ += offset;
    }
  }

  int ndim() const { return static_cast<int>(shape_.size()); }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  int type() const { return type_; }
  std::int64_t elements() const {
    std::int64_t n = 1;
    for (std::int64_t s : shape_) n *= s;
    return n;
  }
  // The multi-index of element `flat` in C order.
  std::vector<std::int64_t> index(std::int64_t flat) const {
    std::vector<std::int64_t> idx(shape_.size());
    for (int k = ndim(); k-- > 0;) {
      idx[k] = flat % shape_[k];
      flat /= shape_[k];
    }
    return idx;
  }
  unsigned char* at(const std::vector<std::int64_t>& idx) const {
    std::int64_t off = 0;
    for (int k = 0; k < ndim(); ++k) off += idx[k] * strides_[k];
    return base_ + off;
  }

  velimage_ndarray view() const {
    velimage_ndarray v{};
    v.data = base_;
    v.type = type_;
    v.byteswapped = swapped_ ? 1 : 0;
    v.ndim = ndim();
    for (int k = 0; k < ndim(); ++k) {
      v.shape[k] = shape_[k];
      v.strides[k] = strides_[k];
    }
    return v;
  }

  // The raw bytes of the whole buffer, guards included.
  const std::vector<unsigned char>& bytes() const { return buffer_; }

  // Element values: exact integers for integer types, doubles for real ones.
  i128 get_int(const std::vector<std::int64_t>& idx) const {
    unsigned char b[8];
    load(idx, b);
    switch (type_) {
      case VELIMAGE_UINT8: return nd_value<std::uint8_t>(b);
      case VELIMAGE_INT8: return nd_value<std::int8_t>(b);
      case VELIMAGE_UINT16: return nd_value<std::uint16_t>(b);
      case VELIMAGE_INT16: return nd_value<std::int16_t>(b);
      case VELIMAGE_UINT32: return nd_value<std::uint32_t>(b);
      case VELIMAGE_INT32: return nd_value<std::int32_t>(b);
      case VELIMAGE_INT64: return nd_value<std::int64_t>(b);
      case VELIMAGE_UINT64: return nd_value<std::uint64_t>(b);
      default: throw std::logic_error("get_int of a real array");
    }
  }
  double get_real(const std::vector<std::int64_t>& idx) const {
    unsigned char b[8];
    load(idx, b);
    if (type_ == VELIMAGE_REAL32) return nd_value<float>(b);
    if (type_ == VELIMAGE_REAL64) return nd_value<double>(b);
    return static_cast<double>(get_int(idx));
  }
  void set_int(const std::vector<std::int64_t>& idx, i128 v) {
    unsigned char b[8];
    switch (type_) {
      case VELIMAGE_UINT8: put<std::uint8_t>(b, v); break;
      case VELIMAGE_INT8: put<std::int8_t>(b, v); break;
      case VELIMAGE_UINT16: put<std::uint16_t>(b, v); break;
      case VELIMAGE_INT16: put<std::int16_t>(b, v); break;
      case VELIMAGE_UINT32: put<std::uint32_t>(b, v); break;
      case VELIMAGE_INT32: put<std::int32_t>(b, v); break;
      case VELIMAGE_INT64: put<std::int64_t>(b, v); break;
      case VELIMAGE_UINT64: put<std::uint64_t>(b, v); break;
      default: throw std::logic_error("set_int of a real array");
    }
    store(idx, b);
  }
  void set_real(const std::vector<std::int64_t>& idx, double v) {
    unsigned char b[8];
    if (type_ == VELIMAGE_REAL32) {
      const float f = static_cast<float>(v);
      std::memcpy(b, &f, 4);
    } else if (type_ == VELIMAGE_REAL64) {
      std::memcpy(b, &v, 8);
    } else {
      throw std::logic_error("set_real of an integer array");
    }
    store(idx, b);
  }

 private:
  template <typename T>
  static void put(unsigned char* b, i128 v) {
    const T t = static_cast<T>(v);
    std::memcpy(b, &t, sizeof t);
  }
  void load(const std::vector<std::int64_t>& idx, unsigned char* b) const {
    const int e = nd_size(type_);
    std::memcpy(b, at(idx), e);
    if (swapped_) std::reverse(b, b + e);
  }
  void store(const std::vector<std::int64_t>& idx, unsigned char* b) {
    const int e = nd_size(type_);
    if (swapped_) std::reverse(b, b + e);
    std::memcpy(at(idx), b, e);
  }

  int type_;
  bool swapped_;
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  std::vector<unsigned char> buffer_;
  unsigned char* base_ = nullptr;
};

// One filtered axis of a test case.
struct NdBox {
  int axis;
  int mode;
  std::int64_t size;
  std::int64_t origin;
};

inline velimage_nd_filter make_nd_filter(const std::vector<NdBox>& boxes, int reduce, double scale,
                                         double cval, int extent = VELIMAGE_SAME,
                                         int nonfinite = VELIMAGE_NONFINITE_LOCAL) {
  velimage_nd_filter f{};
  f.naxes = static_cast<int>(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    f.axes[i] = velimage_axis_box{boxes[i].axis, boxes[i].mode, boxes[i].size, boxes[i].origin};
  }
  f.reduce = reduce;
  f.scale = scale;
  f.cval = cval;
  f.extent = extent;
  f.nonfinite = nonfinite;
  return f;
}

// The source index that extended index j reads along a line of n, or -1 for the constant.
inline std::int64_t reference_fold(std::int64_t j, std::int64_t n, int mode) {
  if (j >= 0 && j < n) return j;
  switch (mode) {
    case VELIMAGE_CONSTANT: return -1;
    case VELIMAGE_NEAREST: return j < 0 ? 0 : n - 1;
    default: break;
  }
  // Walk the fold one period at a time, as the definitions read.
  if (mode == VELIMAGE_WRAP) {
    if (j < -n || j >= 2 * n) j = (j % n + n) % n;
    while (j < 0) j += n;
    while (j >= n) j -= n;
    return j;
  }
  if (n == 1) return 0;
  // Whole periods first (2n for reflect, 2n - 2 for mirror), then the walk back and forth.
  const std::int64_t period = mode == VELIMAGE_REFLECT ? 2 * n : 2 * n - 2;
  if (j < -period || j >= 2 * period) j = (j % period + period) % period;
  while (j < 0 || j >= n) {
    if (mode == VELIMAGE_REFLECT) j = j < 0 ? -j - 1 : 2 * n - 1 - j;
    else j = j < 0 ? -j : 2 * n - 2 - j;  // mirror
  }
  return j;
}

// The reference box of one output element: a weight for every source index along each axis
// (how many box positions read it) and the number of positions that read the constant.
struct NdBoxSum {
  i128 exact = 0;            // integer sources
  long double sum = 0;       // real sources: the finite part
  long double magnitude = 0; // sum of |x| over the box (with multiplicity)
  bool nan = false, pos_inf = false, neg_inf = false;
  i128 count = 0;            // positions of the box
};

class NdReference {
 public:
  NdReference(const NdArray& src, const velimage_nd_filter& f) : src_(src), f_(f) {
    const int nd = src.ndim();
    out_shape_ = src.shape();
    filtered_.assign(nd, -1);
    for (int i = 0; i < f.naxes; ++i) {
      filtered_[f.axes[i].axis] = i;
      if (f.extent == VELIMAGE_VALID) {
        const std::int64_t n = src.shape()[f.axes[i].axis];
        out_shape_[f.axes[i].axis] = std::max<std::int64_t>(0, n - f.axes[i].size + 1);
      }
    }
  }
  const std::vector<std::int64_t>& out_shape() const { return out_shape_; }

  NdBoxSum box(const std::vector<std::int64_t>& out_idx) const {
    const int nd = src_.ndim();
    // Per axis: weight of each source index, and positions reading the constant.
    std::vector<std::vector<std::pair<std::int64_t, i128>>> weights(nd);
    std::vector<i128> outside(nd, 0);
    NdBoxSum r;
    r.count = 1;
    for (int k = 0; k < nd; ++k) {
      const std::int64_t n = src_.shape()[k];
      const int i = filtered_[k];
      if (i < 0) {
        weights[k].push_back({out_idx[k], 1});
        continue;
      }
      const velimage_axis_box& b = f_.axes[i];
      r.count *= b.size;
      const bool same = f_.extent == VELIMAGE_SAME;
      const std::int64_t start = same ? out_idx[k] - b.size / 2 - b.origin : out_idx[k];
      // Every position of the box, folded on its own.
      std::vector<std::int64_t> reads;
      reads.reserve(static_cast<std::size_t>(std::min<std::int64_t>(b.size, 1 << 20)));
      for (std::int64_t t = 0; t < b.size; ++t) {
        const std::int64_t j = start + t;
        const std::int64_t s = same ? reference_fold(j, n, b.mode) : j;
        if (s < 0) ++outside[k];
        else reads.push_back(s);
      }
      std::sort(reads.begin(), reads.end());
      for (std::size_t u = 0; u < reads.size();) {
        std::size_t v = u;
        while (v < reads.size() && reads[v] == reads[u]) ++v;
        weights[k].push_back({reads[u], static_cast<i128>(v - u)});
        u = v;
      }
    }
    // Sum over the product of the supports; a position reading the constant along any axis
    // reads the constant.
    i128 inside = 1;
    for (int k = 0; k < nd; ++k) {
      i128 w = 0;
      for (auto& e : weights[k]) w += e.second;
      inside *= w;
    }
    const i128 constant = r.count - inside;
    const bool real = nd_real(src_.type());
    std::vector<std::int64_t> idx(nd);
    std::vector<std::vector<std::pair<std::int64_t, i128>>::const_iterator> it(nd);
    for (int k = 0; k < nd; ++k) it[k] = weights[k].begin();
    bool empty = false;
    for (int k = 0; k < nd; ++k) empty = empty || weights[k].empty();
    while (!empty) {
      i128 w = 1;
      for (int k = 0; k < nd; ++k) {
        idx[k] = it[k]->first;
        w *= it[k]->second;
      }
      if (real) add_real(r, src_.get_real(idx), w);
      else r.exact += w * src_.get_int(idx);
      int k = nd - 1;
      for (; k >= 0; --k) {
        if (++it[k] != weights[k].end()) break;
        it[k] = weights[k].begin();
      }
      if (k < 0) break;
    }
    if (constant > 0) {
      if (real) add_real(r, f_.cval, constant);
      else r.exact += constant * static_cast<i128>(f_.cval);
    }
    return r;
  }

 private:
  static void add_real(NdBoxSum& r, double v, i128 w) {
    if (std::isnan(v)) r.nan = true;
    else if (std::isinf(v)) (v > 0 ? r.pos_inf : r.neg_inf) = true;
    else {
      r.sum += static_cast<long double>(w) * v;
      r.magnitude += static_cast<long double>(w) * std::fabs(v);
    }
  }

  const NdArray& src_;
  velimage_nd_filter f_;
  std::vector<std::int64_t> out_shape_;
  std::vector<int> filtered_;
};

// libvelboxfilter's conversion of a double to an integer type: NaN to 0, saturation, halves
// away from zero.
inline i128 reference_round(long double v, int type) {
  if (std::isnan(v)) return 0;
  const long double lo = static_cast<long double>(nd_min(type));
  const long double hi = static_cast<long double>(nd_max(type));
  if (v >= hi) return nd_max(type);
  if (v <= lo) return nd_min(type);
  const long double r = v < 0 ? -std::floor(-v + 0.5L) : std::floor(v + 0.5L);
  return static_cast<i128>(r);
}

// The exact quotient s / c rounded half away from zero.
inline i128 rounded_quotient(i128 s, i128 c) {
  i128 q = s / c, r = s % c;
  if (r < 0) r = -r;
  if (2 * r >= c) q += s < 0 ? -1 : 1;
  return q;
}

}  // namespace vbf_test

#endif
