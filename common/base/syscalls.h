// SPDX-License-Identifier: ISC
// System call names of the architecture built for, shared by brivet-hunt's
// diagnosis and brivet-run's trace.
#ifndef BRIVET_SYSCALLS_H
#define BRIVET_SYSCALLS_H

// The name of system call number nr, from the kernel's headers; nullptr
// when the table has none.
const char *syscall_name(long nr);
// 1 when name is a system call of this architecture.
int syscall_known(const char *name);

#endif
