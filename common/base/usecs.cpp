// SPDX-License-Identifier: ISC
#include "usecs.h"
#include "signaller.h"

#include <cstring>

namespace {

struct unit {
	const char *name;
	uint32_t usecs;
};

constexpr unit units[] = {{"", 1}, {"us", 1}, {"ms", 1000}, {"s", 1000000}};
constexpr uint64_t usecs_limit = 1000000;
constexpr int decimal = 10;

} // namespace

// Stricter than brivet's own rule, which reads "10ms" as 10 and " +10" as
// 10: a unit is read as meant, and anything else is refused.
int usecs_from_text(const char *text, uint32_t *usecs)
{
	const char *p = text;
	uint64_t value = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		value = value * decimal + static_cast<uint64_t>(*p - '0');
		if (value > usecs_limit)
			return -1;
	}
	if (p == text)
		return -1;
	for (const unit &u : units) {
		if (strcmp(p, u.name) != 0)
			continue;
		value *= u.usecs;
		if (value > usecs_limit || !usecs_accepted(static_cast<uint32_t>(value)))
			return -1;
		*usecs = static_cast<uint32_t>(value);
		return 0;
	}
	return -1;
}
