// SPDX-License-Identifier: ISC
// --trace: the signalling child as the command's tracer (trace.h).
#include "trace.h"

#include "aim.h"
#include "proc.h"
#include "syscalls.h"
#include "system.h"
#include "text.h"
#include "units.h"
#include "unwind.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// The kernel's restart codes, which never reach a program: a call cut
// short by a signal holds one of them, or -EINTR, at the signal's delivery.
constexpr long erestartsys = 512;
constexpr long erestartnointr = 513;
constexpr long erestartnohand = 514;
constexpr long erestart_restartblock = 516;

// Calls counted by number directly; none of an architecture built for
// reaches this.
constexpr long calls_counted = 1024;

constexpr size_t threads_max = 1024;

constexpr size_t status_size = 4096;
constexpr int decimal = 10;

// ptrace takes a number (a signal, the options, an address) where its
// prototype has a pointer.
void *ptrace_word(uint64_t value)
{
	// NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel reads it as a number
	return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}

void *ptrace_signal(int signal)
{
	return ptrace_word(static_cast<uint64_t>(signal));
}

// Stacks: the first few of each call made from each address (each
// wrapper of the C library, or each place of a static program), and
// beyond them as long as the unwinding has taken no more than an eighth
// of the run.
constexpr uint32_t unwound_first = 4;
constexpr int64_t unwind_share = 8;
constexpr size_t places_max = 256;

// A call and the address it was made from, with the stops seen there.
struct place {
	long nr;
	uint64_t pc;
	uint32_t seen; // 0: free
};

// A thread the trace follows.
struct thread {
	pid_t tid;    // 0: free
	pid_t tgid;   // its process, 0 until needed
	int stepping; // continued into its handler, to see what the kernel made of the call
	long nr;
	long code;                       // the restart code the call held
	uint64_t sp;                     // the stack pointer at the stop
	int32_t site;                    // where its stop was unwound, else -1
	struct trace_counts *in_process; // its call's counts in its process's table
	struct trace_counts counts;      // of all its calls
	uint64_t seq;                    // its entry among the last cut short
};

struct tracer {
	pid_t command;
	int signal;
	int all;
	pid_t self;
	sigset_t sleep_mask;
	int64_t started;
	int64_t unwind_usecs;
	uint64_t seq;
	struct thread threads[threads_max];
	struct place places[places_max];
	struct trace_counts by_call[calls_counted];
	struct trace_summary s;
};

struct tracer t;

// Handled by the sleeps themselves: its only work is to cut them short.
void on_child(int /*signal*/)
{
}

struct thread *thread_of(pid_t tid, int make)
{
	const size_t start = static_cast<size_t>(tid) % threads_max;
	struct thread *free_slot = nullptr;
	for (size_t i = 0; i < threads_max; i++) {
		struct thread *slot = &t.threads[(start + i) % threads_max];
		if (slot->tid == tid)
			return slot;
		if (slot->tid == 0 && free_slot == nullptr)
			free_slot = slot;
	}
	if (!make || free_slot == nullptr)
		return nullptr;
	*free_slot = {};
	free_slot->tid = tid;
	free_slot->site = -1;
	return free_slot;
}

// A number of a status file, that of id (0: this process's own), after
// key ("\nTgid:"); 0 where it cannot be read.
pid_t status_number(pid_t id, const char *key)
{
	char path[sizeof "/proc/2147483647/status"];
	if (id == 0)
		path_named(path, sizeof path, "/proc/", "self", "/status");
	else
		path_of(path, sizeof path, "/proc/", id, "/status");
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char text[status_size];
	const ssize_t n = proc_text(fd, text, sizeof text);
	close(fd);
	if (n <= 0)
		return 0;
	const char *at = strstr(text, key);
	if (at == nullptr)
		return 0;
	at += strlen(key);
	while (*at == ' ' || *at == '\t')
		at++;
	pid_t number = 0;
	while (*at >= '0' && *at <= '9')
		number = number * decimal + (*at++ - '0');
	return number;
}

