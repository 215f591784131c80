// Calls in a forked child. fork copies only the thread that calls it: the parallel runtime's
// worker threads do not exist in the child, and a lock that one of them (or another thread of
// the parent inside a call) held at that moment stays held for good. A child that enters the
// runtime can therefore wait forever or crash. This library marks every child forked, after it
// was loaded, by a process that had other threads at that moment (an at-fork handler counts
// them), and runs the marked child's calls on the calling thread alone, without entering the
// runtime at all. The results are the same bits: no loop's work or its order of additions
// depends on how it is split. A child forked by a process of one thread finds the runtime as
// that thread left it, consistent, and uses it as its parent would.
//
// Every parallel loop of the library goes through parallel_loop with a loop_context, and every
// question about threads (how many, which one) through loop_concurrency and loop_thread_index,
// never to the runtime directly.
#ifndef VELIMAGE_COMPANION_FORK_GUARD_H
#define VELIMAGE_COMPANION_FORK_GUARD_H

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <optional>

namespace velimage {

// True in a process forked while its parent had other threads, and in every process forked from
// such a one: calls there must not enter the runtime.
bool forked_amid_threads() noexcept;

// The threads a loop may use at once: 1 in a forked child, else the current arena's.
int loop_concurrency();
// The calling thread's slot in its arena, 0 .. loop_concurrency() - 1 while it runs a loop's
// body; 0 in a forked child.
int loop_thread_index();

// The task group context of the loops of one call: isolated, so that a host that calls from a
// task of a group it cancels does not cut the loops short (the call would otherwise return
// success with work left undone). None is made in a forked child, where loops are serial.
class loop_context {
 public:
  loop_context() {
    if (!forked_amid_threads()) context_.emplace(tbb::task_group_context::isolated);
  }
  loop_context(const loop_context&) = delete;
  loop_context& operator=(const loop_context&) = delete;

  bool serial() const { return !context_.has_value(); }
  tbb::task_group_context& tbb_context() { return *context_; }

 private:
  std::optional<tbb::task_group_context> context_;
};

// tbb::parallel_for over `range` in the context's task group; in a forked child, the body once
// over the whole range, on the calling thread.
template <typename Range, typename Body>
void parallel_loop(const Range& range, const Body& body, loop_context& context) {
  if (context.serial()) {
    body(range);
    return;
  }
  tbb::parallel_for(range, body, context.tbb_context());
}

}  // namespace velimage

#endif
