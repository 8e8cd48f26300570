// SPDX-License-Identifier: ISC
// --trace's stacks: a thread its tracer holds stopped, unwound with
// elfutils' libdwfl. One Dwfl for the process, its modules reported once
// and again after an exec or when an address falls outside them; libdw
// takes the heap for it, which the signalling child allows here alone.
// libdw is loaded when the first stack is read, not linked: brivet-run
// needs the C library alone, and without libdw the trace still counts,
// with no stacks.
#include "unwind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <initializer_list>
#include <sys/types.h>
#include <sys/uio.h>

namespace {

// libdw's calls, found in libdw.so.1 at the first stack.
struct libdw_calls {
	decltype(&::dwarf_get_units) dwarf_get_units;
	decltype(&::dwarf_getsrc_die) dwarf_getsrc_die;
	decltype(&::dwarf_haspc) dwarf_haspc;
	decltype(&::dwarf_lineno) dwarf_lineno;
	decltype(&::dwarf_linesrc) dwarf_linesrc;
	decltype(&::dwfl_addrmodule) dwfl_addrmodule;
	decltype(&::dwfl_begin) dwfl_begin;
	decltype(&::dwfl_end) dwfl_end;
	decltype(&::dwfl_frame_pc) dwfl_frame_pc;
	decltype(&::dwfl_getthread_frames) dwfl_getthread_frames;
	decltype(&::dwfl_lineinfo) dwfl_lineinfo;
	decltype(&::dwfl_linux_proc_attach) dwfl_linux_proc_attach;
	decltype(&::dwfl_linux_proc_report) dwfl_linux_proc_report;
	decltype(&::dwfl_module_addrinfo) dwfl_module_addrinfo;
	decltype(&::dwfl_module_getdwarf) dwfl_module_getdwarf;
	decltype(&::dwfl_module_getsrc) dwfl_module_getsrc;
	decltype(&::dwfl_module_info) dwfl_module_info;
	decltype(&::dwfl_report_begin) dwfl_report_begin;
	decltype(&::dwfl_report_end) dwfl_report_end;
	// --only's looks at a thread asleep, not stopped.
	decltype(&::dwfl_attach_state) dwfl_attach_state;
	decltype(&::dwfl_thread_state_registers) dwfl_thread_state_registers;
	decltype(&::dwfl_thread_state_register_pc) dwfl_thread_state_register_pc;
};
struct libdw_calls dw;
Dwfl_Callbacks callbacks = {nullptr, nullptr, nullptr, nullptr};
// The C++ runtime's demangler, where it is there.
using demangler = char *(*)(const char *, char *, size_t *, int *);
demangler demangle = nullptr;
int libdw_state = 0; // 1 loaded, -1 not there

template <typename T> int find(void *library, const char *name, T *call)
{
	*call = reinterpret_cast<T>(dlsym(library, name));
	return *call != nullptr ? 0 : -1;
}

// Loads libdw once; 0 when every call it needs was found.
int libdw_load()
{
	if (libdw_state != 0)
		return libdw_state > 0 ? 0 : -1;
	libdw_state = -1;
#ifdef BRIVET_NO_LIBDW
	return -1;
#endif
	void *library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
	if (library == nullptr)
		return -1;
	int missing = 0;
	missing |= find(library, "dwfl_attach_state", &dw.dwfl_attach_state);
	missing |= find(library, "dwfl_thread_state_registers", &dw.dwfl_thread_state_registers);
	missing |=
	    find(library, "dwfl_thread_state_register_pc", &dw.dwfl_thread_state_register_pc);
	missing |= find(library, "dwarf_get_units", &dw.dwarf_get_units);
	missing |= find(library, "dwarf_getsrc_die", &dw.dwarf_getsrc_die);
	missing |= find(library, "dwarf_haspc", &dw.dwarf_haspc);
	missing |= find(library, "dwarf_lineno", &dw.dwarf_lineno);
	missing |= find(library, "dwarf_linesrc", &dw.dwarf_linesrc);
	missing |= find(library, "dwfl_addrmodule", &dw.dwfl_addrmodule);
	missing |= find(library, "dwfl_begin", &dw.dwfl_begin);
	missing |= find(library, "dwfl_end", &dw.dwfl_end);
	missing |= find(library, "dwfl_frame_pc", &dw.dwfl_frame_pc);
	missing |= find(library, "dwfl_getthread_frames", &dw.dwfl_getthread_frames);
	missing |= find(library, "dwfl_lineinfo", &dw.dwfl_lineinfo);
	missing |= find(library, "dwfl_linux_proc_attach", &dw.dwfl_linux_proc_attach);
	missing |= find(library, "dwfl_linux_proc_report", &dw.dwfl_linux_proc_report);
	missing |= find(library, "dwfl_module_addrinfo", &dw.dwfl_module_addrinfo);
	missing |= find(library, "dwfl_module_getdwarf", &dw.dwfl_module_getdwarf);
	missing |= find(library, "dwfl_module_getsrc", &dw.dwfl_module_getsrc);
	missing |= find(library, "dwfl_module_info", &dw.dwfl_module_info);
	missing |= find(library, "dwfl_report_begin", &dw.dwfl_report_begin);
	missing |= find(library, "dwfl_report_end", &dw.dwfl_report_end);
	missing |= find(library, "dwfl_linux_proc_find_elf", &callbacks.find_elf);
	missing |= find(library, "dwfl_standard_find_debuginfo", &callbacks.find_debuginfo);
	if (missing != 0)
		return -1;
	void *runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_LOCAL);
	if (runtime != nullptr)
		(void)find(runtime, "__cxa_demangle", &demangle);
	libdw_state = 1;
	return 0;
}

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
		dw.dwfl_end(s->dwfl);
	*s = {};
}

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
	Dwfl *d = dw.dwfl_begin(&callbacks);
	if (d == nullptr)
		return nullptr;
	dw.dwfl_report_begin(d);
	if (dw.dwfl_linux_proc_report(d, pid) != 0 ||
	    dw.dwfl_report_end(d, nullptr, nullptr) != 0 ||
	    dw.dwfl_linux_proc_attach(d, pid, true) != 0) {
		dw.dwfl_end(d);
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

// The source line of address at, found by walking the module's units:
// libdw finds a unit by .debug_aranges, which clang leaves out by
// default. The file, or nullptr.
const char *line_by_units(Dwfl_Module *mod, Dwarf_Addr at, int *lineno)
{
	Dwarf_Addr bias = 0;
	Dwarf *dwarf = dw.dwfl_module_getdwarf(mod, &bias);
	if (dwarf == nullptr)
		return nullptr;
	Dwarf_CU *unit = nullptr;
	Dwarf_Die die{};
	uint8_t unit_type = 0;
	while (dw.dwarf_get_units(dwarf, unit, &unit, nullptr, &unit_type, &die, nullptr) == 0) {
		if (unit_type != DW_UT_compile || dw.dwarf_haspc(&die, at - bias) != 1)
			continue;
		Dwarf_Line *line = dw.dwarf_getsrc_die(&die, at - bias);
		if (line == nullptr || dw.dwarf_lineno(line, lineno) != 0)
			return nullptr;
		return dw.dwarf_linesrc(line, nullptr, nullptr);
	}
	return nullptr;
}

void describe(struct walk *w, Dwarf_Addr pc, bool activation, struct unwind_frame *f)
{
	// A return address points past its call: look up the call itself.
	const Dwarf_Addr at = activation ? pc : pc - 1;
	f->pc = pc;
	f->library = 0;
	f->line = 0;
	f->file[0] = '\0';
	Dwfl_Module *mod = dw.dwfl_addrmodule(w->dwfl, at);
	if (mod == nullptr) {
		w->outside = 1;
		(void)snprintf(f->function, sizeof f->function, "0x%llx",
			       static_cast<unsigned long long>(pc));
		return;
	}
	Dwarf_Addr start = 0;
	const char *name =
	    dw.dwfl_module_info(mod, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
	if (name == nullptr)
		name = "?";
	f->library = library_module(name);
	GElf_Off offset = 0;
	GElf_Sym sym{};
	const char *symbol =
	    dw.dwfl_module_addrinfo(mod, at, &offset, &sym, nullptr, nullptr, nullptr);
	if (symbol != nullptr) {
		// The offset of the address itself, as a debugger shows it; the
		// name as the source has it, without a symbol version.
		const GElf_Off off = activation ? offset : offset + 1;
		int status = -1;
		char *plain =
		    demangle != nullptr ? demangle(symbol, nullptr, nullptr, &status) : nullptr;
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
	Dwfl_Line *line = dw.dwfl_module_getsrc(mod, at);
	int lineno = 0;
	const char *file =
	    line == nullptr ? line_by_units(mod, at, &lineno)
			    : dw.dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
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
	if (!dw.dwfl_frame_pc(state, &pc, &activation))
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
	if (!dw.dwfl_thread_state_registers(thread, dwarf_sp, 1, &sp))
		return false;
	dw.dwfl_thread_state_register_pc(thread, asleep.pc);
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
	Dwfl *d = dw.dwfl_begin(&callbacks);
	if (d == nullptr)
		return nullptr;
	dw.dwfl_report_begin(d);
	if (dw.dwfl_linux_proc_report(d, pid) != 0 ||
	    dw.dwfl_report_end(d, nullptr, nullptr) != 0 ||
	    !dw.dwfl_attach_state(d, nullptr, pid, &sleeper_callbacks, nullptr)) {
		dw.dwfl_end(d);
		return nullptr;
	}
	*s = {d, pid, 0};
	return d;
}

size_t walk_sleeping(Dwfl *d, struct unwind_frame *frames, size_t max, int *outside)
{
	struct walk w = {d, frames, max, 0, 0};
	(void)dw.dwfl_getthread_frames(d, asleep.tid, each_frame, &w);
	*outside = w.outside;
	return w.n;
}

} // namespace

size_t unwind_sleeping(pid_t pid, pid_t tid, uint64_t pc, uint64_t sp, struct unwind_frame *frames,
		       size_t max)
{
	if (max == 0 || libdw_load() != 0)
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
	if (max == 0 || libdw_load() != 0)
		return 0;
	Dwfl *d = session_for(pid, loaded);
	if (d == nullptr)
		return 0;
	struct walk w = {d, frames, max, 0, 0};
	// Past the outermost frame it returns -1; what was walked stands.
	(void)dw.dwfl_getthread_frames(d, tid, each_frame, &w);
	if (w.outside) {
		// Modules mapped since they were reported (dlopen): reported
		// anew, and the walk made again.
		unwind_forget(pid);
		d = session_for(pid, loaded);
		if (d == nullptr)
			return w.n;
		w = {d, frames, max, 0, 0};
		(void)dw.dwfl_getthread_frames(d, tid, each_frame, &w);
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