// The registers that say what a stopped thread was doing: the call under
// way (-1 for none), its result or restart code, and the stack pointer.
struct call_state {
	long nr;
	long result;
	uint64_t sp;
	uint64_t pc;   // where the call was made from
	uint64_t arg0; // the first argument register: a handler's signal
	uint64_t arg2; // the third: a handler's ucontext
};

#if defined(__x86_64__)
int call_state_of(pid_t tid, struct call_state *c)
{
	struct user_regs_struct regs {};
	if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0)
		return -1;
	c->nr = static_cast<long>(regs.orig_rax);
	c->result = static_cast<long>(regs.rax);
	c->sp = regs.rsp;
	c->pc = regs.rip;
	c->arg0 = regs.rdi;
	c->arg2 = regs.rdx;
	return 0;
}
constexpr int handler_seen_exactly = 1;
#elif defined(__aarch64__)
int call_state_of(pid_t tid, struct call_state *c)
{
	struct user_regs_struct regs {};
	struct iovec io = {&regs, sizeof regs};
	if (ptrace(PTRACE_GETREGSET, tid, ptrace_word(NT_PRSTATUS), &io) != 0)
		return -1;
	int nr = -1;
	struct iovec nr_io = {&nr, sizeof nr};
	if (ptrace(PTRACE_GETREGSET, tid, ptrace_word(NT_ARM_SYSTEM_CALL), &nr_io) != 0)
		return -1;
	c->nr = nr;
	c->result = static_cast<long>(regs.regs[0]);
	c->sp = regs.sp;
	c->pc = regs.pc;
	c->arg0 = regs.regs[0];
	c->arg2 = regs.regs[2];
	return 0;
}
// The handler's frame is not read here: what the kernel made of a
// restartable call stays unknown.
constexpr int handler_seen_exactly = 0;
#else
#error "--trace reads the registers of x86-64 and aarch64 alone"
#endif

int cut_short(const struct call_state *c)
{
	if (c->nr < 0)
		return 0;
	const long r = -c->result;
	return r == EINTR || r == erestartsys || r == erestartnointr || r == erestartnohand ||
	       r == erestart_restartblock;
}

struct trace_counts *counts_of(long nr)
{
	if (nr >= 0 && nr < calls_counted)
		return &t.by_call[nr];
	return nullptr;
}

void add_seen(struct trace_counts *c, int seen)
{
	if (c == nullptr)
		return;
	if (seen == seen_yes)
		c->eintr++;
	else if (seen == seen_no)
		c->restarted++;
	else
		c->unknown++;
}

// What the program saw of the call its thread's last stop cut short: in
// the call's counts, its site's, and its entry among the last.
void count_seen(struct thread *th, int seen)
{
	add_seen(counts_of(th->nr), seen);
	add_seen(&th->counts, seen);
	add_seen(th->in_process, seen);
	add_seen(th->site >= 0 ? &t.s.site[th->site].counts : nullptr, seen);
	struct trace_cut *last = &t.s.last[th->seq % trace_last_max];
	if (th->seq != 0 && last->seq == th->seq)
		last->seen = seen;
}

void stack_from(const struct unwind_frame *frames, size_t n, struct trace_stack *stack)
{
	stack->frames = static_cast<uint32_t>(n < trace_frames_max ? n : trace_frames_max);
	stack->site = -1;
	int lined = -1;
	for (uint32_t i = 0; i < stack->frames; i++) {
		const struct unwind_frame *f = &frames[i];
		struct message_text m {};
		message_start(&m, stack->frame[i], trace_frame_size);
		message_add(&m, f->function);
		if (f->line > 0) {
			message_add(&m, " (");
			message_add(&m, f->file);
			message_add(&m, ":");
			message_add_number(&m, f->line);
			message_add(&m, ")");
		} else if (strncmp(f->function, f->module, strlen(f->module)) != 0) {
			message_add(&m, " (");
			message_add(&m, f->module);
			message_add(&m, ")");
		}
		if (f->library)
			continue;
		if (stack->site < 0)
			stack->site = static_cast<int32_t>(i);
		// A static program holds the C library too: its frames have no
		// lines where the program's have.
		if (lined < 0 && f->line > 0)
			lined = static_cast<int32_t>(i);
	}
	if (lined >= 0)
		stack->site = lined;
}

