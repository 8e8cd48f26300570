// SPDX-License-Identifier: ISC
// System call names by number, from a table the build makes from the
// kernel's headers, so that it matches the architecture built for. No
// heap: the signalling child names the calls its trace saw.
#include "syscalls.h"

#include <cstring>

namespace {

struct syscall_entry {
	long nr;
	const char *name;
};

constexpr syscall_entry syscalls[] = {
#include "syscall_names.inc"
};

} // namespace

const char *syscall_name(long nr)
{
	for (const syscall_entry &entry : syscalls)
		if (entry.nr == nr)
			return entry.name;
	return nullptr;
}

int syscall_known(const char *name)
{
	for (const syscall_entry &entry : syscalls)
		if (strcmp(name, entry.name) == 0)
			return 1;
	return 0;
}
