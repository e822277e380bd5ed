#!/usr/bin/env python3
"""Runs a command and shows how its threads (those of its child processes
too, as in a pipeline run by a shell) spent the run, from the kernel's
scheduler statistics (/proc/PID/task/TID/schedstat, sampled every INTERVAL
seconds): per thread the time on a core ("run"), the time runnable but
waiting for a core ("queue": the machine's load, not the program's doing)
and the time asleep ("sleep": waiting for work, a lock or I/O: what the
program serialises). Then a timeline: per slice of the run, how many threads
wanted a core on average (on one or waiting for one): on a loaded machine
the queue time stretches the run, but a thread asleep stays asleep, so this
shows how many cores the program could use, load or not. Standard output and error of the command
go to the files named by --stdout/--stderr (default: discarded); --summary
FILE writes one line "wall cpu peak_mb busy" there (seconds, the command's
user + system seconds, its peak resident megabytes, threads wanting a core on
average).

    python3 bench/thread_timeline.py [--interval S] [--slices N] [--summary FILE] -- CMD...
"""
import argparse
import os
import subprocess
import sys
import time


def tree(root):
    """root and every live process descending from it."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                # The name may hold blanks: the fields after it start behind ')'.
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, ()))
    return found


def sample(root):
    """{tid: (name, run_ns, queue_ns)} of the live threads of root's tree."""
    out = {}
    for pid in tree(root):
        base = '/proc/%d/task' % pid
        try:
            tids = os.listdir(base)
        except OSError:
            continue
        for tid in tids:
            try:
                with open('%s/%s/schedstat' % (base, tid)) as f:
                    run, queue, _ = f.read().split()
                with open('%s/%s/comm' % (base, tid)) as f:
                    name = f.read().strip()
            except (OSError, ValueError):
                continue
            out[int(tid)] = (name, int(run), int(queue))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--interval', type=float, default=0.05)
    ap.add_argument('--slices', type=int, default=10)
    ap.add_argument('--stdout', default=os.devnull)
    ap.add_argument('--stderr', default=os.devnull)
    ap.add_argument('--summary')
    ap.add_argument('cmd', nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd and args.cmd[0] == '--' else args.cmd
    if not cmd:
        ap.error('no command')

    with open(args.stdout, 'w') as so, open(args.stderr, 'w') as se:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=so, stderr=se)
        first = {}  # tid -> (seen at, name, run, queue) at its first sample
        last = {}   # tid -> (seen at, name, run, queue) at its latest sample
        samples = []  # (t, {tid: run_ns + queue_ns})
        while True:
            # Reaped here, not by Popen, to keep the command's resource usage.
            done, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if done == proc.pid:
                break
            now = time.monotonic() - start
            snap = sample(proc.pid)
            for tid, (name, run, queue) in snap.items():
                first.setdefault(tid, (now, name, run, queue))
                last[tid] = (now, name, run, queue)
            samples.append((now, {tid: v[1] + v[2] for tid, v in snap.items()}))
            time.sleep(args.interval)
        wall = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        print('thread_timeline: the command failed with status %d' % proc.returncode, file=sys.stderr)
        return 1

    print('wall %.2f s; per thread (seconds; threads seen for less than 5 %% of the run left out):' % wall)
    print('%-8s %-16s %8s %8s %8s %8s' % ('tid', 'name', 'alive', 'run', 'queue', 'sleep'))
    tot_run = tot_queue = tot_sleep = 0.0
    for tid in sorted(last):
        t0, _, run0, queue0 = first[tid]
        t1, name, run1, queue1 = last[tid]
        alive = t1 - t0
        if alive < 0.05 * wall:
            continue
        # Time before the first sample counts from the thread's first sight.
        run = run1 / 1e9
        queue = queue1 / 1e9
        sleep = max(alive - (run1 - run0) / 1e9 - (queue1 - queue0) / 1e9, 0.0)
        tot_run += run
        tot_queue += queue
        tot_sleep += sleep
        print('%-8d %-16s %8.2f %8.2f %8.2f %8.2f' % (tid, name, alive, run, queue, sleep))
    print('%-8s %-16s %8s %8.2f %8.2f %8.2f' % ('all', '', '', tot_run, tot_queue, tot_sleep))
    busy = (tot_run + tot_queue) / wall if wall > 0 else 0
    print('threads wanting a core on average: %.2f' % busy)
    if args.summary:
        with open(args.summary, 'w') as out:
            out.write('%.2f %.2f %.0f %.2f\n' % (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, busy))

    # Timeline: threads wanting a core per slice (growth of run + queue time
    # over the slice's length).
    print('threads wanting a core, per 1/%d of the run:' % args.slices)
    edges = [wall * k / args.slices for k in range(args.slices + 1)]
    line = []
    for k in range(args.slices):
        lo, hi = edges[k], edges[k + 1]
        inside = [s for s in samples if lo <= s[0] <= hi]
        if len(inside) < 2:
            line.append('  -  ')
            continue
        a, b = inside[0], inside[-1]
        # A thread started within the slice grew from nothing.
        grown = sum(b[1][t] - a[1].get(t, 0) for t in b[1])
        span = b[0] - a[0]
        line.append('%5.2f' % (grown / 1e9 / span if span > 0 else 0))
    print(' '.join(line))
    return 0


if __name__ == '__main__':
    sys.exit(main())
