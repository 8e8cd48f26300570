// SPDX-License-Identifier: ISC
#include "signaller.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr unsigned long u32_max = UINT32_MAX;
constexpr int decimal = 10;

constexpr uint32_t usecs_min = 10;
constexpr uint32_t usecs_max = 1000000;

// strtoul's own set, in the default locale.
int is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

uint32_t convert_number(const char *text)
{
	const char *p = text;
	while (is_space(*p))
		p++;
	const int negative = *p == '-';

	const int saved = errno;
	errno = 0;
	unsigned long value = strtoul(text, nullptr, decimal);
	if (errno != 0)
		return static_cast<uint32_t>(UINT32_MAX);
	errno = saved;

	// strtoul negates in the width of unsigned long; undo that to judge
	// the magnitude against 32 bits, then negate again in 32 bits.
	const unsigned long magnitude = negative ? 0UL - value : value;
	if (magnitude > u32_max) {
		errno = ERANGE;
		return static_cast<uint32_t>(UINT32_MAX);
	}
	const auto low = static_cast<uint32_t>(magnitude);
	return negative ? 0U - low : low;
}

int usecs_accepted(uint32_t usecs)
{
	return usecs >= usecs_min && usecs <= usecs_max;
}
