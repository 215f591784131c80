// Children forked while other threads of the process are inside the library's parallel loops.
// A forked child has only the thread that called fork: the parallel runtime's worker threads
// are gone, and so is whoever held one of its locks at that moment. Every child here calls
// every function of libvelimage and must get the parent's results bit for bit; a child still
// running after a few seconds is killed and counted as hung. The parent's own calls, made all
// along by the busy threads, must stay right too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "companion/image_fill.h"
#include "companion/runtime_entry_count.h"
#include "support/filter_expectation.h"
#include "support/library.h"
#include "support/velimage_library.h"

namespace vbf_test {
namespace {

using namespace std::chrono_literals;

constexpr int kForks = 40;
constexpr auto kChildDeadline = 5s;

// The sanitizer's allocator is not fork-safe: a child forked while another thread holds one of
// its locks waits forever in its first allocation. Under the sanitizer the parent's other thread
// only sleeps while the children are forked, which still makes them run serially and checks
// their calls for memory errors; elsewhere threads call all along.
#ifdef VELBOXFILTER_TEST_SANITIZED
constexpr bool kBusyParent = false;
#else
constexpr bool kBusyParent = true;
#endif

// What every call works on, and the results the parent got for it before any thread started.
struct Fixture {
  StridedImage source{VELIMAGE_REAL64, 700, 500, 2, Layout::fortran};
  StridedImage small{VELIMAGE_INT16, 300, 40, 3, Layout::fortran};  // a few tiles: short calls
  std::vector<double> small_filtered;
  std::vector<float> volume;            // 60 x 50 x 40, C order
  std::vector<float> volume_filtered;   // velimage_filter_nd along all three axes
  std::vector<float> volume_stats;      // velimage_local_stats over the same boxes
  velimage_filter filter = make_filter(9, 7, VELIMAGE_REFLECT, VELIMAGE_SAME, 1.0 / 63);
  velimage_padding padding{VELIMAGE_WRAP, 0.0, 1, 2, 3, 4};
  double table_size[2] = {0, 0};
  std::vector<double> table;     // velimage_integral of the source with `padding`
  std::vector<double> filtered;  // velimage_box_filter of the source, planes one after another
  // libvelboxfilter's box sums from the unpadded table, VALID outputs
  std::vector<double> plain_table, entry_point_output;

  Fixture() {
    fill_random(source, 16);
    const velimage_array s = source.view();
    velimage_error err{};
    if (velimage().table_size(&s, &padding, table_size, &err) != VELIMAGE_OK)
      throw std::runtime_error(err.message);
    table.resize(static_cast<std::size_t>(table_size[0] * table_size[1] * 2));
    if (velimage().integral(&s, &padding, table.data(), table.size(), &err) != VELIMAGE_OK)
      throw std::runtime_error(err.message);
    filtered = filter_once();
    plain_table.resize(static_cast<std::size_t>(701 * 501 * 2));
    if (velimage().integral(&s, nullptr, plain_table.data(), plain_table.size(), &err))
      throw std::runtime_error(err.message);
    entry_point_output = entry_point_once();
    const std::vector<double> through_velimage = table_filter_once();
    if (through_velimage.size() != entry_point_output.size() ||
        std::memcmp(through_velimage.data(), entry_point_output.data(),
                    entry_point_output.size() * sizeof(double)) != 0)
      throw std::runtime_error("velimage_table_box_filter differs from the entry point");
    fill_random(small, 17);
    small_filtered = small_once();
    volume.resize(60 * 50 * 40);
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (float& v : volume) v = unit(rng);
    volume_filtered = volume_once();
    volume_stats = local_stats_once();
  }