// The site of an unwound stop: found among the sites, or added; -1 when
// the table is full.
int32_t site_of(long nr, const struct unwind_frame *frames, const struct trace_stack *stack)
{
	if (stack->site < 0)
		return -1;
	const struct unwind_frame *f = &frames[stack->site];
	for (uint32_t i = 0; i < t.s.sites; i++) {
		const struct trace_site *s = &t.s.site[i];
		if (s->nr == nr && strcmp(s->function, f->function) == 0 &&
		    strcmp(s->file, f->file) == 0 && s->line == f->line)
			return static_cast<int32_t>(i);
	}
	if (t.s.sites == trace_sites_max) {
		t.s.sites_beyond++;
		return -1;
	}
	struct trace_site *s = &t.s.site[t.s.sites];
	*s = {};
	s->nr = static_cast<int32_t>(nr);
	s->line = f->line;
	struct message_text m {};
	message_start(&m, s->function, sizeof s->function);
	message_add(&m, f->function);
	message_start(&m, s->file, sizeof s->file);
	message_add(&m, f->file);
	s->stack = *stack;
	return static_cast<int32_t>(t.s.sites++);
}

// The stops seen so far at this call and address, this one counted; 0
// once the table is full.
uint32_t seen_at(long nr, uint64_t pc)
{
	const size_t start = static_cast<size_t>((pc ^ static_cast<uint64_t>(nr)) % places_max);
	for (size_t i = 0; i < places_max; i++) {
		struct place *p = &t.places[(start + i) % places_max];
		if (p->seen == 0)
			*p = {nr, pc, 0};
		if (p->nr == nr && p->pc == pc)
			return ++p->seen;
	}
	return 0;
}

// Whether this stop's stack is worth its cost: the first few of each
// call and address, then while unwinding has taken a small share of the
// run.
int worth_unwinding(const struct call_state *c)
{
	const uint32_t seen = seen_at(c->nr, c->pc);
	if (seen > 0 && seen <= unwound_first)
		return 1;
	const int64_t ran = monotonic_usecs() - t.started;
	return t.unwind_usecs * unwind_share < ran;
}

// The name of process pid, from /proc, into name.
void name_of_process(pid_t pid, char (&name)[comm_size])
{
	char path[sizeof "/proc/2147483647/comm"];
	path_of(path, sizeof path, "/proc/", pid, "/comm");
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	const ssize_t n = read(fd, name, sizeof name - 1);
	close(fd);
	if (n <= 0)
		return;
	name[n] = '\0';
	if (name[n - 1] == '\n')
		name[n - 1] = '\0';
}

// The counts of call nr in the thread's process's table, the process
// found (its id read once a thread) or added; nullptr past the tables.
struct trace_counts *process_counts(struct thread *th, long nr)
{
	if (th->tgid == 0)
		th->tgid = t.all ? status_number(th->tid, "\nTgid:") : t.command;
	struct trace_process *p = nullptr;
	for (uint32_t i = 0; i < t.s.processes && p == nullptr; i++)
		if (t.s.process[i].pid == th->tgid)
			p = &t.s.process[i];
	if (p == nullptr) {
		if (t.s.processes == trace_processes_max || th->tgid <= 0) {
			t.s.processes_beyond++;
			return nullptr;
		}
		p = &t.s.process[t.s.processes++];
		*p = {};
		p->pid = th->tgid;
		name_of_process(th->tgid, p->name);
	}
	for (uint32_t i = 0; i < p->calls; i++)
		if (p->call[i].nr == nr)
			return &p->call[i].counts;
	if (p->calls == trace_process_calls_max) {
		p->calls_beyond++;
		return nullptr;
	}
	p->call[p->calls] = {static_cast<int32_t>(nr), 0, {}};
	return &p->call[p->calls++].counts;
}

