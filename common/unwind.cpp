// SPDX-License-Identifier: ISC
// --trace's stacks: a thread its tracer holds stopped, unwound with
// elfutils' libdwfl. One Dwfl for the process, its modules reported once
// and again after an exec or when an address falls outside them; libdw
// takes the heap for it, which the signalling child allows here alone.
#include "unwind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <initializer_list>
#include <sys/types.h>
#include <sys/uio.h>

namespace {

// One Dwfl for each process, the few unwound most lately: under -a a
// tree's processes take turns.
constexpr size_t sessions_max = 8;
struct session {
	Dwfl *dwfl;
	pid_t pid;
	uint64_t used; // when last used, by a count of unwinds
};
struct session sessions[sessions_max];
uint64_t unwinds = 0;

void session_end(struct session *s)
{
	if (s->dwfl != nullptr)
		dwfl_end(s->dwfl);
	*s = {};
}

const Dwfl_Callbacks callbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// The process's modules as they are mapped now, and the thread callbacks
// for a process whose threads its tracer already holds stopped.
Dwfl *session_for(pid_t pid, int *loaded)
{
	struct session *oldest = &sessions[0];
	for (struct session &s : sessions) {
		if (s.dwfl != nullptr && s.pid == pid) {
			s.used = ++unwinds;
			return s.dwfl;
		}
		if (s.used < oldest->used)
			oldest = &s;
	}
	session_end(oldest);
	*loaded = 1;
	Dwfl *d = dwfl_begin(&callbacks);
	if (d == nullptr)
		return nullptr;
	dwfl_report_begin(d);
	if (dwfl_linux_proc_report(d, pid) != 0 || dwfl_report_end(d, nullptr, nullptr) != 0 ||
	    dwfl_linux_proc_attach(d, pid, true) != 0) {
		dwfl_end(d);
		return nullptr;
	}
	*oldest = {d, pid, ++unwinds};
	return d;
}

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

// The C library's own modules, whose frames a site looks past.
int library_module(const char *name)
{
	const char *base = base_name(name);
	for (const char *prefix :
	     {"libc.so", "libc-", "ld-linux", "ld-", "libpthread", "libstdc++", "libgcc_s"})
		if (strncmp(base, prefix, strlen(prefix)) == 0)
			return 1;
	return 0;
}

struct walk {
	Dwfl *dwfl;
	struct unwind_frame *frames;
	size_t max;
	size_t n;
	int outside; // an address fell outside every module
};

void describe(struct walk *w, Dwarf_Addr pc, bool activation, struct unwind_frame *f)
{
	// A return address points past its call: look up the call itself.
	const Dwarf_Addr at = activation ? pc : pc - 1;
	f->pc = pc;
	f->library = 0;
	f->line = 0;
	f->file[0] = '\0';
	Dwfl_Module *mod = dwfl_addrmodule(w->dwfl, at);
	if (mod == nullptr) {
		w->outside = 1;
		(void)snprintf(f->function, sizeof f->function, "0x%llx",
			       static_cast<unsigned long long>(pc));
		return;
	}
	Dwarf_Addr start = 0;
	const char *name =
	    dwfl_module_info(mod, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
	if (name == nullptr)
		name = "?";
	f->library = library_module(name);
	GElf_Off offset = 0;
	GElf_Sym sym{};
	const char *symbol =
	    dwfl_module_addrinfo(mod, at, &offset, &sym, nullptr, nullptr, nullptr);
	if (symbol != nullptr) {
		// The offset of the address itself, as a debugger shows it; the
		// name as the source has it, without a symbol version.
		const GElf_Off off = activation ? offset : offset + 1;
		int status = -1;
		char *plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
		const char *shown = status == 0 && plain != nullptr ? plain : symbol;
		const int length = static_cast<int>(strcspn(shown, "@"));
		(void)snprintf(f->function, sizeof f->function, "%.*s+0x%llx", length, shown,
			       static_cast<unsigned long long>(off));
		free(plain);
	} else {
		// No symbol: file and offset, which addr2line resolves.
		(void)snprintf(f->function, sizeof f->function, "%s+0x%llx", base_name(name),
			       static_cast<unsigned long long>(pc - start));
	}
	(void)snprintf(f->module, sizeof f->module, "%s", base_name(name));
	Dwfl_Line *line = dwfl_module_getsrc(mod, at);
	int lineno = 0;
	const char *file = line == nullptr
			       ? nullptr
			       : dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
	if (file != nullptr && lineno > 0) {
		(void)snprintf(f->file, sizeof f->file, "%s", base_name(file));
		f->line = lineno;
	}
}

int each_frame(Dwfl_Frame *state, void *arg)
{
	auto *w = static_cast<struct walk *>(arg);
	Dwarf_Addr pc = 0;
	bool activation = false;
	if (!dwfl_frame_pc(state, &pc, &activation))
		return DWARF_CB_ABORT;
	describe(w, pc, activation, &w->frames[w->n]);
	w->n++;
	return w->n < w->max ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// --only's looks: a Dwfl of its own, whose thread is one asleep, its
// registers those /proc gives, its memory read without a stop.
struct sleeper {
	pid_t pid;
	pid_t tid;
	uint64_t pc;
	uint64_t sp;
};
struct sleeper asleep;
struct session sleeping_session;

pid_t sleeper_next(Dwfl * /*dwfl*/, void * /*arg*/, void **thread_arg)
{
	if (*thread_arg != nullptr)
		return 0;
	*thread_arg = &asleep;
	return asleep.tid;
}

bool sleeper_get(Dwfl * /*dwfl*/, pid_t tid, void * /*arg*/, void **thread_arg)
{
	*thread_arg = &asleep;
	return tid == asleep.tid;
}

bool sleeper_read(Dwfl * /*dwfl*/, Dwarf_Addr addr, Dwarf_Word *result, void * /*arg*/)
{
	uint64_t word = 0;
	struct iovec local = {&word, sizeof word};
	// NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the other process
	struct iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), sizeof word};
	if (process_vm_readv(asleep.pid, &local, 1, &remote, 1, 0) != sizeof word)
		return false;
	*result = word;
	return true;
}

bool sleeper_registers(Dwfl_Thread *thread, void * /*arg*/)
{
#if defined(__x86_64__)
	constexpr int dwarf_sp = 7;
#elif defined(__aarch64__)
	constexpr int dwarf_sp = 31;
#endif
	Dwarf_Word sp = asleep.sp;
	if (!dwfl_thread_state_registers(thread, dwarf_sp, 1, &sp))
		return false;
	dwfl_thread_state_register_pc(thread, asleep.pc);
	return true;
}

const Dwfl_Thread_Callbacks sleeper_callbacks = {
    .next_thread = sleeper_next,
    .get_thread = sleeper_get,
    .memory_read = sleeper_read,
    .set_initial_registers = sleeper_registers,
    .detach = nullptr,
    .thread_detach = nullptr,
};

Dwfl *sleeping_for(pid_t pid)
{
	struct session *s = &sleeping_session;
	if (s->dwfl != nullptr && s->pid == pid)
		return s->dwfl;
	session_end(s);
	Dwfl *d = dwfl_begin(&callbacks);
	if (d == nullptr)
		return nullptr;
	dwfl_report_begin(d);
	if (dwfl_linux_proc_report(d, pid) != 0 || dwfl_report_end(d, nullptr, nullptr) != 0 ||
	    !dwfl_attach_state(d, nullptr, pid, &sleeper_callbacks, nullptr)) {
		dwfl_end(d);
		return nullptr;
	}
	*s = {d, pid, 0};
	return d;
}

size_t walk_sleeping(Dwfl *d, struct unwind_frame *frames, size_t max, int *outside)
{
	struct walk w = {d, frames, max, 0, 0};
	(void)dwfl_getthread_frames(d, asleep.tid, each_frame, &w);
	*outside = w.outside;
	return w.n;
}

} // namespace

