#!/usr/bin/python3
"""Runs the benchmark set: every bench/oriel/NAME.orl, under both engines of the oriel runner,
against bench/lua/NAME.lua under Lua 5.4 and under LuaJIT (bench/luajit/NAME.lua instead where
LuaJIT, a Lua 5.1, needs its own form).

The runner runs twice per round: once as it starts by default (machine code; ORIEL_ENGINE unset)
and once with ORIEL_ENGINE=interpreter. The programs of each benchmark run alternately several
times and the table shows, per benchmark, the median time of each, the ratios machine code /
Lua 5.4, interpreter / Lua 5.4, machine code / LuaJIT and machine code / interpreter, and below
it the geometric means of the ratios and the peak memory of each program. Times are CPU seconds
(user + system, read per child with wait4) unless --wall is given: this machine is shared, and
CPU time is what stays comparable under load.

With --baseline the same table also compares against another build of ours (before and after
a change), run with its default engine; --no-lua, --no-luajit and --no-interpreter leave those
out. A run that exits non-zero (a benchmark's own check failed) is reported with its output and
makes the harness exit 1.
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


def run_once(command, env, timeout):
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
                                   env=env, start_new_session=True)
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


# The ratios shown, numerator and denominator by program label, where both programs run:
# (column heading, description for the geometric means).
RATIOS = [
    ("mc", "lua", "mc/lua", "machine code / Lua 5.4"),
    ("int", "lua", "int/lua", "interpreter / Lua 5.4"),
    ("mc", "jit", "mc/jit", "machine code / LuaJIT"),
    ("mc", "int", "mc/int", "machine code / interpreter"),
    ("mc", "base", "mc/base", "machine code / baseline"),
]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="benchmarks to run (default: all)")
    parser.add_argument("--oriel", default=os.path.join(ROOT, "build-release", "oriel"),
                        help="the oriel runner to measure (default: build-release/oriel)")
    parser.add_argument("--no-interpreter", action="store_true",
                        help="run the runner with its default engine only")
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
    if args.no_lua and args.no_luajit and args.no_interpreter and not args.baseline:
        parser.error("nothing to compare against: --no-lua, --no-luajit and --no-interpreter "
                     "need --baseline")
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


def engine_environment(engine):
    """The environment of a run of our runner: ORIEL_ENGINE=interpreter selects the
    interpreter, and without it (the default) the runner uses machine code."""
    env = {k: v for k, v in os.environ.items() if k != "ORIEL_ENGINE"}
    if engine:
        env["ORIEL_ENGINE"] = engine
    return env


def programs_to_run(args):
    """(label, name shown, command for a benchmark name, environment) of every program run."""
    def oriel_script(name):
        return os.path.join("bench", "oriel", name + ".orl")
    default_env = engine_environment(None)
    programs = [("mc", "oriel, machine code: %s" % args.oriel,
                 lambda name: [args.oriel, oriel_script(name)], default_env)]
    if not args.no_interpreter:
        programs.append(("int", "oriel, interpreter:  %s with ORIEL_ENGINE=interpreter" % args.oriel,
                         lambda name: [args.oriel, oriel_script(name)],
                         engine_environment("interpreter")))
    if args.baseline:
        programs.append(("base", "baseline:           %s" % args.baseline,
                         lambda name: [args.baseline, oriel_script(name)], default_env))
    if not args.no_lua:
        programs.append(("lua", "Lua 5.4:            %s" % args.lua,
                         lambda name: [args.lua, os.path.join("bench", "lua", name + ".lua")],
                         None))
    if not args.no_luajit:
        programs.append(("jit", "LuaJIT:             %s" % args.luajit,
                         lambda name: [args.luajit, luajit_program(name)], None))
    return programs


def main():
    args = parse_args()
    programs = programs_to_run(args)
    labels = [label for label, _, _, _ in programs]
    ratios = [r for r in RATIOS if r[0] in labels and r[1] in labels]

    for label, shown, _, _ in programs:
        print("%-5s %s" % (label, shown))
    print("%s %s seconds of %d alternating runs; peak resident memory of the largest run"
          % (args.stat, "wall-clock" if args.wall else "CPU (user+sys)", args.runs))
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    print()
    header = " ".join(["%-10s" % "benchmark"] + ["%8s" % (label + " s") for label in labels]
                      + ["%8s" % column for _, _, column, _ in ratios])
    print(header)
    print("-" * len(header))

    ratio_values = {column: [] for _, _, column, _ in ratios}
    memory_rows = []
    failed = False
    for name in find_benchmarks(args.names):
        times = {label: [] for label in labels}
        memory = {label: 0 for label in labels}
        try:
            for run in range(args.runs):
                for label, _, command, env in programs:
                    cpu, wall, peak = run_once(command(name), env, args.timeout)
                    times[label].append(wall if args.wall else cpu)
                    memory[label] = max(memory[label], peak)
                    if args.verbose:
                        print("  %s %s run %d: %.3f s cpu, %.3f s wall, %d KiB"
                              % (name, label, run + 1, cpu, wall, peak), flush=True)
        except Failure as failure:
            print("%-10s FAILED: %s" % (name, failure), flush=True)
            failed = True
            continue
        pick = statistics.median if args.stat == "median" else min
        figure = {label: pick(times[label]) for label in labels}
        row = ["%-10s" % name] + ["%8.3f" % figure[label] for label in labels]
        for numerator, denominator, column, _ in ratios:
            ratio = (figure[numerator] / figure[denominator] if figure[denominator] > 0
                     else float("inf"))
            ratio_values[column].append(ratio)
            row.append("%8.2f" % ratio)
        print(" ".join(row), flush=True)
        memory_rows.append(["%-10s" % name] + ["%8.1f" % (memory[label] / 1024)
                                               for label in labels])

    print("-" * len(header))
    for _, _, column, description in ratios:
        if ratio_values[column]:
            count = len(ratio_values[column])
            print("geometric mean %-27s %6.2f  (%d benchmark%s)"
                  % (description + ":", geometric_mean(ratio_values[column]), count,
                     "" if count == 1 else "s"))
    if memory_rows:
        print()
        memory_header = " ".join(["%-10s" % "peak MB"] + ["%8s" % label for label in labels])
        print(memory_header)
        print("-" * len(memory_header))
        for row in memory_rows:
            print(" ".join(row))
    if failed:
        print("some benchmarks FAILED")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