// The stop of a call that brivet's signal cut short: counted, its stack
// read where that is worth it, and remembered among the last.
void record_cut(struct thread *th, const struct call_state *c)
{
	t.s.cut++;
	th->nr = c->nr;
	th->code = -c->result;
	th->sp = c->sp;
	th->site = -1;
	struct trace_counts *counts = counts_of(c->nr);
	if (counts != nullptr)
		counts->cut++;
	else
		t.s.calls_beyond++;
	th->counts.cut++;
	th->in_process = process_counts(th, c->nr);
	if (th->in_process != nullptr)
		th->in_process->cut++;
	struct trace_cut *last = &t.s.last[++t.seq % trace_last_max];
	*last = {};
	last->seq = t.seq;
	last->nr = static_cast<int32_t>(c->nr);
	last->tid = th->tid;
	last->seen = seen_unknown;
	last->site = -1;
	last->at_usecs = monotonic_usecs() - t.started;
	th->seq = t.seq;
	if (!worth_unwinding(c))
		return;
	const int64_t before = monotonic_usecs();
	static struct unwind_frame frames[trace_frames_max];
	int loaded = 0;
	const size_t n =
	    th->tgid > 0 ? unwind_stack(th->tgid, th->tid, frames, trace_frames_max, &loaded) : 0;
	// The first of a process loads its modules, tens of milliseconds
	// once: not charged, or it would keep every later stack from the run.
	if (!loaded)
		t.unwind_usecs += monotonic_usecs() - before;
	if (n == 0)
		return;
	t.s.unwound++;
	stack_from(frames, n, &last->stack);
	th->site = site_of(c->nr, frames, &last->stack);
	last->site = th->site;
	if (th->site >= 0)
		t.s.site[th->site].counts.cut++;
}

// Continued into its handler, the thread stops at the handler's first
// instruction, its frame built: the frame holds the registers the kernel
// will return to, and so what it made of the call. No frame: no handler
// ran, and the call was restarted.
int seen_in_handler(const struct thread *th, pid_t tid)
{
	struct call_state c {};
	if (!handler_seen_exactly || call_state_of(tid, &c) != 0)
		return seen_unknown;
	if (c.sp == th->sp)
		return seen_no;
#if defined(__x86_64__)
	// The frame: the return address, then the ucontext, whose address the
	// handler gets as its third argument; the signal is its first.
	if (c.arg0 != static_cast<uint64_t>(t.signal) || c.arg2 != c.sp + sizeof(uint64_t))
		return seen_unknown;
	const uint64_t rax_at =
	    c.arg2 + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RAX * sizeof(greg_t);
	errno = 0;
	const long rax = ptrace(PTRACE_PEEKDATA, tid, ptrace_word(rax_at), nullptr);
	if (errno != 0)
		return seen_unknown;
	if (rax == -EINTR)
		return seen_yes;
	// Restarted: the call's number back in place, to be made again.
	if (rax == th->nr)
		return seen_no;
	return seen_unknown;
#else
	return seen_unknown;
#endif
}

int is_stop_signal(int signal)
{
	return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// -a: a thread about to exit. Where it is its process's main thread and
// says the process failed, the process is remembered.
void process_exit(pid_t tid)
{
	unsigned long status = 0;
	if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &status) != 0)
		return;
	const int code = static_cast<int>(status);
	if ((WIFEXITED(code) && WEXITSTATUS(code) == 0) || status_number(tid, "\nTgid:") != tid)
		return;
	if (t.s.ends == trace_ends_max) {
		t.s.ends_beyond++;
		return;
	}
	struct trace_end *end = &t.s.end[t.s.ends++];
	end->pid = tid;
	end->status = code;
	name_of_process(tid, end->name);
}

