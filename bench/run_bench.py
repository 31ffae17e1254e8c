#!/usr/bin/python3
"""Runs the benchmark set: every bench/oriel/NAME.orl against bench/lua/NAME.lua under Lua 5.4
and under LuaJIT (bench/luajit/NAME.lua instead where LuaJIT, a Lua 5.1, needs its own form).

The programs of each benchmark run alternately several times and the table shows, per
benchmark, the median time of each, the ratios Oriel/Lua and Oriel/LuaJIT, the peak memory
of each, and the geometric mean of the ratios. Times are CPU seconds (user + system, read per child with wait4) unless --wall is
given: this machine is shared, and CPU time is what stays comparable under load.

With --baseline the same table also compares against another build of ours (before and after
a change); --no-lua leaves Lua out. A run that exits non-zero (a benchmark's own check failed)
is reported with its output and makes the harness exit 1.
"""

import argparse
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORIEL_DIR = os.path.join(ROOT, "bench", "oriel")
LUA_DIR = os.path.join(ROOT, "bench", "lua")
LUAJIT_DIR = os.path.join(ROOT, "bench", "luajit")
GNU_TIME = "/usr/bin/time"   # Debian package "time"; `make bench` installs it


class Failure(Exception):
    pass


def run_once(command, timeout):
    """Runs one program; returns (cpu seconds, wall seconds, peak resident KiB).

    A child forked from this Python process starts with Python's own resident size as its
    peak, so the peak is read through GNU time, which forks the program from a small process.
    The CPU time from wait4 includes that wrapper (about a millisecond)."""
    with tempfile.TemporaryFile() as output, tempfile.NamedTemporaryFile("r") as peak_file:
        wrapped = command
        if os.access(GNU_TIME, os.X_OK):
            wrapped = [GNU_TIME, "-q", "-o", peak_file.name, "-f", "%M"] + command
        start = time.perf_counter()
        process = subprocess.Popen(wrapped, cwd=ROOT, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        # The whole group, so that the program under GNU time goes too.
        timer = threading.Timer(timeout, os.killpg, (process.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            output.seek(0)
            text = output.read().decode("utf-8", "replace")
            raise Failure("%s exited with %d%s\n%s" % (
                " ".join(command), process.returncode,
                " (killed after %d s)" % timeout if process.returncode in (-9, 137) else "", text))
        peak = usage.ru_maxrss
        if wrapped is not command:
            peak = int(peak_file.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, wall, peak


def find_benchmarks(names):
    found = sorted(f[:-4] for f in os.listdir(ORIEL_DIR) if f.endswith(".orl"))
    paired = [n for n in found if os.path.exists(os.path.join(LUA_DIR, n + ".lua"))]
    if not names:
        return paired
    unknown = [n for n in names if n not in paired]
    if unknown:
        sys.exit("unknown benchmark: %s (known: %s)" % (", ".join(unknown), ", ".join(paired)))
    return names


def luajit_program(name):
    """LuaJIT's own form of a benchmark where there is one (Lua 5.4's integer operators do not
    parse under LuaJIT), else the Lua 5.4 program."""
    own = os.path.join(LUAJIT_DIR, name + ".lua")
    return own if os.path.exists(own) else os.path.join(LUA_DIR, name + ".lua")


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="benchmarks to run (default: all)")
    parser.add_argument("--oriel", default=os.path.join(ROOT, "build-release", "oriel"),
                        help="the oriel runner to measure (default: build-release/oriel)")
    parser.add_argument("--lua", default="lua5.4", help="the Lua interpreter (default: lua5.4)")
    parser.add_argument("--baseline", help="another oriel runner to compare against")
    parser.add_argument("--no-lua", action="store_true", help="leave Lua 5.4 out")
    parser.add_argument("--luajit", default="luajit", help="LuaJIT (default: luajit)")
    parser.add_argument("--no-luajit", action="store_true", help="leave LuaJIT out")
    parser.add_argument("--runs", type=int, default=5, help="runs of each program (default: 5)")
    parser.add_argument("--wall", action="store_true", help="measure wall-clock time, not CPU")
    parser.add_argument("--stat", choices=["median", "min"], default="median",
                        help="figure kept of each program's runs (default: median; the minimum "
                             "is steadier when other work loads the machine)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds allowed per run")
    parser.add_argument("--verbose", action="store_true", help="print every run's figures")
    args = parser.parse_args()
    if args.no_lua and args.no_luajit and not args.baseline:
        parser.error("--no-lua with --no-luajit needs --baseline")
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    for path in [args.oriel] + ([args.baseline] if args.baseline else []):
        if not os.access(path, os.X_OK):
            parser.error("%s is not an executable (`make bench` builds build-release/oriel)" % path)
    if not args.no_lua and not shutil.which(args.lua):
        parser.error("%s not found (`make bench` installs Debian's lua5.4)" % args.lua)
    if not args.no_luajit and not shutil.which(args.luajit):
        parser.error("%s not found (`make bench` installs Debian's luajit)" % args.luajit)
    return args


def main():
    args = parse_args()
    programs = [("oriel", lambda name: [args.oriel, os.path.join("bench", "oriel", name + ".orl")])]
    if args.baseline:
        programs.append(("base", lambda name: [args.baseline,
                                               os.path.join("bench", "oriel", name + ".orl")]))
    if not args.no_lua:
        programs.append(("lua", lambda name: [args.lua, os.path.join("bench", "lua", name + ".lua")]))
    if not args.no_luajit:
        programs.append(("jit", lambda name: [args.luajit, luajit_program(name)]))
    labels = [label for label, _ in programs]

    columns = ["%-10s" % "benchmark"] + ["%9s" % (label + " s") for label in labels]
    if "lua" in labels:
        columns.append("%10s" % "oriel/lua")
    if "jit" in labels:
        columns.append("%10s" % "oriel/jit")
    if "base" in labels:
        columns.append("%11s" % "oriel/base")
    columns += ["%9s" % (label + " MB") for label in labels]
    header = "  ".join(columns)

    print("oriel: %s" % args.oriel)
    if args.baseline:
        print("base:  %s" % args.baseline)
    print("%s %s seconds of %d alternating runs; peak resident memory of the largest run"
          % (args.stat, "wall-clock" if args.wall else "CPU (user+sys)", args.runs))
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    print()
    print(header)
    print("-" * len(header))

    ratios = {"lua": [], "jit": [], "base": []}
    failed = False
    for name in find_benchmarks(args.names):
        times = {label: [] for label in labels}
        memory = {label: 0 for label in labels}
        try:
            for run in range(args.runs):
                for label, command in programs:
                    cpu, wall, peak = run_once(command(name), args.timeout)
                    seconds = wall if args.wall else cpu
                    times[label].append(seconds)
                    memory[label] = max(memory[label], peak)
                    if args.verbose:
                        print("  %s %s run %d: %.3f s cpu, %.3f s wall, %d KiB"
                              % (name, label, run + 1, cpu, wall, peak), flush=True)
        except Failure as failure:
            print("%-10s  FAILED: %s" % (name, failure), flush=True)
            failed = True
            continue
        pick = statistics.median if args.stat == "median" else min
        figure = {label: pick(times[label]) for label in labels}
        row = ["%-10s" % name] + ["%9.3f" % figure[label] for label in labels]
        for other, width in (("lua", 10), ("jit", 10), ("base", 11)):
            if other in labels:
                ratio = figure["oriel"] / figure[other] if figure[other] > 0 else float("inf")
                ratios[other].append(ratio)
                row.append("%*.2f" % (width, ratio))
        row += ["%9.1f" % (memory[label] / 1024) for label in labels]
        print("  ".join(row), flush=True)

    print("-" * len(header))
    if ratios["lua"]:
        print("geometric mean oriel/lua:  %.2f (%d benchmarks)"
              % (geometric_mean(ratios["lua"]), len(ratios["lua"])))
    if ratios["jit"]:
        print("geometric mean oriel/luajit: %.2f (%d benchmarks)"
              % (geometric_mean(ratios["jit"]), len(ratios["jit"])))
    if ratios["base"]:
        print("geometric mean oriel/base: %.2f (%d benchmarks)"
              % (geometric_mean(ratios["base"]), len(ratios["base"])))
    if failed:
        print("some benchmarks FAILED")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
