#!/usr/bin/env python3
"""The running instrument: process start to "INIT COMPLETE" on a new and on an existing state
directory (several starts of each, min/median/max): the process's CPU time to that line (every
thread's, ended ones too) and its wall time, split into the start-up's waits (for the I/O task to
load the clock as its second turns and read every slot's identity, at most 120 ticks, from "POST
COMPLETE" to the fitted-module listing; the runtime database load's 2-tick delay, from "Loading
runtime database" to the next line) and the rest, which the wall goals are set for; the CPU and wake-ups of an idle quillmere in real mode in
three rounds over a span of seconds, beside the same measure of `sleep` (the floor) and, for the
wake-ups, beside those of the instrument's own tasks (their periodic work), which the kernel layer
may add at most 20 a second to, and beside a program that only wakes 16 threads at the rates measured
of the instrument's 16 busiest threads (the wake-only floor: the two pinned to the same cores and
measured in alternating windows, each alone, so that a change of the host's load meets both); the
interrupt executor's wake-ups with
the instrument and a busy loop sharing one core; where the start-up's CPU went, by thread; its CPU
with 16 simulated
modules fitted (the I/O cycle driving every slot), and the same idle measure of an instrument
advertising DNS-SD on an interface of a network namespace of its own (`unshare -rn`) beside one on
the same kind of interface that does not, over the same span.

usage: bench_instrument.py QUILLMERE_BINARY [IDLE_SECONDS [WAKE_FLOOR_BINARY]]
Exit status 1 when a goal is missed (the table is printed either way)."""
import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

START_GOAL_NEW_MS = 150.0
START_GOAL_EXISTING_MS = 100.0
IDLE_CPU_GOAL_PCT = 1.5
# Wake-ups allowed above those of the instrument's tasks, whose periodic work the program's design
# sets (a task polling once a system tick wakes 60 times a second): what the kernel layer adds.
IDLE_WAKEUPS_ABOVE_PERIODIC = 20.0
# Threads of the kernel layer rather than tasks of the instrument (the process's main thread sleeps).
KERNEL_THREADS = ("executor",)
IDLE_ROUNDS = 3
# The idle instrument's CPU against the wake-only floor, and the executor's wake-ups on a busy core.
WAKE_FLOOR_THREADS = 16
IDLE_CPU_FLOOR_RATIO = 1.1
# The instrument and its floor take turns on the same cores, each alone in its window (the other
# stopped), so that both meet the host's load as it is at that time; each window begins a second
# after the resume, once the resumed process has taken up the time it was stopped.
FLOOR_WINDOW_PAIRS = 6
FLOOR_CORES = 2
RESUME_SETTLE_S = 1.0
BUSY_CORE_EXECUTOR_WAKEUPS = 20.0
MODULES_CPU_GOAL_PCT = 5.0
DNSSD_IDLE_GOAL_RATIO = 1.2
# The advertisement starts 10 s (600 ticks) after the interface has an address, then probes and
# announces; the measure begins once that is over.
DNSSD_SETTLE_S = 20.0
# The namespace's interface holds the network settings' default address, as DNS-SD needs.
DNSSD_NAMESPACE_SETUP = ("ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && "
                         "ip addr add 192.168.111.222/24 dev q0 && ip link set q0 up && exec \"$0\" \"$@\"")
# Sixteen modules of the kinds the simulated backplane models (identification bytes).
MODULE_IDENTS = (64, 69, 80, 8, 22, 34, 96, 70, 71, 72, 4, 5, 21, 64, 80, 96)
START_RUNS = 5
READY_LINE = "INIT COMPLETE"
READY_TIMEOUT_S = 30.0
# The start-up's waits, each from a line to the next line named (None: the line printed right
# after it). A start that does not print them (a cold start has no runtime load) has none.
START_WAITS = (
    ("the wait for the modules' identities (at most 120 ticks)", "POST COMPLETE", "IO MODULES FOUND TO BE FITTED"),
    ("the runtime load's fixed delay (2 ticks)", "Loading runtime database", None),
)