  // 5 x 4 x 3 means of the volume, mirror, reflect and wrap along its axes: three passes, with
  // intermediate arrays.
  std::vector<float> volume_once() const {
    std::vector<float> out(volume.size(), -1.0f);
    velimage_ndarray in{}, o{};
    in.data = const_cast<float*>(volume.data());
    o.data = out.data();
    in.type = o.type = VELIMAGE_REAL32;
    in.ndim = o.ndim = 3;
    const std::int64_t shape[3] = {60, 50, 40}, strides[3] = {50 * 40 * 4, 40 * 4, 4};
    for (int k = 0; k < 3; ++k) {
      in.shape[k] = o.shape[k] = shape[k];
      in.strides[k] = o.strides[k] = strides[k];
    }
    velimage_nd_filter f{};
    f.naxes = 3;
    f.axes[0] = velimage_axis_box{0, VELIMAGE_MIRROR, 5, 0};
    f.axes[1] = velimage_axis_box{1, VELIMAGE_REFLECT, 4, 1};
    f.axes[2] = velimage_axis_box{2, VELIMAGE_WRAP, 3, 0};
    f.reduce = VELIMAGE_MEAN;
    f.extent = VELIMAGE_SAME;
    f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
    if (velimage().filter_nd(&in, &f, &o, nullptr) != VELIMAGE_OK) out.clear();
    return out;
  }

  // The volume's local means, deviations and Sauvola thresholds over the same boxes, one after
  // another in one vector.
  std::vector<float> local_stats_once() const {
    const std::size_t n = volume.size();
    std::vector<float> out(3 * n, -1.0f);
    velimage_ndarray in{}, o[3] = {};
    in.data = const_cast<float*>(volume.data());
    in.type = VELIMAGE_REAL32;
    in.ndim = 3;
    const std::int64_t shape[3] = {60, 50, 40}, strides[3] = {50 * 40 * 4, 40 * 4, 4};
    for (int k = 0; k < 3; ++k) {
      in.shape[k] = shape[k];
      in.strides[k] = strides[k];
    }
    for (int i = 0; i < 3; ++i) {
      o[i] = in;
      o[i].data = out.data() + static_cast<std::size_t>(i) * n;
    }
    velimage_nd_filter f{};
    f.naxes = 3;
    f.axes[0] = velimage_axis_box{0, VELIMAGE_MIRROR, 5, 0};
    f.axes[1] = velimage_axis_box{1, VELIMAGE_REFLECT, 4, 1};
    f.axes[2] = velimage_axis_box{2, VELIMAGE_WRAP, 3, 0};
    f.reduce = VELIMAGE_MEAN;
    f.extent = VELIMAGE_SAME;
    f.nonfinite = VELIMAGE_NONFINITE_LOCAL;
    const velimage_threshold_params params{VELIMAGE_THRESHOLD_SAUVOLA, 0.2, 0.5};
    if (velimage().local_stats(&in, &f, &o[0], &o[1], &o[2], &params, nullptr) != VELIMAGE_OK)
      out.clear();
    return out;
  }

  std::vector<double> small_once() const {
    std::vector<double> out(static_cast<std::size_t>(300 * 40 * 3), -1.0);
    velimage_array o{out.data(), VELIMAGE_REAL64, 300, 40, 3, 8, 8 * 300, 8 * 300 * 40};
    const velimage_array s = const_cast<StridedImage&>(small).view();
    const velimage_filter f = make_filter(5, 5, VELIMAGE_NEAREST);
    if (velimage().box_filter(&s, &f, &o, nullptr) != VELIMAGE_OK) out.clear();
    return out;
  }

  std::vector<double> filter_once() const {
    std::vector<double> out(static_cast<std::size_t>(700 * 500 * 2), -1.0);
    velimage_array o{out.data(), VELIMAGE_REAL64, 700, 500, 2, 8, 8 * 700, 8 * 700 * 500};
    StridedImage& src = const_cast<StridedImage&>(source);
    const velimage_array s = src.view();
    if (velimage().box_filter(&s, &filter, &o, nullptr) != VELIMAGE_OK) out.clear();
    return out;
  }