// Sent by brivet's child: its signal, from this process.
int brivet_sent(pid_t tid, int signal)
{
	if (signal != t.signal)
		return 0;
	siginfo_t info{};
	if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0)
		return 0;
	return info.si_pid == t.self &&
	       (info.si_code == SI_USER || info.si_code == SI_TKILL || info.si_code == SI_QUEUE);
}

// Without -a only the command's threads are followed: a process it
// starts with clone, not fork, is let go at its first stop.
int followed(pid_t tid)
{
	if (t.all || tid == t.command)
		return 1;
	char path[sizeof "/proc/2147483647/task/2147483647"];
	char task[sizeof "/proc/2147483647/task/"];
	path_of(task, sizeof task, "/proc/", t.command, "/task/");
	path_of(path, sizeof path, task, tid, "");
	return access(path, F_OK) == 0;
}

// A thread's counts into the summary, as it ends or the trace does.
void keep_thread(const struct thread *th)
{
	if (th->counts.cut == 0)
		return;
	if (t.s.threads == trace_threads_max) {
		t.s.threads_beyond += th->counts.cut;
		return;
	}
	t.s.thread[t.s.threads++] = {th->tid, th->tgid, th->counts};
}

void ended(pid_t tid, int status)
{
	struct thread *th = thread_of(tid, 0);
	if (th != nullptr) {
		if (th->stepping)
			count_seen(th, seen_unknown);
		keep_thread(th);
		th->tid = 0;
	}
	if (tid == t.command) {
		t.s.ended = 1;
		t.s.status = status;
		t.s.end_usecs = monotonic_usecs() - t.started;
	}
}

void signal_stop(pid_t tid, int signal)
{
	struct thread *th = thread_of(tid, 1);
	if (th != nullptr && th->stepping) {
		th->stepping = 0;
		siginfo_t info{};
		if (signal == SIGTRAP && ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 &&
		    info.si_code == SIGTRAP) {
			count_seen(th, seen_in_handler(th, tid));
			(void)ptrace(PTRACE_CONT, tid, nullptr, nullptr);
			return;
		}
		// The frame could not be built, or another stop came first.
		count_seen(th, seen_unknown);
	}
	if (!brivet_sent(tid, signal)) {
		t.s.passed++;
		(void)ptrace(PTRACE_CONT, tid, nullptr, ptrace_signal(signal));
		return;
	}
	t.s.stops++;
	struct call_state c {};
	if (th == nullptr || call_state_of(tid, &c) != 0 || !cut_short(&c)) {
		// --only: no call under way, nothing cut short: a miss.
		if (aim_active())
			t.s.aim_missed++;
		(void)ptrace(PTRACE_CONT, tid, nullptr, ptrace_signal(signal));
		return;
	}
	// --only: a signal that cut short a call elsewhere is a miss. Where
	// the kernel restarts that call by itself (a restart code and no
	// handler run), it is withheld; -EINTR has reached the program
	// already, and it goes on.
	if (aim_active()) {
		const long code = -c.result;
		if (aim_classify(tid, c.nr, c.pc, c.sp) == 1) {
			t.s.aim_cut++;
		} else if (code != EINTR) {
			t.s.aim_withheld++;
			(void)ptrace(PTRACE_CONT, tid, nullptr, nullptr);
			return;
		} else {
			t.s.aim_missed++;
		}
	}
	record_cut(th, &c);
	// -EINTR always reaches the program, a restart code never does without
	// a handler, and -ERESTARTNOINTR never: for the rest the handler's
	// frame says.
	if (th->code == EINTR || th->code == erestartnointr || !handler_seen_exactly) {
		count_seen(th, th->code == EINTR            ? seen_yes
			       : th->code == erestartnointr ? seen_no
							    : seen_unknown);
		(void)ptrace(PTRACE_CONT, tid, nullptr, ptrace_signal(signal));
		return;
	}
	th->stepping = 1;
	if (ptrace(PTRACE_SINGLESTEP, tid, nullptr, ptrace_signal(signal)) != 0) {
		th->stepping = 0;
		count_seen(th, seen_unknown);
		(void)ptrace(PTRACE_CONT, tid, nullptr, ptrace_signal(signal));
	}
}