size_t unwind_sleeping(pid_t pid, pid_t tid, uint64_t pc, uint64_t sp, struct unwind_frame *frames,
		       size_t max)
{
	if (max == 0)
		return 0;
	asleep = {pid, tid, pc, sp};
	Dwfl *d = sleeping_for(pid);
	if (d == nullptr)
		return 0;
	int outside = 0;
	size_t n = walk_sleeping(d, frames, max, &outside);
	if (outside) {
		session_end(&sleeping_session);
		d = sleeping_for(pid);
		if (d == nullptr)
			return n;
		n = walk_sleeping(d, frames, max, &outside);
	}
	return n;
}

size_t unwind_stack(pid_t pid, pid_t tid, struct unwind_frame *frames, size_t max, int *loaded)
{
	*loaded = 0;
	if (max == 0)
		return 0;
	Dwfl *d = session_for(pid, loaded);
	if (d == nullptr)
		return 0;
	struct walk w = {d, frames, max, 0, 0};
	// Past the outermost frame it returns -1; what was walked stands.
	(void)dwfl_getthread_frames(d, tid, each_frame, &w);
	if (w.outside) {
		// Modules mapped since they were reported (dlopen): reported
		// anew, and the walk made again.
		unwind_forget(pid);
		d = session_for(pid, loaded);
		if (d == nullptr)
			return w.n;
		w = {d, frames, max, 0, 0};
		(void)dwfl_getthread_frames(d, tid, each_frame, &w);
	}
	return w.n;
}

void unwind_forget(pid_t pid)
{
	for (struct session &s : sessions)
		if (s.dwfl != nullptr && (pid == 0 || s.pid == pid))
			session_end(&s);
	if (sleeping_session.dwfl != nullptr && (pid == 0 || sleeping_session.pid == pid))
		session_end(&sleeping_session);
}
