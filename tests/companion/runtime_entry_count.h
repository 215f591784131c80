// How often the libraries loaded by this process entered the TBB runtime: the count of their
// calls that start a parallel loop, make a task group context or ask for the arena's threads.
#ifndef VELBOXFILTER_TESTS_COMPANION_RUNTIME_ENTRY_COUNT_H
#define VELBOXFILTER_TESTS_COMPANION_RUNTIME_ENTRY_COUNT_H

namespace vbf_test {

long runtime_entries();
void reset_runtime_entries();

}  // namespace vbf_test

#endif