void event_stop(pid_t tid, int signal, int event)
{
	if (event == PTRACE_EVENT_STOP) {
		// A group-stop is listened to, so that the stop holds as it would
		// untraced and SIGCONT ends it; any other (a new thread's first
		// stop) continued.
		if (is_stop_signal(signal)) {
			(void)ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
			return;
		}
		if (!followed(tid)) {
			(void)ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
			return;
		}
		(void)thread_of(tid, 1);
		(void)ptrace(PTRACE_CONT, tid, nullptr, nullptr);
		return;
	}
	if (event == PTRACE_EVENT_EXEC) {
		// A thread that executed takes the process's id: the one it had
		// is gone, and so is every module.
		unsigned long former = 0;
		if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former) == 0 &&
		    static_cast<pid_t>(former) != tid) {
			struct thread *old = thread_of(static_cast<pid_t>(former), 0);
			if (old != nullptr)
				old->tid = 0;
		}
		unwind_forget(tid);
		aim_forget();
		struct thread *th = thread_of(tid, 0);
		if (th != nullptr)
			th->tgid = tid;
		for (uint32_t i = 0; i < t.s.processes; i++)
			if (t.s.process[i].pid == tid)
				name_of_process(tid, t.s.process[i].name);
	} else if (event == PTRACE_EVENT_EXIT) {
		process_exit(tid);
	}
	(void)ptrace(PTRACE_CONT, tid, nullptr, nullptr);
}

void handle(pid_t tid, int status)
{
	if (WIFEXITED(status) || WIFSIGNALED(status)) {
		ended(tid, status);
		return;
	}
	if (!WIFSTOPPED(status))
		return;
	const int signal = WSTOPSIG(status);
	const int event = status >> 16;
	if (event != 0)
		event_stop(tid, signal, event);
	else
		signal_stop(tid, signal);
}

[[noreturn]] void refuse(const char *program, const char *reason, int error)
{
	char line[message_size];
	struct message_text m {};
	message_start(&m, line, sizeof line);
	message_add(&m, program);
	message_add(&m, ": --trace: ");
	message_add(&m, reason);
	if (error != 0) {
		char unknown[sizeof "Unknown error -2147483648"];
		message_add(&m, ": ");
		message_add(&m, error_text(error, unknown, sizeof unknown));
	}
	message_add(&m, "\n");
	write_message(line, static_cast<int>(m.length));
	_exit(status_failed);
}

} // namespace

int trace_allow(int exec_fd, const char *program)
{
	// A process has one tracer at a time: one under strace or gdb
	// already cannot be traced here, nor does it need brivet's.
	const pid_t tracer = status_number(0, "\nTracerPid:");
	int32_t child = 0;
	if (tracer != 0) {
		(void)!send(exec_fd, "n", 1, MSG_NOSIGNAL);
		char reason[message_size];
		struct message_text m {};
		message_start(&m, reason, sizeof reason);
		message_add(&m, "the command is traced already, by process ");
		message_add_number(&m, tracer);
		message_add(&m, " (a debugger or strace); one process has one tracer at a time");
		refuse(program, reason, 0);
	}
	if (read_all(exec_fd, &child, sizeof child) != 0)
		refuse(program, "the signalling child ended before it could trace the command", 0);
	// Where Yama lets a process trace only its descendants, this one
	// names its tracer, for the seize alone.
	(void)prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0UL, 0UL, 0UL);
	int32_t result = 0;
	if (send(exec_fd, "y", 1, MSG_NOSIGNAL) != 1 ||
	    read_all(exec_fd, &result, sizeof result) != 0)
		refuse(program, "the signalling child ended before it could trace the command", 0);
	(void)prctl(PR_SET_PTRACER, 0UL, 0UL, 0UL, 0UL);
	if (result != 0)
		refuse(program,
		       "this system does not let brivet trace the command (Yama's "
		       "ptrace_scope, a seccomp filter, or a sandbox)",
		       result);
	return 0;
}