  std::vector<double> table_once() const {
    std::vector<double> t(table.size(), -1.0);
    StridedImage& src = const_cast<StridedImage&>(source);
    const velimage_array s = src.view();
    if (velimage().integral(&s, &padding, t.data(), t.size(), nullptr) != VELIMAGE_OK) t.clear();
    return t;
  }

  // 7 x 5 boxes of the unpadded table through libvelboxfilter's real64 entry point.
  std::vector<double> entry_point_once() const {
    const double table_dims[2] = {701, 501}, box[2] = {7, 5}, start[2] = {1, 1};
    const double out_dims[2] = {694, 496};
    std::vector<double> out(static_cast<std::size_t>(694 * 496 * 2), -1.0);
    entry_point<double>()(plain_table.data(), table_dims, box, 1.0, start, out.data(), out_dims,
                          2.0);
    return out;
  }

  // The same boxes through velimage_table_box_filter: the entry point's bits, in the parent
  // and in every child.
  std::vector<double> table_filter_once() const {
    const double table_dims[2] = {701, 501}, box[2] = {7, 5}, start[2] = {1, 1};
    const double out_dims[2] = {694, 496};
    std::vector<double> out(static_cast<std::size_t>(694 * 496 * 2), -1.0);
    if (velimage().table_box_filter(plain_table.data(), table_dims, box, 1.0, start,
                                    VELIMAGE_REAL64, out.data(), out_dims, 2.0,
                                    nullptr) != VELIMAGE_OK)
      out.clear();
    return out;
  }
};

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Builds the fixture on a thread of its own, so that the thread that forks has never called
// the library, as a host's main thread that leaves the filtering to others. The parent's calls
// use four threads at most, which is enough to keep the runtime's threads busy and leaves the
// machine's other cores alone.
void make_fixture_elsewhere() {
  std::thread([] { fixture(); }).join();
  velimage().set_max_threads(4, nullptr);
}

// Threads that call the library in a loop, each result checked against the fixture's, until
// they are stopped: short calls, and now and then a long one. Those that come and go make each
// call from a new thread, as hosts whose threads start and end: the parallel runtime then
// registers and drops threads all the time, under its own locks.
class BusyThreads {
 public:
  BusyThreads(int staying, int coming_and_going) {
    for (int i = 0; i < staying + coming_and_going; ++i) {
      const bool stays = i < staying;
      threads_.emplace_back([this, i, stays] {
        for (long n = 0; !stop_.load(); ++n) {
          bool right = false;
          if (stays) {
            right = same_bits(fixture().small_once(), fixture().small_filtered);
          } else {
            std::thread([&] {
              right = same_bits(fixture().small_once(), fixture().small_filtered);
            }).join();
          }
          if (n % 256 == 0) {
            switch ((n / 256 + i) % 4) {
              case 0: right = right && same_bits(fixture().filter_once(), fixture().filtered); break;
              case 1: right = right && same_bits(fixture().table_once(), fixture().table); break;
              case 2:
                right = right && same_bits(fixture().table_filter_once(),
                                           fixture().entry_point_output);
                break;
              default:
                right = right && same_bits(fixture().volume_once(), fixture().volume_filtered);
            }
          }
          ++calls_;
          if (!right) ++wrong_;
        }
      });
    }
  }
  // A thread that only sleeps until stopped: the parent has other threads, holding no lock.
  void add_sleeper() {
    threads_.emplace_back([this] {
      while (!stop_.load()) std::this_thread::sleep_for(1ms);
    });
  }
  ~BusyThreads() { stop(); }
  void stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  long calls() const { return calls_.load(); }
  long wrong() const { return wrong_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0}, wrong_{0};
};

// One step of a child: a name and whether its call gave the parent's result.
struct Step {
  const char* name;
  bool (*run)();
};

// Exit statuses of a child: 0 when every step was right, 10 + i when step i was wrong.
[[noreturn]] void child_main(const std::vector<Step>& steps, int progress) {
  reset_runtime_entries();  // the parent's calls, copied by fork
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const unsigned char mark = static_cast<unsigned char>(i);
    if (write(progress, &mark, 1) != 1) _exit(2);
    if (!steps[i].run()) _exit(10 + static_cast<int>(i));
  }
  _exit(0);
}

struct ForkOutcome {
  int right = 0;
  std::map<std::string, int> wrong, hung;  // by step
  std::string summary() const {
    std::string s = std::to_string(right) + " right";
    for (const auto& [step, n] : wrong) s += ", " + std::to_string(n) + " wrong in " + step;
    for (const auto& [step, n] : hung) s += ", " + std::to_string(n) + " hung in " + step;
    return s;
  }
};

// Forks `forks` children at random moments while the busy threads call the library; each runs
// `steps` and is killed if it is not done by the deadline.
ForkOutcome fork_while_busy(const std::vector<Step>& steps, int forks) {
  ForkOutcome outcome;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pause_us(0, 1000);
  for (int n = 0; n < forks; ++n) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      close(pipe_fds[0]);
      child_main(steps, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    int last_step = -1, status = 0;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    while (!done) {
      unsigned char mark;
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && read(pipe_fds[0], &mark, 1) == 1) last_step = mark;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        done = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
    }
    while (true) {  // marks written just before the child ended
      unsigned char mark;
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || read(pipe_fds[0], &mark, 1) != 1) break;
      last_step = mark;
    }
    close(pipe_fds[0]);
    const std::string step = last_step >= 0 ? steps[static_cast<std::size_t>(last_step)].name
                                            : "(before the first step)";
    if (!done) {
      ++outcome.hung[step];
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++outcome.right;
    } else if (WIFEXITED(status)) {
      ++outcome.wrong[step];
    } else {
      ++outcome.wrong[step + " (" + strsignal(WTERMSIG(status)) + ")"];
    }
  }
  return outcome;
}

