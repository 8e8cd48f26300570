// SPDX-License-Identifier: ISC
#include "runner.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Sends messages to standard error in a single write; a length from snprintf may be negative or
// larger than the buffer, so it is checked and capped first.
void write_message(const char *text, int length)
{
	if (length <= 0)
		return;
	const auto n = static_cast<size_t>(length) < message_size ? static_cast<size_t>(length)
								  : message_size - 1;
	(void)!write(STDERR_FILENO, text, n);
}

void write_failure(const char *what, int error)
{
	char line[message_size];
	write_message(line, snprintf(line, sizeof line, "brivet-run: '%.*s': %s\n", name_max, what,
				     strerror(error)));
}
