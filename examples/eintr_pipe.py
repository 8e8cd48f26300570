#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Tests EINTR handling in Python with brivet: blocking os.read and os.write
through pipes, interrupted by SIGUSR1 every few hundred microseconds.

Since Python 3.5, os.read and os.write retry by themselves after EINTR and
run the signal handler in between (PEP 475), so what reaches Python code is
two things: a handler that runs in the middle of its I/O, and a write that
comes back short once a signal arrives part-way through it (on a blocking
pipe nothing else cuts a write short). This program counts both, finishes
every short write, and checks that every byte comes back intact from an
echo thread. It ends brivet when done, and exits 0 only if some writes were
interrupted and the data arrived whole.

Run: python3 eintr_pipe.py [seconds]   (BRIVET names the program, else
                                        brivet is looked up on PATH)
"""
import os
import random
import signal
import subprocess
import sys
import threading
import time

ROUND_BYTES = 256 * 1024
INTERVAL_USECS = 200

handled = 0
in_read = False
handled_in_read = 0


def on_signal(signum, frame):
    global handled, handled_in_read
    handled += 1
    if in_read:
        handled_in_read += 1


def write_all(fd, data):
    """Writes all of data; returns how many writes came back short."""
    short = 0
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        if n < len(view):
            short += 1
        view = view[n:]
    return short


def read_all(fd, size):
    """Reads size bytes, fewer only at end of file."""
    global in_read
    parts = []
    left = size
    while left > 0:
        in_read = True
        chunk = os.read(fd, left)
        in_read = False
        if not chunk:
            break
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)


def echo(read_fd, write_fd):
    while True:
        data = read_all(read_fd, ROUND_BYTES)
        if not data:
            break
        write_all(write_fd, data)
    os.close(write_fd)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    brivet = os.environ.get("BRIVET") or "brivet"

    signal.signal(signal.SIGUSR1, on_signal)
    to_echo = os.pipe()
    from_echo = os.pipe()

    # Python runs handlers in the main thread, but the kernel interrupts
    # whichever thread it delivers to: block the signal in the echo thread
    # so that it always lands on the main one.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    worker = threading.Thread(target=echo, args=(to_echo[0], from_echo[1]))
    worker.start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})

    # The pipes are not inheritable (PEP 446), so brivet holds none open.
    # restore_signals puts back the defaults for the signals Python ignores.
    child = subprocess.Popen(
        [brivet, str(INTERVAL_USECS), str(int(signal.SIGUSR1))],
        restore_signals=True)

    rounds = damaged = short_writes = 0
    rng = random.Random(1)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            sent = rng.randbytes(ROUND_BYTES)
            short_writes += write_all(to_echo[1], sent)
            if read_all(from_echo[0], ROUND_BYTES) != sent:
                damaged += 1
            rounds += 1
    finally:
        child.terminate()
        child.wait()
        os.close(to_echo[1])
        worker.join()

    # A short write on a blocking pipe is always a signal's doing; a handler
    # run during os.read shows a wait it cut short, which Python resumed.
    interrupted = short_writes
    print(f"eintr_pipe.py: {rounds} rounds of {ROUND_BYTES} bytes each way, "
          f"{damaged} of them damaged")
    print(f"eintr_pipe.py: SIGUSR1 handled {handled} times, {handled_in_read} "
          f"of them during os.read; writes cut short {short_writes} times")
    if damaged or not rounds:
        print("eintr_pipe.py: FAIL: data did not come back intact")
        return 1
    if not interrupted:
        print("eintr_pipe.py: FAIL: no call was interrupted, so nothing was "
              "tested")
        return 1
    print(f"eintr_pipe.py: PASS: {interrupted} writes interrupted and "
          "finished, every byte intact")
    return 0


if __name__ == "__main__":
    sys.exit(main())
