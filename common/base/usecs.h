// SPDX-License-Identifier: ISC
// Intervals as the command line gives them.
#ifndef BRIVET_USECS_H
#define BRIVET_USECS_H

#include <cstdint>

// An interval: decimal digits alone (microseconds), or followed by one
// unit, us, ms or s; 10 us to 1 s. 0 with *usecs set, else -1.
int usecs_from_text(const char *text, uint32_t *usecs);

// Why usecs_from_text refused an interval, in both programs' words.
constexpr char usecs_refusal[] = "usecs must be a whole number from 10us to 1s, with no unit "
				 "(microseconds) or us, ms or s: 100, 100us, 10ms, 1s";

#endif