int trace_seize(pid_t command, int exec_fd, int signal, int all)
{
	t.command = command;
	t.signal = signal;
	t.all = all;
	t.self = getpid();
	// SIGCHLD taken from before the seize: the command's first stop may
	// come at once, and its SIGCHLD, discarded by the default action,
	// would leave the command stopped at its exec for good. Taken only in
	// the sleeps, which it cuts short.
	struct sigaction action {};
	action.sa_handler = on_child;
	sigemptyset(&action.sa_mask);
	sigaction(SIGCHLD, &action, nullptr);
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &t.sleep_mask);
	sigdelset(&t.sleep_mask, SIGCHLD);
	const int32_t self = t.self;
	char byte = 0;
	if (send(exec_fd, &self, sizeof self, MSG_NOSIGNAL) != sizeof self ||
	    read_all(exec_fd, &byte, 1) != 0 || byte != 'y')
		return -1;
	// No PTRACE_O_EXITKILL: should this process die, the kernel lets the
	// command go, and it runs on untraced.
	long options = PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE;
	// -a: every process of the tree from its first instruction, and each
	// one's end, to say which failed.
	if (all)
		options |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXIT;
	int32_t result = 0;
	if (ptrace(PTRACE_SEIZE, command, nullptr, ptrace_word(static_cast<uint64_t>(options))) !=
	    0)
		result = errno;
	if (send(exec_fd, &result, sizeof result, MSG_NOSIGNAL) != sizeof result || result != 0)
		return -1;
	(void)thread_of(command, 1);
	t.started = monotonic_usecs();
	return 0;
}

const sigset_t *trace_sleep_mask()
{
	return t.command > 0 ? &t.sleep_mask : nullptr;
}

pid_t trace_aim()
{
	t.s.aimed = 1;
	for (const struct thread &th : t.threads) {
		if (th.tid == 0 || th.stepping)
			continue;
		long nr = -1;
		uint64_t pc = 0;
		uint64_t sp = 0;
		t.s.aim_looks++;
		if (!aim_sleeping(th.tid, &nr, &pc, &sp))
			continue;
		aim_note(th.tid, nr, pc, sp);
		if (aim_classify(th.tid, nr, pc, sp) != 1)
			continue;
		// Still asleep in the same call: the look was not torn.
		long again = -1;
		uint64_t pc_again = 0;
		uint64_t sp_again = 0;
		if (aim_sleeping(th.tid, &again, &pc_again, &sp_again) && again == nr &&
		    pc_again == pc && sp_again == sp)
			return th.tid;
	}
	return 0;
}

void trace_note()
{
	for (const struct thread &th : t.threads) {
		long nr = -1;
		uint64_t pc = 0;
		uint64_t sp = 0;
		if (th.tid != 0 && !th.stepping && aim_sleeping(th.tid, &nr, &pc, &sp))
			aim_note(th.tid, nr, pc, sp);
	}
}

void trace_stops()
{
	for (;;) {
		int status = 0;
		const pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
		if (tid <= 0)
			return;
		handle(tid, status);
	}
}