def line_seen(seen, line, after):
    """Whether `line` is in the output (with after=None), or a whole line follows the one that
    holds `after`."""
    if after is None:
        return line.encode() in seen
    at = seen.find(after.encode())
    end = seen.find(b"\n", at) if at >= 0 else -1
    return end >= 0 and seen.find(b"\n", end + 1) >= 0


def start(binary, state):
    """Starts the instrument on a terminal (so its output is line-buffered, as when run by hand);
    answers (process, milliseconds to the ready line, {wait: milliseconds})."""
    controller, terminal = pty.openpty()
    begin = time.monotonic()
    command = binary if isinstance(binary, list) else [binary]
    proc = subprocess.Popen(command + ["--state", state], stdin=subprocess.DEVNULL, stdout=terminal,
                            stderr=terminal)
    os.close(terminal)
    seen = b""
    marks = {}
    while time.monotonic() - begin < READY_TIMEOUT_S:
        ready, _, _ = select.select([controller], [], [], READY_TIMEOUT_S)
        if not ready:
            break
        try:
            chunk = os.read(controller, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        now = (time.monotonic() - begin) * 1000.0
        for _, first, last in START_WAITS:
            for key, line, after in ((first, first, None), ((first, last), last, None if last else first)):
                if key not in marks and line_seen(seen, line, after):
                    marks[key] = now
        if READY_LINE.encode() in seen:
            proc.ready_cpu_ms = 1000.0 * cpu_seconds(proc.pid)
            proc.ready_threads = thread_run_times(proc.pid)
            waits = {name: marks[(first, last)] - marks[first] for name, first, last in START_WAITS
                     if first in marks and (first, last) in marks}
            # Keep reading its output so it never blocks on a full terminal.
            proc.drain = threading.Thread(target=drain, args=(controller,), daemon=True)
            proc.drain.start()
            return proc, now, waits
    stop(proc)
    raise SystemExit(f"quillmere did not print {READY_LINE!r} within {READY_TIMEOUT_S:.0f} s")


def drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if getattr(proc, "drain", None):
        proc.drain.join(timeout=5)


def cpu_seconds(pid, tid=None):
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_run_times(pid):
    """{thread name: CPU milliseconds} of the live threads, to the nanosecond (threads of one name
    added up)."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
        times[name] = times.get(name, 0.0) + ns / 1e6
    return times


def thread_counters(pid):
    """{thread id: (name, CPU seconds, wake-ups, preemptions)} of every thread: a voluntary switch
    (the thread blocked) is one wake-up of the thread; an involuntary one is the host taking the
    core away, which a loaded host does often and which no change to the thread can spare. Kernel
    tasks carry their task name (its first 15 characters)."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            switches = {}
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches[line.split(":")[0]] = int(line.split()[1])
            threads[tid] = (name, cpu_seconds(pid, tid), switches["voluntary_ctxt_switches"],
                            switches["nonvoluntary_ctxt_switches"])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return threads


def per_thread(before, after, span):
    """Wake-ups /s and CPU % per thread name over a span (threads of one name added up; a thread
    started meanwhile counts from 0), most wake-ups first."""
    rows = {}
    for tid, (name, cpu, switches, _) in after.items():
        _, cpu0, switches0, _ = before.get(tid, (name, 0.0, 0, 0))
        wakeups, cpu_pct = rows.get(name, (0.0, 0.0))
        rows[name] = (wakeups + (switches - switches0) / span, cpu_pct + 100.0 * (cpu - cpu0) / span)
    return sorted(((name, w, c) for name, (w, c) in rows.items()), key=lambda r: (-r[1], -r[2], r[0]))


def preemptions(before, after, span):
    """Involuntary switches /s of every thread together over a span."""
    return sum(p - before.get(tid, (None, 0.0, 0, 0))[3] for tid, (_, _, _, p) in after.items()) / span


def idle(proc, seconds):
    return idle_together([proc], seconds)[0]


def idle_together(procs, seconds):
    """(CPU %, wake-ups /s, per-thread rows) of each process over the same span, so that they
    share its load."""
    time.sleep(1.0)  # let start-up work finish
    before = [(cpu_seconds(p.pid), thread_counters(p.pid)) for p in procs]
    t0 = time.monotonic()
    time.sleep(seconds)
    after = [(cpu_seconds(p.pid), thread_counters(p.pid)) for p in procs]
    span = time.monotonic() - t0
    results = []
    for (c0, threads0), (c1, threads1) in zip(before, after):
        rows = per_thread(threads0, threads1, span)
        results.append((100.0 * (c1 - c0) / span, sum(w for _, w, _ in rows), rows))
    return results


def idle_rounds(proc, seconds, rounds):
    """The idle measure in consecutive rounds over `seconds`: [(CPU %, wake-ups /s, the tasks' own
    wake-ups /s, preemptions /s)] per round, and the per-thread rows over the whole span."""
    time.sleep(1.0)  # let start-up work finish
    marks = [(time.monotonic(), cpu_seconds(proc.pid), thread_counters(proc.pid))]
    for _ in range(rounds):
        time.sleep(seconds / rounds)
        marks.append((time.monotonic(), cpu_seconds(proc.pid), thread_counters(proc.pid)))
    results = []
    for (t0, c0, threads0), (t1, c1, threads1) in zip(marks, marks[1:]):
        rows = per_thread(threads0, threads1, t1 - t0)
        tasks = sum(w for name, w, _ in rows if name not in KERNEL_THREADS)
        results.append((100.0 * (c1 - c0) / (t1 - t0), sum(w for _, w, _ in rows), tasks,
                        preemptions(threads0, threads1, t1 - t0)))
    return results, per_thread(marks[0][2], marks[-1][2], marks[-1][0] - marks[0][0])


def floor(seconds):
    """The same measure of a process that only sleeps."""
    proc = subprocess.Popen(["sleep", str(seconds + 5)])
    try:
        return idle(proc, seconds)[:2]
    finally:
        proc.kill()
        proc.wait()


def run_ns(pid):
    """CPU nanoseconds of the process's live threads (to the nanosecond, where /proc/PID/stat counts
    in clock ticks)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def floor_cores():
    """The first FLOOR_CORES cores this process may use, as taskset takes them."""
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:FLOOR_CORES])


def window(proc, seconds):
    """Resumes the stopped process, measures its CPU % over a window after the settle, stops it."""
    proc.send_signal(signal.SIGCONT)
    time.sleep(RESUME_SETTLE_S)
    before, t0 = run_ns(proc.pid), time.monotonic()
    time.sleep(seconds)
    used, span = run_ns(proc.pid) - before, time.monotonic() - t0
    proc.send_signal(signal.SIGSTOP)
    return 100.0 * used / 1e9 / span


def wake_floor(binary, floor_binary, seconds):
    """The idle instrument beside the wake-only floor (a program that only wakes as many threads at
    the rates of the instrument's busiest threads, measured on those cores first), both pinned to the
    same cores and measured in FLOOR_WINDOW_PAIRS pairs of alternating windows, each alone (the other
    stopped), over `seconds` in all for each: (instrument CPU %, floor CPU %, [ratio per pair],
    cores)."""
    cores = floor_cores()
    state = tempfile.mkdtemp(prefix="quillmere-bench-")
    proc = start(["taskset", "-c", cores, binary], state)[0]
    floor_proc = None
    try:
        threads = idle(proc, seconds / IDLE_ROUNDS)[2]
        rates = [f"{w:.3f}" for _, w, _ in threads[:WAKE_FLOOR_THREADS] if w > 0]
        proc.send_signal(signal.SIGSTOP)
        floor_proc = subprocess.Popen(["taskset", "-c", cores, floor_binary, str(4 * seconds + 60)] + rates)
        time.sleep(0.2)  # started, its threads created
        floor_proc.send_signal(signal.SIGSTOP)
        span = seconds / FLOOR_WINDOW_PAIRS
        pairs = []
        for k in range(FLOOR_WINDOW_PAIRS):
            # Every other pair the floor goes first, so a load that rises or falls steadily meets both alike.
            if k % 2 == 0:
                pairs.append((window(proc, span), window(floor_proc, span)))
            else:
                floor_first = window(floor_proc, span)
                pairs.append((window(proc, span), floor_first))
    finally:
        if floor_proc is not None:
            floor_proc.kill()
            floor_proc.wait()
        proc.send_signal(signal.SIGCONT)
        stop(proc)
        shutil.rmtree(state, ignore_errors=True)
    instrument = statistics.mean(i for i, _ in pairs)
    floor_pct = statistics.mean(f for _, f in pairs)
    return instrument, floor_pct, [i / max(f, 0.001) for i, f in pairs], cores


def busy_core_executor(binary, seconds):
    """Wake-ups /s of the interrupt executor of an idle instrument that shares one core with a busy
    loop (both pinned to the first core this process may use)."""
    core = str(min(os.sched_getaffinity(0)))
    state = tempfile.mkdtemp(prefix="quillmere-bench-")
    busy = subprocess.Popen(["taskset", "-c", core, "sh", "-c", "while :; do :; done"])
    try:
        proc = start(["taskset", "-c", core, binary], state)[0]
        try:
            rows = idle(proc, seconds)[2]
        finally:
            stop(proc)
    finally:
        busy.kill()
        busy.wait()
        shutil.rmtree(state, ignore_errors=True)
    return sum(w for name, w, _ in rows if name in KERNEL_THREADS)


def print_compared(header, rows):
    """Prints rows (name, measured, baseline, ratio, goal, "ok" or "MISSED") under the header in
    aligned columns; answers the exit status: 1 when a goal is missed."""
    table = [header] + rows
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for r in table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 1 if any(r[5] == "MISSED" for r in rows) else 0


def floor_row(pair):
    """The row of the idle instrument beside its wake-only floor (None: not measured)."""
    name = "idle CPU beside the wake-only floor"
    if pair is None:
        return (name, "not measured: no floor program or no taskset", f"<= {IDLE_CPU_FLOOR_RATIO}x", None)
    instrument, floor_pct, ratios, cores = pair
    ratio = instrument / max(floor_pct, 0.001)
    return (f"{name} (cores {cores}, {len(ratios)} alternating window pairs)",
            f"{instrument:.2f} % = {ratio:.2f}x of {WAKE_FLOOR_THREADS} threads only waking at its busiest "
            f"threads' rates ({floor_pct:.2f} %); per pair {spread(ratios, 'x', 2)}",
            f"<= {IDLE_CPU_FLOOR_RATIO}x", ratio <= IDLE_CPU_FLOOR_RATIO)


def namespace_idle(binary, seconds):
    """Idle CPU and wake-ups of two instruments, each on an interface of a network namespace of its
    own, measured over the same span: one not advertising DNS-SD, one advertising it. None where no
    namespace can be made."""
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        return None
    states, procs = [], []
    try:
        for dnssd in ("false", "true"):
            states.append(tempfile.mkdtemp(prefix="quillmere-bench-"))
            with open(os.path.join(states[-1], "board.toml"), "w") as f:
                f.write(f'[identity]\nmac = "02:12:34:56:78:9a"\n[ethernet]\nhost_interface = "q0"\ndnssd = {dnssd}\n')
            procs.append(start(["unshare", "-rn", "sh", "-c", DNSSD_NAMESPACE_SETUP, binary], states[-1])[0])
        time.sleep(DNSSD_SETTLE_S)
        return idle_together(procs, seconds)
    finally:
        for proc in procs:
            stop(proc)
        for state in states:
            shutil.rmtree(state, ignore_errors=True)


def fit_sixteen_modules(state):
    """Adds a module to every slot of the state directory's board.toml (made by a first start)."""
    with open(os.path.join(state, "board.toml"), "a") as f:
        for slot, ident in enumerate(MODULE_IDENTS):
            f.write(f"\n[slot_{slot}]\nident = {ident}\nversion = 200\n")


def spread(values, unit, digits=0):
    """min / median / max of a list of measures."""
    return " / ".join(f"{v:.{digits}f}" for v in (min(values), statistics.median(values), max(values))) + f" {unit}"


def start_rows(kind, runs, goal):
    """The rows of the starts on one kind of state directory: CPU time, wall time and its split."""
    cpus = [cpu for _, _, cpu, _ in runs]
    walls = [t for t, _, _, _ in runs]
    rows = [(f"CPU to INIT COMPLETE, {kind} state (min/median/max of {len(runs)})", spread(cpus, "ms"),
             f"<= {goal:.0f} ms", statistics.median(cpus) <= goal),
            (f"start to INIT COMPLETE, {kind} state", spread(walls, "ms"), "", None)]
    for name, _, _ in START_WAITS:
        if any(name in waits for _, waits, _, _ in runs):
            rows.append((f"  {name}", spread([waits.get(name, 0.0) for _, waits, _, _ in runs], "ms"), "", None))
    rests = [t - sum(waits.values()) for t, waits, _, _ in runs]
    rest = statistics.median(rests)
    rows.append(("  the rest", f"{spread(rests, 'ms')} = {rest / goal:.2f}x the goal", f"< {goal:.0f} ms", rest < goal))
    return rows


def median_run(runs):
    """The start whose CPU time is the median."""
    return sorted(runs, key=lambda r: r[2])[len(runs) // 2]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    floor_binary = sys.argv[3] if len(sys.argv) > 3 else None
    floor_cpu_pct, floor_wakeups = floor(seconds)
    state = tempfile.mkdtemp(prefix="quillmere-bench-")
    starts = {"new": [], "existing": []}

    def started(kind, directory):
        proc, wall, waits = start(binary, directory)
        starts[kind].append((wall, waits, proc.ready_cpu_ms, proc.ready_threads))
        return proc

    try:
        proc = started("new", state)
        try:
            rounds, threads = idle_rounds(proc, seconds, IDLE_ROUNDS)
        finally:
            stop(proc)
        for _ in range(START_RUNS - 1):
            other = tempfile.mkdtemp(prefix="quillmere-bench-")
            try:
                stop(started("new", other))
            finally:
                shutil.rmtree(other, ignore_errors=True)
        for _ in range(START_RUNS):
            stop(started("existing", state))
        fit_sixteen_modules(state)
        proc, _, _ = start(binary, state)
        try:
            modules_cpu_pct, _, _ = idle(proc, seconds)
        finally:
            stop(proc)
    finally:
        shutil.rmtree(state, ignore_errors=True)
    pair = namespace_idle(binary, seconds)
    floor_pair = wake_floor(binary, floor_binary, seconds) if floor_binary and shutil.which("taskset") else None
    busy_executor = busy_core_executor(binary, seconds) if shutil.which("taskset") else None
    rows = start_rows("new", starts["new"], START_GOAL_NEW_MS)
    rows += start_rows("existing", starts["existing"], START_GOAL_EXISTING_MS)
    cpus = [cpu for cpu, _, _, _ in rounds]
    wakeups = [w for _, w, _, _ in rounds]
    periodic = statistics.median(p for _, _, p, _ in rounds)
    preempted = statistics.median(p for _, _, _, p in rounds)
    rows += [
        (f"idle CPU, {IDLE_ROUNDS} rounds of {seconds / IDLE_ROUNDS:.0f} s",
         f"{spread(cpus, '%', 2)} of a core (sleep: {floor_cpu_pct:.1f} %)", f"<= {IDLE_CPU_GOAL_PCT} %",
         statistics.median(cpus) <= IDLE_CPU_GOAL_PCT),
        ("idle wake-ups (voluntary switches)",
         f"{spread(wakeups, '/s')} (sleep: {floor_wakeups:.1f} /s; preempted besides: {preempted:.0f} /s)",
         f"<= tasks' {periodic:.0f} + {IDLE_WAKEUPS_ABOVE_PERIODIC:.0f} /s",
         statistics.median(wakeups) <= periodic + IDLE_WAKEUPS_ABOVE_PERIODIC),
        floor_row(floor_pair),
        ("executor wake-ups, idle on a busy core",
         "not measured: no taskset" if busy_executor is None else f"{busy_executor:.1f} /s",
         f"<= {BUSY_CORE_EXECUTOR_WAKEUPS:.0f} /s",
         None if busy_executor is None else busy_executor <= BUSY_CORE_EXECUTOR_WAKEUPS),
        (f"CPU with 16 modules over {seconds:.0f} s", f"{modules_cpu_pct:.1f} % of a core",
         f"<= {MODULES_CPU_GOAL_PCT:.0f} %", modules_cpu_pct <= MODULES_CPU_GOAL_PCT),
    ]
    if pair is None:
        rows.append(("idle advertising DNS-SD", "not measured: no network namespace here", "", None))
    else:
        quiet, advertising = pair
        cpu_ratio, wakeup_ratio = advertising[0] / max(quiet[0], 0.01), advertising[1] / max(quiet[1], 0.01)
        rows.append(("idle advertising DNS-SD (CPU, wake-ups)",
                     f"{advertising[0]:.1f} %, {advertising[1]:.0f} /s = {cpu_ratio:.2f}x, {wakeup_ratio:.2f}x of "
                     f"the same without ({quiet[0]:.1f} %, {quiet[1]:.0f} /s)",
                     f"<= {DNSSD_IDLE_GOAL_RATIO}x", max(cpu_ratio, wakeup_ratio) <= DNSSD_IDLE_GOAL_RATIO))
    header = ("running instrument", "measured", "goal", "")
    table = [header] + [(a, b, c, "" if ok is None else ("ok" if ok else "MISSED")) for a, b, c, ok in rows]
    widths = [max(len(r[i]) for r in table) for i in range(4)]
    for r in table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    print()
    print_threads(threads, sum(c for _, _, c in threads), sum(w for _, w, _ in threads), seconds)
    for kind in ("new", "existing"):
        print()
        print_start_threads(kind, median_run(starts[kind]))
    return 1 if any(ok is False for *_, ok in rows) else 0


def print_start_threads(kind, run, shown=12):
    """Where the median start's CPU time went, by thread (live threads at INIT COMPLETE)."""
    _, _, cpu, threads = run
    ranked = sorted(threads.items(), key=lambda t: -t[1])
    table = [(f"start on a {kind} state, per thread", "CPU ms")]
    table += [(name, f"{ms:.1f}") for name, ms in ranked[:shown]]
    rest = ranked[shown:]
    if rest:
        table.append((f"{len(rest)} others", f"{sum(ms for _, ms in rest):.1f}"))
    table.append(("the process (ended threads too)", f"{cpu:.0f}"))
    widths = [max(len(r[i]) for r in table) for i in range(2)]
    for r in table:
        print(r[0].ljust(widths[0]) + "  " + r[1].rjust(widths[1]))


def print_threads(rows, cpu_pct, wakeups, seconds, shown=20):
    """The idle measure per thread (kernel tasks by name, "executor" the interrupt executor): the
    periodic tasks of the application beside the kernel's own wake-ups."""
    table = [("idle, per thread", "wake-ups /s", "CPU %")]
    table += [(name, f"{w:.1f}", f"{c:.2f}") for name, w, c in rows[:shown]]
    rest = rows[shown:]
    if rest:
        table.append((f"{len(rest)} others", f"{sum(w for _, w, _ in rest):.1f}",
                      f"{sum(c for _, _, c in rest):.2f}"))
    table.append((f"all threads over {seconds:.0f} s", f"{wakeups:.1f}", f"{cpu_pct:.2f}"))
    widths = [max(len(r[i]) for r in table) for i in range(3)]
    for r in table:
        print(r[0].ljust(widths[0]) + "  " + r[1].rjust(widths[1]) + "  " + r[2].rjust(widths[2]))


if __name__ == "__main__":
    sys.exit(main())
