// SPDX-License-Identifier: ISC
// Intervals as the command line gives them.
#ifndef BRIVET_USECS_H
#define BRIVET_USECS_H

#include <cstdint>

// An interval: decimal digits alone (microseconds), or followed by one
// unit, us, ms or s; 10 us to 1 s. 0 with *usecs set, else -1.
int usecs_from_text(const char *text, uint32_t *usecs);

#endif