void trace_finish(int64_t started)
{
	// The command's last thread may be seen ending after its pidfd said
	// so: waited for, within a bound, so that its status is known and its
	// parent told.
	constexpr int64_t bound_usecs = 500000;
	const int64_t until = monotonic_usecs() + bound_usecs;
	while (!t.s.ended && monotonic_usecs() < until) {
		int status = 0;
		const pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
		if (tid > 0) {
			handle(tid, status);
			continue;
		}
		if (tid < 0 && errno == ECHILD)
			break;
		const timespec tick = {0, 1000000};
		(void)ppoll(nullptr, 0, &tick, &t.sleep_mask);
	}
	trace_stops();
	// Threads whose end was not seen (the trace's bound passed first).
	for (const struct thread &th : t.threads)
		if (th.tid != 0)
			keep_thread(&th);
	t.s.size = sizeof t.s;
	if (!t.s.ended)
		t.s.end_usecs = monotonic_usecs() - started;
	t.s.calls = 0;
	for (long nr = 0; nr < calls_counted; nr++) {
		if (t.by_call[nr].cut == 0)
			continue;
		if (t.s.calls == trace_calls_max) {
			t.s.calls_beyond += t.by_call[nr].cut;
			continue;
		}
		t.s.call[t.s.calls++] = {static_cast<int32_t>(nr), 0, t.by_call[nr]};
	}
	// The most cut short first.
	for (uint32_t i = 1; i < t.s.calls; i++)
		for (uint32_t j = i; j > 0 && t.s.call[j].counts.cut > t.s.call[j - 1].counts.cut;
		     j--) {
			const struct trace_call swap = t.s.call[j];
			t.s.call[j] = t.s.call[j - 1];
			t.s.call[j - 1] = swap;
		}
	uint64_t beyond = 0;
	const size_t blocked = aim_blocked_count(&beyond);
	t.s.blocked_beyond = beyond;
	t.s.blocked_sites = 0;
	for (size_t i = 0; i < blocked && i < trace_sites_max; i++) {
		const struct aim_blocked b = aim_blocked_at(i);
		struct trace_blocked *to = &t.s.blocked[t.s.blocked_sites++];
		to->nr = static_cast<int32_t>(b.nr);
		to->line = b.line;
		to->looks = b.looks;
		struct message_text m {};
		message_start(&m, to->function, sizeof to->function);
		message_add(&m, b.function);
		message_start(&m, to->file, sizeof to->file);
		message_add(&m, b.file);
	}
	unwind_forget(0);
}

const struct trace_summary *trace_result()
{
	return &t.s;
}

namespace {

struct refusal {
	char *why;
	size_t size;
	int found;
};

int setid(const char *file, char *why, size_t size)
{
	struct stat st {};
	if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || access(file, X_OK) != 0)
		return 0;
	const char *what = (st.st_mode & S_ISUID) != 0   ? "is set-user-ID"
			   : (st.st_mode & S_ISGID) != 0 ? "is set-group-ID"
							 : nullptr;
	if (what == nullptr)
		return 1;
	struct message_text m {};
	message_start(&m, why, size);
	message_add(&m, what);
	message_add(&m, ", whose privileges a trace would drop");
	return -1;
}

} // namespace

int trace_refusal(const char *command, char *why, size_t size)
{
	if (strchr(command, '/') != nullptr)
		return setid(command, why, size) < 0 ? -1 : 0;
	struct refusal r = {why, size, 0};
	// The first file the exec would run decides.
	const int stopped = path_each(
	    command,
	    [](void *context, char *file) -> int {
		    auto *found = static_cast<struct refusal *>(context);
		    const int said = setid(file, found->why, found->size);
		    if (said < 0)
			    found->found = 1;
		    return said != 0;
	    },
	    &r);
	return stopped != 0 && r.found ? -1 : 0;
}

int trace_possible(const char *command, char *why, size_t size)
{
	if (trace_refusal(command, why, size) != 0)
		return -1;
	struct message_text m {};
	message_start(&m, why, size);
	const pid_t tracer = status_number(0, "\nTracerPid:");
	if (tracer != 0) {
		message_add(&m, "cannot be traced: this process is traced already, by process ");
		message_add_number(&m, tracer);
		message_add(&m, ", and so would the command be");
		return -1;
	}
	const pid_t child = fork();
	if (child == 0) {
		pause();
		_exit(0);
	}
	if (child < 0)
		return 0;
	int error = 0;
	if (ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0)
		error = errno;
	kill(child, SIGKILL);
	(void)reap(child, nullptr);
	if (error == 0)
		return 0;
	char unknown[sizeof "Unknown error -2147483648"];
	message_add(&m, "cannot be traced: this system does not let brivet trace it (Yama's "
			"ptrace_scope, a seccomp filter, or a sandbox): ");
	message_add(&m, error_text(error, unknown, sizeof unknown));
	return -1;
}
