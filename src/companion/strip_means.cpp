// The schedule of the strip box means (strip_means.h): which jobs they take, how the planes are
// cut into strips, the parallel loop and the workspaces, which are kept between calls.
#include "companion/strip_means.h"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "companion/fork_guard.h"
#include "level_variants/strip_means_levels.h"

namespace velimage {
namespace strip {

std::int64_t source_index(std::int64_t i, std::int64_t n, border mode) noexcept {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case border::constant:
      return -1;
    case border::nearest:
      return i < 0 ? 0 : n - 1;
    case border::wrap: {
      const std::int64_t m = i % n;
      return m < 0 ? m + n : m;
    }
    case border::reflect: {  // period 2n: b a | a b c d | d c
      const std::int64_t period = 2 * n;
      std::int64_t m = i % period;
      if (m < 0) m += period;
      return m < n ? m : period - 1 - m;
    }
    case border::mirror: {  // period 2n - 2: c b | a b c d | c b
      if (n == 1) return 0;
      const std::int64_t period = 2 * n - 2;
      std::int64_t m = i % period;
      if (m < 0) m += period;
      return m < n ? m : period - m;
    }
  }
  return -1;
}

namespace {

constexpr std::uint64_t kLargestSum = (std::uint64_t{1} << 30) - 1;
constexpr std::uint64_t kLargestWorkspace = std::uint64_t{16} << 20;  // bytes per thread

std::uint64_t largest_sample(int bits) { return (std::uint64_t{1} << bits) - 1; }

// A box along a line of n source samples and m outputs: m = n, or m = n - size + 1 with each
// output's box starting at its own index (then the mode is never used).
bool axis_fits(const axis_box& box, std::int64_t n, std::int64_t m) {
  if (box.size < 1 || box.size > n || box.origin < -(box.size / 2) ||
      box.origin > (box.size - 1) / 2)
    return false;
  return m == n || (m == n - box.size + 1 && box.origin == -(box.size / 2));
}

// The largest box sum plus floor(area / 2), or kLargestSum + 1 when it is larger than that.
std::uint64_t largest_rounded_sum(const job& j) {
  const std::uint64_t area =
      static_cast<std::uint64_t>(j.rows.size) * static_cast<std::uint64_t>(j.cols.size);
  const std::uint64_t top = largest_sample(j.bits);
  if (area > kLargestSum / top) return kLargestSum + 1;
  return area * top + area / 2;
}

int bit_width(std::uint64_t x) {
  int n = 0;
  while (x) {
    ++n;
    x >>= 1;
  }
  return n;
}

// libvelboxfilter's conversion of t * scale to an unsigned type whose largest value is top,
// for t >= 0 and a finite scale >= 0 (the scalar form of the kernels' scaled finish).
std::uint64_t scaled_value(std::uint64_t t, double scale, std::uint64_t top) {
  const double v = static_cast<double>(t) * scale;
  const double upper = static_cast<double>(top);
  return static_cast<std::uint64_t>((v < upper ? v : upper) + 0.5);
}

// Whether t * scale, converted, equals the rounded mean floor((t + area / 2) / area) for every
// box sum 0 <= t <= largest: checked value by value. Callers pass scale = 1 / area, for which
// it usually holds, and then take the integer path. Only small ranges are checked (16-bit
// sums), and the answers for the last few (scale, area, largest) are kept, so a steady state
// of calls checks nothing.
bool scaled_is_mean(double scale, std::uint64_t area, std::uint64_t largest, std::uint64_t top) {
  struct entry {
    double scale;
    std::uint64_t area, largest, top;
    bool same;
  };
  static std::mutex mutex;
  static entry cache[8];
  static int used = 0, next = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < used; ++i) {
      const entry& e = cache[i];
      if (e.scale == scale && e.area == area && e.largest == largest && e.top == top)
        return e.same;
    }
  }
  bool same = true;
  for (std::uint64_t t = 0; t <= largest && same; ++t)
    same = scaled_value(t, scale, top) == (t + area / 2) / area;
  std::lock_guard<std::mutex> lock(mutex);
  cache[next] = entry{scale, area, largest, top, same};
  next = (next + 1) % 8;
  if (used < 8) ++used;
  return same;
}

