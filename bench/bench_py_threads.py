"""Thread scaling on the free-threaded interpreter: the same work on 8 threads against 1.

Two workloads: request heads parsed by each thread on its own H1Codec (each thread with its own
copy of the bytes), and one HeaderMap read with `get` by every thread at once. A round runs N
operations on one thread, then N operations on each of 8 threads started together; the figure is
the throughput of the 8 threads over that of the one, and the median of the rounds is printed
with the spread, because other work on the machine moves these figures more than a single-thread
ratio. Perfect scaling is 8x, and only when 8 cores are free: a control, a Python loop that
shares nothing, runs in the same rounds and shows what the machine allowed meanwhile.
"""

import os
import statistics
import sys
import threading
import time

from bench_h1_parse import BROWSER

from corvale._corvale import H1Codec, HeaderMap

THREADS = 8


def parse_heads(n):
    data = bytes(bytearray(BROWSER))  # this thread's own copy

    def work():
        parse = H1Codec().receive_request_head
        for _ in range(n):
            parse(data)

    return work


def parse_heads_read(n):
    data = bytes(bytearray(BROWSER))

    def work():
        parse = H1Codec().receive_request_head
        for _ in range(n):
            parse(data).headers.items()

    return work


def control(n):
    def work():
        x = 0
        for i in range(n * 20):
            x += i & 7

    return work


SHARED_MAP = H1Codec().receive_request_head(BROWSER).headers


def map_get(n):
    def work():
        get = SHARED_MAP.get
        for _ in range(n):
            get("accept")

    return work


def timed(make, n, threads):
    """Seconds for `threads` threads to run `n` operations each, started at one barrier."""
    works = [make(n) for _ in range(threads)]
    barrier = threading.Barrier(threads + 1)
    done = []

    def run(w):
        barrier.wait()
        w()
        done.append(time.perf_counter())

    ts = [threading.Thread(target=run, args=(w,)) for w in works]
    for t in ts:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in ts:
        t.join()
    return max(done) - start


def scaling(make, n, rounds=9):
    """Median, lowest and highest 8-thread/1-thread ratio of `make`, and the median of the
    control's ratio measured in the same rounds, alternately with it."""
    ratios, control_ratios = [], []
    for _ in range(rounds):
        for fn, k, out in ((make, n, ratios), (control, 20000, control_ratios)):
            one = timed(fn, k, 1)
            many = timed(fn, k, THREADS)
            out.append(THREADS * one / many)
            if fn is make:
                single = k / one
    return (statistics.median(ratios), min(ratios), max(ratios), single,
            statistics.median(control_ratios))


def main():
    load = os.getloadavg()[0]
    print(f"python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}, "
          f"{os.cpu_count()} CPUs, load average {load:.1f}")
    for name, make, n in [
        ("head parse, one codec per thread", parse_heads, 40000),
        ("head parse + headers read, one codec per thread", parse_heads_read, 20000),
        ("one HeaderMap, get() from every thread", map_get, 400000),
    ]:
        med, lo, hi, single, ctl = scaling(make, n)
        print(f"{name}:")
        print(f"  1 thread {single:12,.0f} ops/s;  {THREADS} threads: {med:5.2f}x "
              f"(median, rounds {lo:.2f}-{hi:.2f}x); control loop in the same rounds {ctl:5.2f}x")


if __name__ == "__main__":
    main()
