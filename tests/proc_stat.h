// SPDX-License-Identifier: ISC
// The parent of a process, as /proc shows it. Header only, so that the
// fixture command, which links nothing of the tests, shares it.
#ifndef BRIVET_TESTS_PROC_STAT_H
#define BRIVET_TESTS_PROC_STAT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

// The parent named in /proc/PID/stat, or -1 when it cannot be read.
inline pid_t parent_of(pid_t pid)
{
	char path[64];
	(void)snprintf(path, sizeof path, "/proc/%d/stat", pid);
	FILE *file = fopen(path, "re");
	if (file == nullptr)
		return -1;
	char line[1024];
	const bool got = fgets(line, sizeof line, file) != nullptr;
	(void)fclose(file);
	// The name in parentheses may hold anything, ")" included; after it
	// come " S PPID", S the state, one letter.
	const char *close_paren = got ? strrchr(line, ')') : nullptr;
	if (close_paren == nullptr || strlen(close_paren) < 5)
		return -1;
	char *ppid_end = nullptr;
	const long ppid = strtol(close_paren + 4, &ppid_end, 10);
	return ppid_end != close_paren + 4 ? static_cast<pid_t>(ppid) : -1;
}

#endif
