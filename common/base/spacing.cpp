// SPDX-License-Identifier: ISC
// The spacing of the sends, kept as a histogram of fixed size: the
// signalling child uses no heap, and the median is all it reports.
#include "spacing.h"

namespace {

// Below this, one bucket per microsecond; above, 64 to each power of two,
// so that a median there is within about 1.6% of the true one.
constexpr int64_t exact_below = 1024;
constexpr int exact_bits = 10;
constexpr int sub_bits = 6;
constexpr int64_t per_octave = int64_t{1} << sub_bits;

int64_t bucket_low(size_t index)
{
	const auto at = static_cast<int64_t>(index);
	if (at < exact_below)
		return at;
	const int octave = static_cast<int>((at - exact_below) / per_octave) + exact_bits;
	const int64_t sub = (at - exact_below) % per_octave;
	return (int64_t{1} << octave) + (sub << (octave - sub_bits));
}

size_t bucket_of(int64_t usecs)
{
	if (usecs < exact_below)
		return static_cast<size_t>(usecs < 0 ? 0 : usecs);
	const int octave = 63 - __builtin_clzll(static_cast<unsigned long long>(usecs));
	const int64_t sub = (usecs >> (octave - sub_bits)) & (per_octave - 1);
	const auto index =
	    static_cast<size_t>(exact_below + (octave - exact_bits) * per_octave + sub);
	return index < spacing_buckets ? index : spacing_buckets - 1;
}

} // namespace

void spacing_add(struct spacing *s, int64_t usecs)
{
	const size_t at = bucket_of(usecs);
	if (s->counts[at] != UINT32_MAX) {
		s->counts[at]++;
		s->total++;
	}
}

int64_t spacing_median(const struct spacing *s)
{
	if (s->total == 0)
		return -1;
	// The lower median: exact below 1024 us, the middle of its bucket
	// above, and the last bucket's floor for anything past it.
	const uint64_t middle = (s->total + 1) / 2;
	uint64_t seen = 0;
	size_t at = 0;
	for (; at < spacing_buckets - 1; at++) {
		seen += s->counts[at];
		if (seen >= middle)
			break;
	}
	if (at < static_cast<size_t>(exact_below) || at == spacing_buckets - 1)
		return bucket_low(at);
	return (bucket_low(at) + bucket_low(at + 1)) / 2;
}
