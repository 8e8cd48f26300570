// SPDX-License-Identifier: ISC
// System call names by number, from a table the build makes from the
// kernel's headers, so that it matches the architecture built for.
#include "hunt.h"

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

int syscall_known(const std::string &name)
{
	for (const syscall_entry &entry : syscalls)
		if (name == entry.name)
			return 1;
	return 0;
}
