// SPDX-License-Identifier: ISC
// Preloaded by brivet-run -c into a command that may catch no signal: gives
// the signalled process a handler that only counts, so that its blocking
// calls return EINTR as in a program with a handler of its own. Loaded
// into any program, so it needs nothing but the C library, and its handler
// makes no call: one atomic add, and a second for a signal that cut a
// system call short.
//
// BRIVET_PRELOAD is PID:SIGNAL:COUNTER:REST. Only process PID gets the
// handler, through each of its execs, which is why both variables stay in
// its environment; in any other process (a child the command started) the
// environment is put back as the user gave it: REST is "LD_PRELOAD=..."
// when they had one, else empty. PID 0 (brivet-run -a) means every process
// of the tree: each keeps both variables, and the handler, and counts into
// the same counter.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "counter.h"

namespace {

constexpr char own_name[] = "BRIVET_PRELOAD=";
constexpr char preload_name[] = "LD_PRELOAD=";

struct setting {
	pid_t pid;
	int signal;
	const char *counter; // the path, up to its colon
	size_t counter_length;
	const char *rest;
};

preload_counter *shared = nullptr; // read by the handler
int chosen = 0;                    // the signal, once the handler is installed
bool everyone = false;             // every process of the tree keeps it

bool starts_with(const char *text, const char *prefix, size_t length)
{
	for (size_t i = 0; i < length; i++)
		if (text[i] != prefix[i])
			return false;
	return true;
}

constexpr long base = 10;
// Room for /proc/PID/fd/N, with some to spare.
constexpr size_t path_max = 256;

// A decimal number from least to max ending at the colon; the text after
// it.
const char *number(const char *text, long least, long max, long *value)
{
	long n = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++) {
		n = n * base + (*p - '0');
		if (n > max)
			return nullptr;
	}
	if (p == text || *p != ':' || n < least)
		return nullptr;
	*value = n;
	return p + 1;
}

// The value of BRIVET_PRELOAD, whole and well formed, else false.
bool parse(const char *value, setting *out)
{
	long pid = 0;
	long signal = 0;
	const char *p = number(value, 0, INT32_MAX, &pid);
	if (p != nullptr)
		p = number(p, 1, SIGRTMAX, &signal);
	if (p == nullptr)
		return false;
	const char *colon = p;
	while (*colon != '\0' && *colon != ':')
		colon++;
	if (*colon != ':')
		return false;
	const char *rest = colon + 1;
	if (*rest != '\0' && !starts_with(rest, preload_name, sizeof preload_name - 1))
		return false;
	*out = {static_cast<pid_t>(pid), static_cast<int>(signal), p,
		static_cast<size_t>(colon - p), rest};
	return true;
}

char **find(const char *name, size_t length)
{
	for (char **e = environ; e != nullptr && *e != nullptr; e++)
		if (starts_with(*e, name, length))
			return e;
	return nullptr;
}

// Edits environ in place, allocating nothing: drops BRIVET_PRELOAD, and
// points LD_PRELOAD at the user's own text inside it, whose storage lasts
// as long as the environment, or drops it when they had none.
void restore_environment()
{
	char **own = find(own_name, sizeof own_name - 1);
	setting s{};
	if (own == nullptr || !parse(*own + sizeof own_name - 1, &s))
		return;
	char **preload = find(preload_name, sizeof preload_name - 1);
	if (preload != nullptr && *s.rest != '\0')
		*preload = const_cast<char *>(s.rest);
	char **out = environ;
	for (char **e = environ; *e != nullptr; e++) {
		if (e == own || (e == preload && *s.rest == '\0'))
			continue;
		*out++ = *e;
	}
	*out = nullptr;
}

// Whether the signal interrupted a system call, from the context the
// kernel saved: the call's result is -EINTR and the instruction just
// before the saved program counter is the system call. The result is read
// first; only a context that stopped right after a system call makes the
// instruction before it worth reading, and mapped.
#if defined(__x86_64__)
constexpr uint32_t interrupt_known = 1;
bool cut_short(void *context)
{
	auto *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
	// syscall leaves its return address in rcx, so a context that came
	// from one has rcx equal to rip, which rules out most others cheaply.
	if (regs[REG_RAX] != -EINTR || regs[REG_RCX] != regs[REG_RIP])
		return false;
	constexpr unsigned char syscall_0f = 0x0f;
	constexpr unsigned char syscall_05 = 0x05;
	// The saved program counter is an address held as an integer.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	const auto *ip = reinterpret_cast<const unsigned char *>(regs[REG_RIP]);
	if (ip[-2] != syscall_0f || ip[-1] != syscall_05)
		return false;
	// A second signal delivered before the program resumes sees the same
	// context; rcx, which syscall clobbers anyway, marks it as counted.
	regs[REG_RCX] = ~regs[REG_RIP];
	return true;
}
#elif defined(__aarch64__)
constexpr uint32_t interrupt_known = 1;
bool cut_short(void *context)
{
	constexpr uint32_t svc_0 = 0xd4000001;
	const auto &mc = static_cast<ucontext_t *>(context)->uc_mcontext;
	if (static_cast<int64_t>(mc.regs[0]) != -EINTR)
		return false;
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	const auto *pc = reinterpret_cast<const uint32_t *>(mc.pc);
	return pc[-1] == svc_0;
}
#else
// Elsewhere the count is unknown, never a guess.
constexpr uint32_t interrupt_known = 0;
bool cut_short(void * /*context*/)
{
	return false;
}
#endif

