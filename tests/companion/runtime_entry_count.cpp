// Counts the libraries' entries into the TBB runtime. The executable exports three of the
// runtime's functions under their own (mangled) names; a library loaded later binds its calls of
// them here, since the program comes first in symbol lookup. Each counts the call and forwards
// it to the runtime's own definition, found in the already loaded libtbb.
#include "companion/runtime_entry_count.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vbf_test {
namespace {

std::atomic<long> entries{0};

// The runtime's own `name`, looked up in the loaded libtbb (not through the global scope, which
// would find the definitions below). Resolved on the first call, in the parent, long before any
// fork; concurrent first calls find the same address.
void* runtime_function(std::atomic<void*>& slot, const char* name) {
  void* f = slot.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  void* tbb = dlopen("libtbb.so.12", RTLD_NOW | RTLD_NOLOAD);
  f = tbb != nullptr ? dlsym(tbb, name) : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "runtime function %s not found in the loaded libtbb.so.12\n", name);
    std::abort();
  }
  slot.store(f, std::memory_order_release);
  return f;
}

#define EXECUTE_AND_WAIT \
  "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_"
#define INITIALIZE_CONTEXT "_ZN3tbb6detail2r110initializeERNS0_2d118task_group_contextE"
#define MAX_CONCURRENCY "_ZN3tbb6detail2r115max_concurrencyEPKNS0_2d115task_arena_baseE"

std::atomic<void*> execute_and_wait_slot{nullptr}, initialize_slot{nullptr},
    max_concurrency_slot{nullptr};

}  // namespace

long runtime_entries() { return entries.load(); }
void reset_runtime_entries() { entries.store(0); }

}  // namespace vbf_test

// tbb::detail::r1::execute_and_wait(task&, task_group_context&, wait_context&,
// task_group_context&): every parallel loop.
extern "C" __attribute__((visibility("default"))) void
_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_(
    void* task, void* context, void* wait, void* wait_context) {
  using namespace vbf_test;
  ++entries;
  using fn = void (*)(void*, void*, void*, void*);
  reinterpret_cast<fn>(runtime_function(execute_and_wait_slot, EXECUTE_AND_WAIT))(
      task, context, wait, wait_context);
}

// tbb::detail::r1::initialize(task_group_context&): every task group context made.
extern "C" __attribute__((visibility("default"))) void
_ZN3tbb6detail2r110initializeERNS0_2d118task_group_contextE(void* context) {
  using namespace vbf_test;
  ++entries;
  using fn = void (*)(void*);
  reinterpret_cast<fn>(runtime_function(initialize_slot, INITIALIZE_CONTEXT))(context);
}

// tbb::detail::r1::max_concurrency(const task_arena_base*): every question about the threads.
extern "C" __attribute__((visibility("default"))) int
_ZN3tbb6detail2r115max_concurrencyEPKNS0_2d115task_arena_baseE(const void* arena) {
  using namespace vbf_test;
  ++entries;
  using fn = int (*)(const void*);
  return reinterpret_cast<fn>(runtime_function(max_concurrency_slot, MAX_CONCURRENCY))(arena);
}
