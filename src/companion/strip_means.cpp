// The schedule of the strip box means (strip_means.h): which jobs they take, how the planes are
// cut into strips, the parallel loop and the workspaces, which are kept between calls.
#include "companion/strip_means.h"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <unistd.h>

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

constexpr std::uint64_t kLargestSum32 = (std::uint64_t{1} << 30) - 1;  // the 32-bit quotient
constexpr std::uint64_t kLargestSum = (std::uint64_t{1} << 52) - 1;    // exact in a double
// uint32 samples: 64-bit sums, their means by an exact quotient from doubles (of a signed
// 64-bit sum, see the kernels' quotient_floor).
constexpr std::uint64_t kLargestSum64 = (std::uint64_t{1} << 63) - 1;
constexpr std::uint64_t kLargestWorkspace = std::uint64_t{16} << 20;  // bytes per thread
constexpr std::uint64_t kLargestShared = std::uint64_t{64} << 20;     // snapshot bytes per call

std::uint64_t largest_sample(int bits) { return (std::uint64_t{1} << bits) - 1; }

// A box along a line of n source samples and m outputs: m = n, or m = n - size + 1 with each
// output's box starting at its own index (then the mode is never used).
// Boxes of any length under m = n (the mode extends the line as far as they reach).
bool axis_fits(const axis_box& box, std::int64_t n, std::int64_t m) {
  if (box.size < 1 || box.origin < -(box.size / 2) || box.origin > (box.size - 1) / 2)
    return false;
  return m == n || (box.size <= n && m == n - box.size + 1 && box.origin == -(box.size / 2));
}

// The largest box sum the kernels of a job's samples take (plus floor(area / 2)).
std::uint64_t largest_sum_for(const job& j) { return j.bits == 32 ? kLargestSum64 : kLargestSum; }

