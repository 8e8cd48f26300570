// SPDX-License-Identifier: ISC
// --trace's stacks where the build has no libdw headers (a cross build, a
// machine without libdw-dev): none are read, and the trace counts alone.
#include "unwind.h"

size_t unwind_stack(pid_t /*pid*/, pid_t /*tid*/, struct unwind_frame * /*frames*/, size_t /*max*/,
		    int *loaded)
{
	if (loaded != nullptr)
		*loaded = 0;
	return 0;
}

size_t unwind_sleeping(pid_t /*pid*/, pid_t /*tid*/, uint64_t /*pc*/, uint64_t /*sp*/,
		       struct unwind_frame * /*frames*/, size_t /*max*/)
{
	return 0;
}

void unwind_forget(pid_t /*pid*/)
{
}
