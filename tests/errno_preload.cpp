// SPDX-License-Identifier: ISC
// Preloaded into brivet by a process test: a constructor that runs before
// main and leaves errno set, as any library's may.
#include <cerrno>

namespace {

[[gnu::constructor]] void leave_errno_set()
{
	errno = EBADF;
}

} // namespace