void count(int /*signal*/, siginfo_t * /*info*/, void *context)
{
	preload_counter *counter = __atomic_load_n(&shared, __ATOMIC_RELAXED);
	if (counter == nullptr)
		return;
	__atomic_fetch_add(&counter->handled, 1, __ATOMIC_RELAXED);
	if (cut_short(context))
		__atomic_fetch_add(&counter->interrupted, 1, __ATOMIC_RELAXED);
}

bool is_ours(const struct sigaction &action)
{
	return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == count;
}

// A forked child is not the signalled process: it starts as it would have
// without the library, and what it execs carries nothing of it.
void in_child()
{
	if (everyone)
		return;
	__atomic_store_n(&shared, nullptr, __ATOMIC_RELAXED);
	if (chosen != 0) {
		struct sigaction now {};
		if (sigaction(chosen, nullptr, &now) == 0 && is_ours(now)) {
			struct sigaction none {};
			none.sa_handler = SIG_DFL;
			sigemptyset(&none.sa_mask);
			sigaction(chosen, &none, nullptr);
		}
	}
	restore_environment();
}

// Opened by path, not inherited, so that each image after an exec finds the
// same counter again, and the command is left holding no descriptor.
void map_counter(const setting &s)
{
	char path[path_max];
	if (s.counter_length == 0 || s.counter_length >= sizeof path)
		return;
	for (size_t i = 0; i < s.counter_length; i++)
		path[i] = s.counter[i];
	path[s.counter_length] = '\0';
	const int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st {};
	void *map = MAP_FAILED;
	if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(preload_counter)))
		map = mmap(nullptr, sizeof(preload_counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
			   0);
	close(fd);
	if (map == MAP_FAILED)
		return;
	auto *counter = static_cast<preload_counter *>(map);
	if (__atomic_load_n(&counter->magic, __ATOMIC_RELAXED) != PRELOAD_COUNTER_MAGIC) {
		munmap(map, sizeof(preload_counter));
		return;
	}
	__atomic_store_n(&counter->loaded, 1, __ATOMIC_RELAXED);
	__atomic_store_n(&counter->interrupt_known, interrupt_known, __ATOMIC_RELAXED);
	__atomic_store_n(&shared, counter, __ATOMIC_RELAXED);
}

[[gnu::constructor]] void start()
{
	const int saved = errno;
	char **own = find(own_name, sizeof own_name - 1);
	setting s{};
	if (own == nullptr || !parse(*own + sizeof own_name - 1, &s)) {
		errno = saved;
		return;
	}
	everyone = s.pid == 0;
	if (!everyone && getpid() != s.pid) {
		restore_environment();
		errno = saved;
		return;
	}
	map_counter(s);
	// Said again by this image's own end, if it reaches one.
	if (shared != nullptr)
		__atomic_store_n(&shared->handler_at_exit, PRELOAD_AT_EXIT_UNKNOWN,
				 __ATOMIC_RELAXED);
	struct sigaction was {};
	if (sigaction(s.signal, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) {
		// No SA_RESTART: the point is that blocking calls come back EINTR.
		struct sigaction handler {};
		handler.sa_sigaction = count;
		handler.sa_flags = SA_SIGINFO;
		sigemptyset(&handler.sa_mask);
		if (sigaction(s.signal, &handler, nullptr) == 0)
			chosen = s.signal;
	}
	pthread_atfork(nullptr, nullptr, in_child);
	errno = saved;
}

// Whose handler the program ended with: a program that installed none of
// its own was tested with the library's alone. An exec or _exit skips
// this, and the answer stays unknown.
[[gnu::destructor]] void finish()
{
	preload_counter *counter = __atomic_load_n(&shared, __ATOMIC_RELAXED);
	if (counter == nullptr || chosen == 0)
		return;
	const int saved = errno;
	struct sigaction now {};
	if (sigaction(chosen, nullptr, &now) == 0)
		__atomic_store_n(&counter->handler_at_exit,
				 is_ours(now) ? PRELOAD_AT_EXIT_OURS : PRELOAD_AT_EXIT_OTHER,
				 __ATOMIC_RELAXED);
	errno = saved;
}

} // namespace