// The largest box sum plus floor(area / 2), or largest_sum_for(j) + 1 when it is larger than
// that. (area < limit / top is checked first, so that the products cannot overflow.)
std::uint64_t largest_rounded_sum(const job& j) {
  const std::uint64_t limit = largest_sum_for(j);
  if (j.rows.size < 1 || j.cols.size < 1 ||
      static_cast<std::uint64_t>(j.rows.size) > limit / static_cast<std::uint64_t>(j.cols.size))
    return limit + 1;
  const std::uint64_t area =
      static_cast<std::uint64_t>(j.rows.size) * static_cast<std::uint64_t>(j.cols.size);
  const std::uint64_t top = largest_sample(j.bits);
  if (area > (limit - area / 2) / top) return limit + 1;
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

// The period of a line of n samples extended by `mode`: 0 where the extension is edge values
// (nearest, constant).
std::int64_t period_of(border mode, std::int64_t n) {
  switch (mode) {
    case border::wrap: return n;
    case border::reflect: return 2 * n;
    case border::mirror: return n == 1 ? 1 : 2 * n - 2;
    default: return 0;
  }
}

// Whether a job's sums can be 32-bit though its box sums pass 2^30: a box longer than rows of
// one channel under reflect, mirror or wrap, whose column sums and the total of a period of
// them stay below 2^32. Each box sum is then whole periods of that total, in 64 bits, plus or
// minus the sum of a part of a period (kernels' finish_periodic); every other sum is 32-bit,
// half the vectors of 64-bit ones.
bool split_row_sums(const job& j) {
  if (j.scaled || j.bits == 32 || j.source.channels != 1 || j.cols.size <= j.source.cols)
    return false;
  const std::int64_t period = period_of(j.cols.mode, j.source.cols);
  if (period == 0 || largest_rounded_sum(j) <= kLargestSum32) return false;
  const std::uint64_t top = largest_sample(j.bits);
  const std::uint64_t limit = (std::uint64_t{1} << 32) - 1;
  const std::uint64_t most_rows = limit / top / static_cast<std::uint64_t>(period);
  return static_cast<std::uint64_t>(j.rows.size) <= most_rows;
}

std::int64_t floor_div(std::int64_t x, std::int64_t d) {
  const std::int64_t q = x / d;
  return q * d > x ? q - 1 : q;
}

// A linear combination of the prefix sums P[0 .. n] of a line (P[i] the sum of samples
// 0 .. i - 1) and of cval: the sum of a stretch of its extension.
struct prefix_combination {
  int count = 0;
  std::int64_t index[kStartTerms];
  std::int64_t coef[kStartTerms];
  std::int64_t cval_count = 0;

  void add(std::int64_t i, std::int64_t c) {
    if (i == 0 || c == 0) return;  // P[0] = 0
    for (int t = 0; t < count; ++t)
      if (index[t] == i) {
        coef[t] += c;
        return;
      }
    index[count] = i;
    coef[count++] = c;
  }
};

// Adds sign * G(x) to `to`, G the prefix sum of the extended line: the sum of extended samples
// 0 .. x - 1 for x >= 0, minus that of x .. -1 for x < 0. Then the sum of extended samples
// a .. b - 1 is G(b) - G(a). For the periodic modes G(x) = q * T + Y(r), x = q * p + r, with Y
// the prefix sums of one period (the line, then under reflect and mirror the line backwards)
// and T = Y(p); for nearest and constant, G is P inside the line and grows by the edge value
// (or cval) per sample outside it. Each call adds at most four distinct prefix sums.
void add_extended_prefix(std::int64_t x, std::int64_t n, border mode, std::int64_t sign,
                         prefix_combination& to) {
  switch (mode) {
    case border::wrap: {
      const std::int64_t q = floor_div(x, n);
      to.add(n, sign * q);
      to.add(x - q * n, sign);
      return;
    }
    case border::reflect: {  // Y(r) = P[r] up to n, then 2 P[n] - P[2n - r]
      const std::int64_t q = floor_div(x, 2 * n);
      const std::int64_t r = x - q * 2 * n;
      to.add(n, sign * 2 * q);
      if (r <= n) {
        to.add(r, sign);
      } else {
        to.add(n, 2 * sign);
        to.add(2 * n - r, -sign);
      }
      return;
    }
    case border::mirror: {  // Y(r) = P[r] up to n, then P[n] + P[n - 1] - P[2n - 1 - r]
      if (n == 1) {
        to.add(1, sign * x);
        return;
      }
      const std::int64_t p = 2 * n - 2;
      const std::int64_t q = floor_div(x, p);
      const std::int64_t r = x - q * p;
      to.add(n, sign * q);  // T = P[n] + P[n - 1] - P[1]
      to.add(n - 1, sign * q);
      to.add(1, -sign * q);
      if (r <= n) {
        to.add(r, sign);
      } else {
        to.add(n, sign);
        to.add(n - 1, sign);
        to.add(2 * n - 1 - r, -sign);
      }
      return;
    }
    case border::nearest:  // the first sample is P[1], the last P[n] - P[n - 1]
      if (x < 0) {
        to.add(1, sign * x);
      } else if (x > n) {
        to.add(n, sign * (x - n + 1));
        to.add(n - 1, -sign * (x - n));
      } else {
        to.add(x, sign);
      }
      return;
    case border::constant:
      if (x < 0) {
        to.cval_count += sign * x;
      } else if (x > n) {
        to.add(n, sign);
        to.cval_count += sign * (x - n);
      } else {
        to.add(x, sign);
      }
      return;
  }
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
  p.area_real = static_cast<double>(p.area);
  p.split = split_row_sums(j);
  if (sum_bits(j) <= 32 && !p.split) {
    const int n = bit_width(largest_rounded_sum(j));
    const int log_area = bit_width(p.area - 1);  // ceil(log2(area)); 0 for a box of one sample
    p.shift = n + log_area;
    const std::uint64_t power = std::uint64_t{1} << p.shift;
    p.multiplier = (power + p.area - 1) / p.area;
  }
  p.col_prefix = j.cols.size > j.source.cols;
  p.col_period = period_of(j.cols.mode, j.source.cols);
  // 2^(levels-1) <= width; the prefix sums need no doubling.
  p.levels = p.col_prefix ? 1 : bit_width(static_cast<std::uint64_t>(j.cols.size));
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

// From the job alone, so that applicable() can bound it before anything is planned.
buffer_layout layout_for(const job& j) {
  const std::uint64_t word = static_cast<std::uint64_t>(sum_bits(j) / 8);
  const std::uint64_t ch = static_cast<std::uint64_t>(j.source.channels);
  const std::uint64_t cols = static_cast<std::uint64_t>(j.source.cols);
  const std::uint64_t width = cols * ch;
  std::uint64_t line = 0, doubled = 0;
  if (j.cols.size > j.source.cols) {
    // The row's column sums; the prefix sums of one period (or of the line), the period's
    // total, both edge values and two words of scratch, per channel.
    const std::uint64_t period = static_cast<std::uint64_t>(
        std::max<std::int64_t>(period_of(j.cols.mode, j.source.cols), j.source.cols));
    line = width;
    doubled = (period + 1 + 5) * ch;
  } else {
    const std::uint64_t ext = static_cast<std::uint64_t>(j.output.cols + j.cols.size - 1) * ch;
    const std::uint64_t levels = static_cast<std::uint64_t>(bit_width(
        static_cast<std::uint64_t>(j.cols.size)));
    line = ext;
    doubled = (levels - 1) * ext;
  }
  buffer_layout b{};
  b.line = 0;
  b.doubled = round_up(line * word);
  b.total = b.doubled + round_up(doubled * word);
  b.constant = b.total + round_up(width * word);
  b.bytes = b.constant + round_up(width * static_cast<std::uint64_t>(j.bits / 8));
  return b;
}

// Bytes of the snapshots of a call cut into `strips` strips per plane.
std::uint64_t snapshot_bytes(const job& j, std::int64_t strips) {
  const std::uint64_t width =
      static_cast<std::uint64_t>(j.source.cols) * static_cast<std::uint64_t>(j.source.channels);
  return static_cast<std::uint64_t>(j.source.all_planes()) *
         static_cast<std::uint64_t>(3 + 2 * strips) * width *
         static_cast<std::uint64_t>(sum_bits(j) / 8);
}

// Workspaces kept between calls: a call takes one set of per-lane buffers (or makes one) and
// gives it back, so the steady state allocates nothing and touches no new pages. Calls from
// several host threads at once each take a set of their own.
struct workspace {
  struct aligned_delete {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::vector<std::unique_ptr<unsigned char[], aligned_delete>> slots;
  std::size_t slot_bytes = 0;
  // What a call with tall boxes shares between its threads: the snapshot rows and each strip's
  // first sums from them (grown as needed, kept like the slots).
  std::unique_ptr<unsigned char[], aligned_delete> snapshots;
  std::size_t snapshot_capacity = 0;
  std::vector<std::int64_t> snapshot_rows;
  std::vector<strip_start> starts;
  std::vector<prefix_combination> combos;

  void reserve_snapshots(std::size_t bytes) {
    if (bytes <= snapshot_capacity) return;
    snapshots.reset();
    snapshot_capacity = 0;
    snapshots.reset(static_cast<unsigned char*>(::operator new[](bytes, std::align_val_t(64))));
    snapshot_capacity = bytes;
  }

  // At least `count` slots of at least `bytes` each; every slot has slot_bytes, so that a
  // slot added for a call with more lanes serves the larger calls that the others serve.
  // Throws std::bad_alloc, leaving the workspace usable.
  void reserve(std::size_t count, std::size_t bytes) {
    if (bytes > slot_bytes) {
      slots.clear();
      slot_bytes = bytes;
    }
    while (slots.size() < count) {
      slots.emplace_back(static_cast<unsigned char*>(
          ::operator new[](slot_bytes, std::align_val_t(64))));
    }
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

// The size in bytes of cache `index` of CPU 0 as Linux describes it, and its level; 0 when
// not described.
std::uint64_t described_cache(int index, int* level) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  const bool has_level = std::fscanf(f, "%d", level) == 1;
  std::fclose(f);
  std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
  f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  unsigned long long n = 0;
  char unit = 0;
  const int got = std::fscanf(f, "%llu%c", &n, &unit);
  std::fclose(f);
  if (!has_level || got < 1) return 0;
  const std::uint64_t scale = unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : 1;
  return static_cast<std::uint64_t>(n) * scale;
}

// The last-level cache's size in bytes: the largest level Linux describes for CPU 0 (the
// cache this CPU shares, which is what the outputs compete for), else what the C library
// reports (which on some processors is the sum over all their dies), else 32 MiB.
std::uint64_t last_level_cache_bytes() {
  static const std::uint64_t bytes = [] {
    std::uint64_t size = 0;
    int top = 0;
    for (int index = 0; index < 8; ++index) {
      int level = 0;
      const std::uint64_t b = described_cache(index, &level);
      if (b > 0 && level >= top) {
        top = level;
        size = b;
      }
    }
    if (size > 0) return size;
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (l3 > 0) return static_cast<std::uint64_t>(l3);
    return std::uint64_t{32} << 20;
  }();
  return bytes;
}

// Whether a job's outputs go past the caches: when the output would not stay in the last-level
// cache beside the source anyway, reading each output line into the cache before writing it
// (what an ordinary store does) only costs memory traffic.
bool streams(const job& j) {
  if (j.stores != output_stores::automatic) return j.stores == output_stores::streamed;
  const std::uint64_t element = static_cast<std::uint64_t>(j.bits / 8);
  const std::uint64_t out = static_cast<std::uint64_t>(j.output.all_planes()) *
                            static_cast<std::uint64_t>(j.output.rows) *
                            static_cast<std::uint64_t>(j.output.cols * j.output.channels) * element;
  const std::uint64_t in = static_cast<std::uint64_t>(j.source.all_planes()) *
                           static_cast<std::uint64_t>(j.source.rows) *
                           static_cast<std::uint64_t>(j.source.cols * j.source.channels) * element;
  return in + out >= last_level_cache_bytes();
}

// The items of a loop in two phases, claimed one at a time by whichever thread is free: all
// `first` items of the first phase, then the `second` items of the second, none of which is
// handed out before every item of the first is done. A thread waits only for items that other
// threads have claimed and are running, so the loop finishes on any number of threads (on one,
// in order).
class claimed_in_order {
 public:
  struct item {
    int phase;  // 0 or 1; 2 when nothing is left
    std::int64_t index;
  };
  claimed_in_order(std::int64_t first, std::int64_t second) : first_(first), second_(second) {}

  item claim() {
    const std::int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < first_) return {0, i};
    if (i >= first_ + second_) return {2, 0};
    // The first phase's writes are visible once its count is seen complete (acquire).
    for (int spins = 0; done_.load(std::memory_order_acquire) < first_; ++spins) {
      if (spins < 4096) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
    return {1, i - first_};
  }
  void first_done() { done_.fetch_add(1, std::memory_order_release); }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  const std::int64_t first_, second_;
  std::atomic<std::int64_t> next_{0};
  std::atomic<std::int64_t> done_{0};
};

const strip_kernels& kernels_of(const job& j, const strip_set& set) {
  const int bits = sum_bits(j);
  if (j.bits == 8) return bits == 16 ? set.u8_sum16 : bits == 32 ? set.u8_sum32 : set.u8_sum64;
  if (j.bits == 32) return set.u32_sum64;
  return bits == 32 ? set.u16_sum32 : set.u16_sum64;
}

}  // namespace

int sum_bits(const job& j) {
  const std::uint64_t largest = largest_rounded_sum(j);
  const std::uint64_t area =
      static_cast<std::uint64_t>(j.rows.size) * static_cast<std::uint64_t>(j.cols.size);
  const bool fits16 = j.bits == 8 && largest <= kLargestSum &&
                      area * largest_sample(j.bits) < (std::uint64_t{1} << 16);
  if (fits16) return 16;
  return largest <= kLargestSum32 || split_row_sums(j) ? 32 : 64;
}

bool applicable(const job& j) {
  if (j.bits != 8 && j.bits != 16 && j.bits != 32) return false;
  // uint32: the means only (the scaled sums of 64-bit sums are the general path's).
  if (j.bits == 32 && j.scaled) return false;
  // uint32 where the strips, all in 64-bit sums, beat the general path's passes (running sums
  // along each axis, one intermediate array between them): row sums by doubling over boxes of
  // at most 64 columns, or from the prefix sums of boxes longer than the row, on rows of 16
  // samples or more, and rows enough for all threads.
  if (j.bits == 32 &&
      (!(j.cols.size <= 64 || j.cols.size > j.source.cols) ||
       j.source.cols * j.source.channels < 16 || j.source.all_planes() * j.output.rows < 64))
    return false;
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
  if (largest_rounded_sum(j) > largest_sum_for(j)) return false;
  // Each thread's buffers: the extended line and its doubled sums (or the prefix sums of one
  // period), the row's box sums and a constant row. Past kLargestWorkspace (very wide rows with
  // very wide boxes) the general path, whose memory is bounded by its tiles, does better; so it
  // does for deep stacks of short planes under boxes taller than them, whose snapshots (with one
  // strip per plane, the fewest) would pass kLargestShared.
  if (layout_for(j).bytes > kLargestWorkspace) return false;
  if (j.rows.size > s.rows && snapshot_bytes(j, 1) > kLargestShared) return false;
  if (j.scaled && !(j.scale >= 0.0 && j.scale <= 1.7976931348623157e308)) return false;
  if (j.rows.mode == border::constant || j.cols.mode == border::constant) {
    if (!(j.cval >= 0.0 && j.cval <= static_cast<double>(largest_sample(j.bits)) &&
          std::floor(j.cval) == j.cval))
      return false;
  }
  return true;
}

bool compute(const job& j, const strip_set& set) {
  strip_plan plan = plan_for(j);
  plan.stream = streams(j);
  const buffer_layout layout = layout_for(j);
  const int threads = loop_concurrency();
  const std::int64_t rows = j.output.rows;
  const std::int64_t planes = j.source.all_planes();
  const std::int64_t height = j.rows.size;

  // Strips: about four per thread over all planes. A strip's first column sums cost a box
  // height of rows, so a strip is at least four box heights tall (unless the plane is
  // shorter), or, when that would leave too few strips (or the box is taller than the plane),
  // its first sums come from prefix sums down the columns at a few rows.
  const std::int64_t wanted = std::max<std::int64_t>(1, (4 * threads + planes - 1) / planes);
  const std::int64_t natural = (rows + wanted - 1) / wanted;
  std::int64_t strip_rows = natural;
  plan.row_prefix = false;
  if (height > j.source.rows) {
    plan.row_prefix = true;
    if (snapshot_bytes(j, wanted) > kLargestShared) strip_rows = rows;
  } else if (4 * height > natural) {
    plan.row_prefix = height > 16 && wanted > 1 && snapshot_bytes(j, wanted) <= kLargestShared;
    if (!plan.row_prefix) strip_rows = std::min(rows, 4 * height);
  }
  // Strips started from prefix sums pay for their start with a few passes over the row: about
  // two per thread rather than four.
  if (plan.row_prefix && strip_rows == natural) {
    const std::int64_t fewer = std::max<std::int64_t>(1, (2 * threads + planes - 1) / planes);
    strip_rows = (rows + fewer - 1) / fewer;
  }
  plan.strip_rows = strip_rows;
  plan.strips = (rows + strip_rows - 1) / strip_rows;
  // One set of buffers per lane of the strips' loop (the snapshots' loop uses no more lanes).
  const int lanes = loop_lanes(planes * plan.strips);

  std::unique_ptr<workspace> w = pool().take();
  try {
    w->reserve(static_cast<std::size_t>(lanes), layout.bytes);
    if (plan.row_prefix) {
      // The rows whose prefix sums the strips' first sums need, and those sums as
      // combinations of them.
      w->starts.resize(static_cast<std::size_t>(plan.strips));
      w->snapshot_rows.clear();
      std::vector<prefix_combination>& combos = w->combos;
      combos.assign(static_cast<std::size_t>(plan.strips), prefix_combination{});
      for (std::int64_t s = 0; s < plan.strips; ++s) {
        prefix_combination& c = combos[static_cast<std::size_t>(s)];
        const std::int64_t a = s * strip_rows - plan.top;
        add_extended_prefix(a + height, j.source.rows, j.rows.mode, 1, c);
        add_extended_prefix(a, j.source.rows, j.rows.mode, -1, c);
        for (int t = 0; t < c.count; ++t) w->snapshot_rows.push_back(c.index[t]);
      }
      std::sort(w->snapshot_rows.begin(), w->snapshot_rows.end());
      w->snapshot_rows.erase(std::unique(w->snapshot_rows.begin(), w->snapshot_rows.end()),
                             w->snapshot_rows.end());
      for (std::int64_t s = 0; s < plan.strips; ++s) {
        const prefix_combination& c = combos[static_cast<std::size_t>(s)];
        strip_start& st = w->starts[static_cast<std::size_t>(s)];
        st.count = 0;
        for (int t = 0; t < c.count; ++t) {
          if (c.coef[t] == 0) continue;
          st.at[st.count] = static_cast<int>(
              std::lower_bound(w->snapshot_rows.begin(), w->snapshot_rows.end(), c.index[t]) -
              w->snapshot_rows.begin());
          st.coef[st.count++] = c.coef[t];
        }
        st.cval_count = c.cval_count;
      }
      plan.snapshot_count = static_cast<std::int64_t>(w->snapshot_rows.size());
      w->reserve_snapshots(static_cast<std::size_t>(std::max<std::int64_t>(1, plan.snapshot_count)) *
                           static_cast<std::size_t>(planes * plan.width) *
                           static_cast<std::size_t>(sum_bits(j) / 8));
      plan.starts = w->starts.data();
      plan.snapshot_rows = w->snapshot_rows.data();
      plan.snapshots = w->snapshots.get();
    }
  } catch (const std::bad_alloc&) {
    pool().give_back(std::move(w));
    return false;
  }
  const bool constant = j.rows.mode == border::constant || j.cols.mode == border::constant;
  if (constant) {
    for (std::size_t slot_index = 0; slot_index < static_cast<std::size_t>(lanes); ++slot_index) {
      auto& slot = w->slots[slot_index];
      if (j.bits == 8) {
        fill_constant<std::uint8_t>(slot.get() + layout.constant, plan.width, j.cval);
      } else if (j.bits == 16) {
        fill_constant<std::uint16_t>(slot.get() + layout.constant, plan.width, j.cval);
      } else {
        fill_constant<std::uint32_t>(slot.get() + layout.constant, plan.width, j.cval);
      }
    }
  }
  const strip_kernels& kernels = kernels_of(j, set);
  auto buffers_of = [&](int slot) {
    unsigned char* base = w->slots[static_cast<std::size_t>(slot)].get();
    return strip_buffers{base + layout.line, base + layout.doubled, base + layout.total,
                         base + layout.constant};
  };

  // Through the fork guard: isolated from a host's task group, serial in a forked child.
  loop_context context;
  const std::int64_t strips = plan.strips;
  auto run_strip = [&](const strip_buffers& buffers, std::int64_t t) {
    const std::int64_t k = t / strips;
    const std::int64_t r0 = (t % strips) * strip_rows;
    kernels.strips(plan, k, r0, std::min(rows, r0 + strip_rows), buffers);
  };
  if (plan.row_prefix && plan.snapshot_count > 0) {
    // The snapshots, in pieces of whole cache lines of every plane's rows, then the strips
    // that start from them, in one loop: each of its tasks claims one item after another,
    // every piece before any strip, and takes its first strip only once every piece is
    // written (pieces take a few microseconds, so the wait is short; a second loop costs
    // the start and end of a loop over all threads, far more for a small image).
    const std::int64_t pieces_wanted = std::max<std::int64_t>(1, (4 * threads + planes - 1) / planes);
    std::int64_t piece = (plan.width + pieces_wanted - 1) / pieces_wanted;
    piece = std::min(plan.width, std::max<std::int64_t>(64, (piece + 63) / 64 * 64));
    const std::int64_t pieces = (plan.width + piece - 1) / piece;
    claimed_in_order items(planes * pieces, planes * strips);
    // One task per lane: each claims items until none is left, with its lane's buffers (a
    // lane whose thread comes late finds its task taken by another lane, or nothing to claim).
    parallel_lanes(
        lanes, lanes,
        [&](int lane, const oneapi::tbb::blocked_range<std::int64_t>&) {
          const strip_buffers buffers = buffers_of(lane);
          for (;;) {
            const claimed_in_order::item item = items.claim();
            if (item.phase == 0) {
              const std::int64_t c0 = (item.index % pieces) * piece;
              kernels.snapshots(plan, item.index / pieces, c0, std::min(plan.width, c0 + piece),
                                buffers);
              items.first_done();
            } else if (item.phase == 1) {
              run_strip(buffers, item.index);
            } else {
              return;
            }
          }
        },
        context);
  } else {
    parallel_lanes(
        planes * strips, lanes,
        [&](int lane, const oneapi::tbb::blocked_range<std::int64_t>& range) {
          const strip_buffers buffers = buffers_of(lane);
          for (std::int64_t t = range.begin(); t != range.end(); ++t) run_strip(buffers, t);
        },
        context);
  }
  pool().give_back(std::move(w));
  return true;
}

bool compute(const job& j) { return compute(j, strip_means_best()); }

}  // namespace strip
}  // namespace velimage