strip_plan plan_for(const job& j) {
  strip_plan p{};
  p.j = &j;
  p.top = j.rows.size / 2 + j.rows.origin;
  p.left = j.cols.size / 2 + j.cols.origin;
  p.ext = j.output.cols + j.cols.size - 1;
  p.channels = j.source.channels;
  p.width = j.source.cols * j.source.channels;
  p.out_width = j.output.cols * j.source.channels;
  p.area = static_cast<std::uint64_t>(j.rows.size) * static_cast<std::uint64_t>(j.cols.size);
  p.half = p.area / 2;
  // floor(x / area) = (x * m) >> s for every x < 2^n with s = n + ceil(log2(area)) and
  // m = ceil(2^s / area): m * area - 2^s < area <= 2^(s - n), which keeps the error of the
  // product below one step of the quotient. With n <= 30, m < 2^31.
  const int n = bit_width(largest_rounded_sum(j));
  const int log_area = bit_width(p.area - 1);  // ceil(log2(area)); 0 for a box of one sample
  p.shift = n + log_area;
  const std::uint64_t power = std::uint64_t{1} << p.shift;
  p.multiplier = (power + p.area - 1) / p.area;
  p.levels = bit_width(static_cast<std::uint64_t>(j.cols.size));  // 2^(levels-1) <= width
  p.scaled = j.scaled;
  p.scale = j.scale;
  if (p.scaled && sum_bits(j) == 16) {
    const std::uint64_t largest_sum = p.area * largest_sample(j.bits);
    p.scaled = !scaled_is_mean(j.scale, p.area, largest_sum, largest_sample(j.bits));
  }
  // The 16-bit form: the largest s <= 31 with m = ceil(2^s / area) < 2^16. Then
  // x * m / 2^s = x / area + x * e / (area * 2^s) with e = m * area - 2^s, and the quotient's
  // floor is unchanged for every x < X when X * e < 2^s (the excess stays below 1 / area).
  const std::uint64_t largest = largest_rounded_sum(j);
  p.high16 = false;
  if (sum_bits(j) == 16 && largest < (std::uint64_t{1} << 16)) {
    for (int s = 31; s >= 16; --s) {
      const std::uint64_t m = ((std::uint64_t{1} << s) + p.area - 1) / p.area;
      if (m >= (std::uint64_t{1} << 16)) continue;
      const std::uint64_t e = m * p.area - (std::uint64_t{1} << s);
      if ((largest + 1) * e < (std::uint64_t{1} << s)) {
        p.high16 = true;
        p.multiplier16 = static_cast<std::uint32_t>(m);
        p.shift16 = s - 16;
      }
      break;
    }
  }
  return p;
}

// Bytes of one thread's buffers, each part starting on a cache line.
struct buffer_layout {
  std::size_t line, doubled, total, constant, bytes;
};

std::size_t round_up(std::size_t n) { return (n + 63) / 64 * 64; }

buffer_layout layout_for(const strip_plan& p) {
  const std::size_t word = sum_bits(*p.j) / 8;
  const std::size_t ext = static_cast<std::size_t>(p.ext * p.channels);
  const std::size_t cols = static_cast<std::size_t>(p.width);
  buffer_layout b{};
  b.line = 0;
  b.doubled = round_up(ext * word);
  b.total = b.doubled + round_up(static_cast<std::size_t>(p.levels - 1) * ext * word);
  b.constant = b.total + round_up(cols * word);
  b.bytes = b.constant + round_up(cols * static_cast<std::size_t>(p.j->bits / 8));
  return b;
}

// Workspaces kept between calls: a call takes one set of per-thread buffers (or makes one) and
// gives it back, so the steady state allocates nothing and touches no new pages. Calls from
// several host threads at once each take a set of their own.
struct workspace {
  struct aligned_delete {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::vector<std::unique_ptr<unsigned char[], aligned_delete>> slots;
  std::size_t slot_bytes = 0;

  // Throws std::bad_alloc, leaving the workspace usable.
  void reserve(std::size_t count, std::size_t bytes) {
    if (bytes > slot_bytes) {
      slots.clear();
      slot_bytes = 0;
    }
    while (slots.size() < count) {
      slots.emplace_back(static_cast<unsigned char*>(
          ::operator new[](bytes, std::align_val_t(64))));
    }
    slot_bytes = std::max(slot_bytes, bytes);
  }
};

class workspace_pool {
 public:
  std::unique_ptr<workspace> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<workspace>();
    std::unique_ptr<workspace> w = std::move(free_.back());
    free_.pop_back();
    return w;
  }
  void give_back(std::unique_ptr<workspace> w) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(w));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<workspace>> free_;
};

workspace_pool& pool() {
  static workspace_pool* p = new workspace_pool;  // kept to the end of the process
  return *p;
}

template <typename S>
void fill_constant(unsigned char* at, std::int64_t n, double cval) {  // n samples
  S* row = reinterpret_cast<S*>(at);
  std::fill(row, row + n, static_cast<S>(cval));
}

strip_fn kernel_of(const job& j, const strip_set& set) {
  if (j.bits == 8) return sum_bits(j) == 16 ? set.u8_sum16 : set.u8_sum32;
  return set.u16_sum32;
}

}  // namespace

int sum_bits(const job& j) {
  const std::uint64_t area =
      static_cast<std::uint64_t>(j.rows.size) * static_cast<std::uint64_t>(j.cols.size);
  // area < 2^16 first, so that the product cannot overflow.
  const bool fits16 = j.bits == 8 && area < (std::uint64_t{1} << 16) &&
                      area * largest_sample(j.bits) < (std::uint64_t{1} << 16);
  return fits16 ? 16 : 32;
}