bool check_table_size() {
  StridedImage& src = const_cast<StridedImage&>(fixture().source);
  const velimage_array s = src.view();
  double size[2];
  return velimage().table_size(&s, &fixture().padding, size, nullptr) == VELIMAGE_OK &&
         size[0] == fixture().table_size[0] && size[1] == fixture().table_size[1];
}
bool check_integral() { return same_bits(fixture().table_once(), fixture().table); }
bool check_box_filter() { return same_bits(fixture().filter_once(), fixture().filtered); }
bool check_table_box_filter() {
  return same_bits(fixture().table_filter_once(), fixture().entry_point_output);
}
bool check_local_stats() { return same_bits(fixture().local_stats_once(), fixture().volume_stats); }
bool check_filter_nd() { return same_bits(fixture().volume_once(), fixture().volume_filtered); }
bool check_thread_limit() {
  return velimage().set_max_threads(3, nullptr) == VELIMAGE_OK && check_box_filter() &&
         velimage().set_max_threads(0, nullptr) == VELIMAGE_OK && check_integral() &&
         velimage().set_max_threads(-1, nullptr) == VELIMAGE_ERROR_ARGUMENT;
}
// Asked to wake threads the child does not have, then a call that must still run on its own.
bool check_wake_threads() {
  return velimage().wake_threads(std::int64_t{1} << 24, nullptr) == VELIMAGE_OK &&
         check_box_filter() && velimage().wake_threads(-1, nullptr) == VELIMAGE_ERROR_ARGUMENT;
}
bool check_status_name() { return std::strcmp(velimage().status_name(VELIMAGE_OK), "ok") == 0; }
// Two threads of the child calling at once.
bool check_threads_of_the_child() {
  bool a = false, b = false;
  std::thread t([&] { a = check_box_filter() && check_filter_nd(); });
  b = check_integral() && check_table_box_filter();
  t.join();
  return a && b;
}
// The child's calls ran without the parallel runtime: it has no thread but its own.
bool check_no_runtime_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count == 1;
}
// None of the child's calls entered the parallel runtime: no loop, no task group context, no
// question about its threads.
bool check_no_runtime_entries() { return runtime_entries() == 0; }
bool check_entry_point() {
  return same_bits(fixture().entry_point_once(), fixture().entry_point_output);
}

