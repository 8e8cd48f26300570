#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Quality gates beyond the tests: formatting, clang-tidy, cppcheck,
# differential fuzzing of the argument rule, the whole test suite again
# under ASan and UBSan, and valgrind memcheck on the program itself.
# Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in clang clang-tidy clang-format cppcheck valgrind libclang-rt-14-dev; do
	dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

jobs=2
fuzz_secs=${BRIVET_FUZZ_SECS:-60}
t0=$SECONDS
step()
{
	echo "=== quality: $1 (at $((SECONDS - t0)) s)"
}

mapfile -t sources < <(git ls-files '*.cpp' '*.cc' '*.h' '*.hpp')
mapfile -t units < <(git ls-files '*.cpp' '*.cc')

step "license lines"
mapfile -t unlicensed < <(git ls-files '*.cpp' '*.h' '*.sh' '*.py' '*.1' '*CMakeLists.txt' .ci/run |
	xargs grep -L 'SPDX-License-Identifier: ISC' || true)
if [ ${#unlicensed[@]} -gt 0 ]; then
	printf '%s\n' "${unlicensed[@]}"
	echo "quality: these files lack an SPDX-License-Identifier line"
	exit 1
fi

step "clang-format"
clang-format --dry-run -Werror "${sources[@]}"

# One clang build serves the fuzzer and gives clang-tidy a compilation
# database in its own compiler's terms.
step "configure clang build"
CXX=clang++ cmake -S . -B build-clang -DBRIVET_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-clang --target number_fuzz syscall_names -j"$jobs"

step "fuzz seeds"
ctest --test-dir build-clang -R '^brivet\.number_fuzz_seeds$' --output-on-failure

# The fuzzer runs for a bounded time beside the static checks, which take
# both cores (clang-tidy alone is minutes on one); the tests come after,
# on a quiet machine, since they time signals.
step "fuzz ${fuzz_secs} s, in the background"
fuzz_dir=build-clang/fuzz
rm -rf "$fuzz_dir"
mkdir -p "$fuzz_dir/corpus" "$fuzz_dir/artifacts"
cp tests/fuzz/corpus/* "$fuzz_dir/corpus/"
build-clang/tests/fuzz/number_fuzz -max_total_time="$fuzz_secs" -max_len=1024 -timeout=10 \
	-dict=tests/fuzz/number.dict -print_final_stats=1 \
	-artifact_prefix="$fuzz_dir/artifacts/" "$fuzz_dir/corpus" >"$fuzz_dir/log" 2>&1 &
fuzz_pid=$!
trap 'kill "$fuzz_pid" 2>/dev/null || true' EXIT

step "clang-tidy"
printf '%s\n' "${units[@]}" | xargs -P"$jobs" -n1 clang-tidy -p build-clang --quiet

step "cppcheck"
cpp_suppress=(
	# usleep is the sleep this program is defined by, and what it is measured against.
	--suppress=usleepCalled
	# A plain loop is this code's style; the check only prefers <algorithm>.
	--suppress=useStlAlgorithm
)
cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability \
	--library=posix --library=gnu --library=googletest --inline-suppr --error-exitcode=1 \
	"${cpp_suppress[@]}" --quiet -I signaller -I timing -I common/base -I common/verdict -I common/signalling -I preload -I hunt "${units[@]}"

# Reports go to files, one per process, and end that process, so that one
# in a child whose stderr a test swallows still fails the run. clang builds
# this pass: gcc 12's libubsan, linked beside libasan, ignores log_path and
# writes to stderr alone. The PID-namespace tests need no options of their
# own; their reports are named by the namespace's process ids.
# _FORTIFY_SOURCE is left out here: its checked calls would go round the
# sanitizers' interceptors, whose checks are the stronger.
step "sanitizer build"
san_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
san_logs=$PWD/build-asan/sanitizer-logs
rm -rf "$san_logs"
mkdir -p "$san_logs"
export ASAN_OPTIONS="log_path=$san_logs/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$san_logs/ubsan:print_stacktrace=1:halt_on_error=1"
CXX=clang++ CXXFLAGS="${CXXFLAGS:-} $san_flags -U_FORTIFY_SOURCE" LDFLAGS="${LDFLAGS:-} $san_flags" \
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVET_BENCH=OFF \
	-Wno-dev --no-warn-unused-cli >/dev/null
cmake --build build-asan -j"$jobs"

step "waiting for the fuzzer"
fuzz_rc=0
wait "$fuzz_pid" || fuzz_rc=$?
trap - EXIT
grep -E '^(Done|stat::)' "$fuzz_dir/log" || true
if [ "$fuzz_rc" -ne 0 ]; then
	tail -n 40 "$fuzz_dir/log"
	for f in "$fuzz_dir"/artifacts/*; do
		[ -e "$f" ] && { echo "input $f:"; od -c "$f" | head -n 20; }
	done
	echo "quality: the fuzzer found a mismatch or a fault (status $fuzz_rc)"
	exit 1
fi

step "test suite under ASan and UBSan"
ctest_rc=0
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" || ctest_rc=$?
# Any report that reached a test's output instead is caught here too.
if compgen -G "$san_logs/*" >/dev/null ||
	grep -s -E -q 'runtime error:|ERROR: (Address|Leak)Sanitizer' \
		build-asan/Testing/Temporary/LastTest*.log; then
	cat "$san_logs"/* 2>/dev/null || true
	grep -s -E -A 20 'runtime error:|ERROR: (Address|Leak)Sanitizer' \
		build-asan/Testing/Temporary/LastTest*.log || true
	echo "quality: sanitizer reports above"
	exit 1
fi
[ "$ctest_rc" -eq 0 ] || exit "$ctest_rc"
unset ASAN_OPTIONS UBSAN_OPTIONS

step "valgrind"
cmake -S . -B build >/dev/null
cmake --build build --target brivet -j"$jobs"
vg_dir=build/valgrind
rm -rf "$vg_dir"
mkdir -p "$vg_dir"
vg=(valgrind --error-exitcode=99 --exit-on-first-error=yes --leak-check=full
	--errors-for-leak-kinds=all)

# The usage exit: status 255 from the program, 99 from valgrind on errors.
for args in "" "9 1" "100 4294967296"; do
	rc=0
	# shellcheck disable=SC2086 # the arguments are meant to split
	"${vg[@]}" --log-file="$vg_dir/usage.log" build/brivet $args 2>/dev/null || rc=$?
	if [ "$rc" -ne 255 ]; then
		cat "$vg_dir/usage.log"
		echo "quality: valgrind, usage exit for '$args': status $rc, wanted 255"
		exit 1
	fi
done

# Runs the program under valgrind until it has run count cycles, then
# ends it with SIGTERM. valgrind reports as the process dies by the signal,
# so its summary is read rather than its status; an error before that ends
# it at once with status 99, which stops the cycles short.
signals=0
vg_cycles()
{
	local name=$1 count=$2 usecs=$3 signal=$4 seen=0 pid
	"${vg[@]}" --log-file="$vg_dir/$name.log" build/brivet "$usecs" "$signal" \
		2>"$vg_dir/$name.err" &
	pid=$!
	if [ "$name" = failing ]; then
		for _ in $(seq 600); do
			seen=$(grep -c '^Failed to kill' "$vg_dir/$name.err" || true)
			[ "$seen" -ge "$count" ] && break
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.1
		done
	else
		# wait returns at each trapped signal; bash would merge those
		# that arrive during a sleep. The watchdog bounds a silent run.
		sleep 60 &
		local watchdog=$!
		while [ "$signals" -lt "$count" ]; do
			wait -n "$pid" "$watchdog" || true
			kill -0 "$pid" 2>/dev/null && kill -0 "$watchdog" 2>/dev/null || break
		done
		seen=$signals
		kill "$watchdog" 2>/dev/null || true
		wait "$watchdog" 2>/dev/null || true
	fi
	kill -TERM "$pid" 2>/dev/null || true
	# A trapped signal cuts a wait short; the log is whole once reaped.
	while kill -0 "$pid" 2>/dev/null; do
		wait "$pid" || true
	done
	echo "valgrind $name: $seen cycles seen"
	if [ "$seen" -lt "$count" ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$vg_dir/$name.log"; then
		cat "$vg_dir/$name.log"
		head -n 5 "$vg_dir/$name.err"
		echo "quality: valgrind, $name: wanted $count clean cycles"
		exit 1
	fi
}

# Every send fails, as -1 names no signal, and each failure writes a line.
vg_cycles failing 500 100 4294967295
# Every send reaches this shell, the program's parent, which counts them.
trap 'signals=$((signals + 1))' USR1
vg_cycles delivering 300 1000 "$(kill -l USR1)"
trap - USR1

step "all gates passed in $((SECONDS - t0)) s"