bool applicable(const job& j) {
  if (j.bits != 8 && j.bits != 16) return false;
  const plane_stack& s = j.source;
  const plane_stack& o = j.output;
  if (s.planes < 1 || s.rows < 1 || s.cols < 1 || o.rows < 1 || o.cols < 1) return false;
  if (o.planes != s.planes || o.outer != s.outer || s.outer < 0 || s.outer > kMaxOuterAxes)
    return false;
  for (int i = 0; i < s.outer; ++i)
    if (s.outer_shape[i] < 1 || o.outer_shape[i] != s.outer_shape[i]) return false;
  if (s.channels < 1 || o.channels != s.channels) return false;
  // Misaligned 16-bit samples (which the public calls accept) are left to the general path,
  // which reads them byte by byte.
  const std::uintptr_t size = static_cast<std::uintptr_t>(j.bits / 8);
  if (reinterpret_cast<std::uintptr_t>(s.base) % size != 0 ||
      reinterpret_cast<std::uintptr_t>(o.base) % size != 0)
    return false;
  if (!axis_fits(j.rows, s.rows, o.rows) || !axis_fits(j.cols, s.cols, o.cols)) return false;
  if (largest_rounded_sum(j) > kLargestSum) return false;
  // Each thread's buffers: the extended line and its doubled sums, the row's box sums and a
  // constant row. Past kLargestWorkspace (very wide rows with very wide boxes) the general path,
  // whose memory is bounded by its tiles, does better.
  const std::uint64_t word = static_cast<std::uint64_t>(sum_bits(j) / 8);
  const std::uint64_t levels = static_cast<std::uint64_t>(bit_width(
      static_cast<std::uint64_t>(j.cols.size)));
  const std::uint64_t ext = static_cast<std::uint64_t>(o.cols + j.cols.size - 1) *
                            static_cast<std::uint64_t>(s.channels);
  const std::uint64_t row = static_cast<std::uint64_t>(s.cols) *
                            static_cast<std::uint64_t>(s.channels);
  if (ext * word * levels + row * (word + 2) > kLargestWorkspace) return false;
  if (j.scaled && !(j.scale >= 0.0 && j.scale <= 1.7976931348623157e308)) return false;
  if (j.rows.mode == border::constant || j.cols.mode == border::constant) {
    if (!(j.cval >= 0.0 && j.cval <= static_cast<double>(largest_sample(j.bits)) &&
          std::floor(j.cval) == j.cval))
      return false;
  }
  return true;
}

bool compute(const job& j, const strip_set& set) {
  const strip_plan plan = plan_for(j);
  const buffer_layout layout = layout_for(plan);
  const int threads = loop_concurrency();
  std::unique_ptr<workspace> w = pool().take();
  try {
    w->reserve(static_cast<std::size_t>(threads), layout.bytes);
  } catch (const std::bad_alloc&) {
    pool().give_back(std::move(w));
    return false;
  }
  const bool constant = j.rows.mode == border::constant || j.cols.mode == border::constant;
  if (constant) {
    for (auto& slot : w->slots) {
      if (j.bits == 8) {
        fill_constant<std::uint8_t>(slot.get() + layout.constant, plan.width, j.cval);
      } else {
        fill_constant<std::uint16_t>(slot.get() + layout.constant, plan.width, j.cval);
      }
    }
  }

  // Strips: about four per thread over all planes, each at least four box heights tall (its
  // first box is summed from scratch) unless the plane is shorter.
  const std::int64_t rows = j.output.rows;
  const std::int64_t planes = j.source.all_planes();
  const std::int64_t wanted = std::max<std::int64_t>(1, (4 * threads + planes - 1) / planes);
  std::int64_t strip_rows = (rows + wanted - 1) / wanted;
  strip_rows = std::min(rows, std::max(strip_rows, 4 * j.rows.size));
  const std::int64_t strips = (rows + strip_rows - 1) / strip_rows;
  const strip_fn kernel = kernel_of(j, set);

  // Through the fork guard: isolated from a host's task group, serial in a forked child.
  loop_context context;
  parallel_loop(
      oneapi::tbb::blocked_range<std::int64_t>(0, planes * strips, 1),
      [&](const oneapi::tbb::blocked_range<std::int64_t>& range) {
        const int slot = loop_thread_index();
        unsigned char* base = w->slots[static_cast<std::size_t>(slot)].get();
        const strip_buffers buffers{base + layout.line, base + layout.doubled,
                                    base + layout.total, base + layout.constant};
        for (std::int64_t t = range.begin(); t != range.end(); ++t) {
          const std::int64_t k = t / strips;
          const std::int64_t r0 = (t % strips) * strip_rows;
          kernel(plan, k, r0, std::min(rows, r0 + strip_rows), buffers);
        }
      },
      context);
  pool().give_back(std::move(w));
  return true;
}

bool compute(const job& j) { return compute(j, strip_means_best()); }

}  // namespace strip
}  // namespace velimage
