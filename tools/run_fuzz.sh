#!/bin/sh
# Runs every fuzz target in $1 for $2 seconds each, starting from tests/fuzz/corpus/NAME when
# present, and fails at the first target that finds a crash, a leak or an input slower than
# 25 s (its input is kept in fuzz-out/). Every 10 s it prints the target's latest status line.
dir=$1
seconds=$2
mkdir -p fuzz-out
for target in "$dir"/fuzz_*; do
    name=$(basename "$target")
    corpus=fuzz-out/$name
    log=fuzz-out/$name.log
    mkdir -p "$corpus"
    seeds=tests/fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=
    # The compiler's inputs must be long enough to nest past its nesting budget.
    case $name in
        fuzz_compiler) extra=-max_len=65536 ;;
        *) extra= ;;
    esac
    echo "fuzz: $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 $extra \
        -artifact_prefix="fuzz-out/$name-" "$corpus" $seeds >"$log" 2>&1 &
    pid=$!
    elapsed=0
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        elapsed=$((elapsed + 1))
        if [ $((elapsed % 10)) -eq 0 ]; then
            echo "fuzz: $name ${elapsed}s: $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
        fi
    done
    if ! wait "$pid"; then
        tail -n 40 "$log"
        echo "fuzz: $name FAILED (see fuzz-out/)"
        exit 1
    fi
    grep -E '^(stat::number_of_executed_units|Done)' "$log" || true
done
echo "fuzz: all targets clean"