const std::vector<Step> kVelimageSteps = {
    {"velimage_table_size", check_table_size},
    {"velimage_integral", check_integral},
    {"velimage_box_filter", check_box_filter},
    {"velimage_filter_nd", check_filter_nd},
    {"velimage_table_box_filter", check_table_box_filter},
    {"velimage_local_stats", check_local_stats},
    {"velimage_set_max_threads", check_thread_limit},
    {"velimage_wake_threads", check_wake_threads},
    {"velimage_status_name", check_status_name},
    {"two threads of the child", check_threads_of_the_child},
    {"no threads of the runtime in the child", check_no_runtime_threads},
    {"no call of the child entered the runtime", check_no_runtime_entries},
};

TEST(Fork, ChildrenForkedDuringCallsGetTheParentsResults) {
  make_fixture_elsewhere();
  ASSERT_FALSE(fixture().filtered.empty());
  ASSERT_FALSE(fixture().volume_filtered.empty());
  ASSERT_FALSE(fixture().volume_stats.empty());
  // The count sees the parent's calls: its zero in the children means something.
  ASSERT_GT(runtime_entries(), 0);
  BusyThreads busy(kBusyParent ? 2 : 0, kBusyParent ? 1 : 0);
  if (!kBusyParent) busy.add_sleeper();
  while (kBusyParent && busy.calls() < 3) std::this_thread::yield();
  const ForkOutcome outcome = fork_while_busy(kVelimageSteps, kForks);
  busy.stop();
  EXPECT_EQ(outcome.right, kForks) << outcome.summary();
  EXPECT_EQ(busy.wrong(), 0) << "of " << busy.calls() << " calls of the parent's threads";
  // and the parent goes on as before
  EXPECT_TRUE(check_box_filter());
  EXPECT_TRUE(check_thread_limit());
}

// A grandchild, forked by a forked child: it runs alone, as its parent does.
TEST(Fork, GrandchildrenToo) {
  make_fixture_elsewhere();
  ASSERT_FALSE(fixture().filtered.empty());
  const std::vector<Step> steps = {
      {"velimage_box_filter", check_box_filter},
      {"a grandchild's calls", [] {
         const pid_t pid = fork();
         if (pid == 0) _exit(check_box_filter() && check_integral() ? 0 : 1);
         int status = 0;
         return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
       }},
  };
  BusyThreads busy(kBusyParent ? 1 : 0, 0);
  if (!kBusyParent) busy.add_sleeper();
  const ForkOutcome outcome = fork_while_busy(steps, 4);
  EXPECT_EQ(outcome.right, 4) << outcome.summary();
}

// libvelboxfilter's entry points called directly in the same children: the known limit of a C
// host of libvelboxfilter that forks amid threads. They enter the parallel runtime there and
// can wait forever (11 of 500 children in our runs, with threads coming and going in the
// parent); velimage_table_box_filter, checked above against the entry point's bits, is the
// call such a host makes instead. Disabled, as the reproducer of that limit: run it with
// --gtest_also_run_disabled_tests.
TEST(Fork, DISABLED_EntryPointsInAForkedChild) {
  make_fixture_elsewhere();
  ASSERT_FALSE(fixture().entry_point_output.empty());
  BusyThreads busy(2, 1);
  while (busy.calls() < 3) std::this_thread::yield();
  const ForkOutcome outcome = fork_while_busy(
      {{"boxfilter_real64", check_entry_point},
       {"boxfilter_real64 from a new thread of the child", [] {
          bool right = false;
          std::thread([&] { right = check_entry_point(); }).join();
          return right;
        }}},
      kForks);
  EXPECT_EQ(outcome.right, kForks) << outcome.summary();
}

}  // namespace
}  // namespace vbf_test
