// SPDX-License-Identifier: ISC
// --trace's stacks, read with libdwfl from a thread held stopped.
#ifndef BRIVET_UNWIND_H
#define BRIVET_UNWIND_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t unwind_name_size = 160;
constexpr size_t unwind_module_size = 96;

struct unwind_frame {
	uint64_t pc;
	int library;                     // in the C library's modules (libc, the loader)
	int line;                        // 0 without debug information
	char function[unwind_name_size]; // "careless_read+0x1c", else "prog+0x2f10"
	char file[unwind_name_size];     // the source file's base name, or ""
	char module[unwind_module_size]; // the module's base name
};

// The frames of thread tid of process pid, innermost first, at most max;
// the number read, 0 where none could be. *loaded: the process's modules
// were loaded for it, which costs far more than the walk.
size_t unwind_stack(pid_t pid, pid_t tid, struct unwind_frame *frames, size_t max, int *loaded);

// The same for a thread asleep in a system call, which is not stopped:
// from the stack pointer and instruction pointer /proc/PID/task/TID/syscall
// gives, its stack read with process_vm_readv. No other register is
// known, so the walk ends at the first frame whose rules need one (often
// the program's first, which is the one --only wants); the thread must
// stay asleep meanwhile, which the caller checks after.
size_t unwind_sleeping(pid_t pid, pid_t tid, uint64_t pc, uint64_t sp, struct unwind_frame *frames,
		       size_t max);

// The process's modules changed (an exec): reported anew at the next.
// pid 0: every process's.
void unwind_forget(pid_t pid);

#endif
