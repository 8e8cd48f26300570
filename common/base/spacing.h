// SPDX-License-Identifier: ISC
// The spacing of a run's sends, as a histogram that needs no heap.
#ifndef BRIVET_SPACING_H
#define BRIVET_SPACING_H

#include <cstddef>
#include <cstdint>

// The spacing of the sends, in microseconds: exact below 1024, within
// 1/64 of itself above, and everything past about 4 s in the last bucket.
constexpr size_t spacing_buckets = 1024 + 64 * 12;
struct spacing {
	uint32_t counts[spacing_buckets];
	uint64_t total;
};
void spacing_add(struct spacing *s, int64_t usecs);
// The lower median: exact below 1024 us, the middle of its bucket above;
// -1 for none.
int64_t spacing_median(const struct spacing *s);

#endif
