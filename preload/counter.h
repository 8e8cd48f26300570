// SPDX-License-Identifier: ISC
// What the preload library and brivet-run's child share: a counter in a
// shared mapping, which the library finds through its path in
// BRIVET_PRELOAD. Plain C, so that either side may include it.
#ifndef BRIVET_PRELOAD_COUNTER_H
#define BRIVET_PRELOAD_COUNTER_H

#include <stdint.h>

// Set by whoever makes the counter, so that the library maps nothing else.
#define PRELOAD_COUNTER_MAGIC 0x62727032u /* "brp2" */

// What handler_at_exit says.
#define PRELOAD_AT_EXIT_UNKNOWN 0u
#define PRELOAD_AT_EXIT_OURS 1u
#define PRELOAD_AT_EXIT_OTHER 2u

// The fields are written by the library and read by brivet-run's child,
// both with relaxed atomics (__atomic_load_n, __atomic_fetch_add).
struct preload_counter {
	uint32_t magic;
	uint32_t loaded;          // 1 once a constructor ran in the signalled process
	uint64_t handled;         // signals the library's handler took, over every exec
	uint64_t interrupted;     // of those, the ones that cut a system call short
	uint32_t interrupt_known; // 1 where the handler can tell (x86-64, aarch64)
	uint32_t handler_at_exit; // the disposition as the last program exited
};

#endif
