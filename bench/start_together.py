"""Starting worker processes of a benchmark at the same moment.

A worker prints "ready" once set up, then waits for one line on its standard input before it starts
its timed work.
"""

import subprocess
import sys
import time


def signal_ready():
    """In a worker: report being set up, then wait for the start."""
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()


def run_together(commands):
    """Starts every command, waits until all are ready, starts them at once and waits for all to
    end; returns the seconds from the start to the end of the last one."""
    procs = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for command in commands]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in procs:
        p.wait()
        assert p.returncode == 0
    return time.perf_counter() - start
