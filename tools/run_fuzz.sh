#!/bin/sh
# Runs every fuzz target in $1 for $2 seconds each, starting from tests/fuzz/corpus/NAME when
# present, and fails at the first target that finds a crash (its input is kept in fuzz-out/).
dir=$1
seconds=$2
mkdir -p fuzz-out
for target in "$dir"/fuzz_*; do
    name=$(basename "$target")
    corpus=fuzz-out/$name
    mkdir -p "$corpus"
    seeds=tests/fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=
    echo "fuzz: $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="fuzz-out/$name-" "$corpus" $seeds >"fuzz-out/$name.log" 2>&1; then
        tail -n 40 "fuzz-out/$name.log"
        echo "fuzz: $name FAILED (see fuzz-out/)"
        exit 1
    fi
    grep -E '^(stat::number_of_executed_units|Done)' "fuzz-out/$name.log" || true
done
echo "fuzz: all targets clean"
