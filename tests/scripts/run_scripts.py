"""Runs the Oriel test scripts under tests/scripts (or under one of its folders, given as a
third argument) with build/oriel and checks the expectations written in the script itself:

    // expect: TEXT         the next line the script prints (log and dump write to stderr)
    // expect error: TEXT   TEXT appears in what is printed after the expected lines
    // expect exit: N       the exit status (default 0, or 1 when an error is expected)

Lines printed beyond the expected ones are a failure unless an error is expected. Files in
folders named "lib" are modules that tests import, not tests. Each failure is reported with
the script's file and the line of the expectation that did not hold.
"""

import os
import re
import subprocess
import sys

EXPECT = re.compile(r"//\s*expect( error| exit)?:\s?(.*)$")


def expectations(path):
    lines, errors, exit_status = [], [], None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for number, text in enumerate(f, 1):
            m = EXPECT.search(text.rstrip("\n"))
            if not m:
                continue
            kind, value = m.group(1), m.group(2)
            if kind is None:
                lines.append((number, value))
            elif kind == " error":
                errors.append((number, value))
            else:
                exit_status = (number, int(value))
    return lines, errors, exit_status


def check(oriel, path, root):
    lines, errors, exit_status = expectations(path)
    done = subprocess.run([oriel, path], capture_output=True, timeout=300, cwd=root)
    out = done.stderr.decode("utf-8", "replace").split("\n")
    if out and out[-1] == "":
        out.pop()
    failures = []
    for index, (number, want) in enumerate(lines):
        got = out[index] if index < len(out) else "(nothing)"
        if got != want:
            failures.append(f"{path}:{number}: expected {want!r}, got {got!r}")
            break
    rest = "\n".join(out[len(lines):])
    for number, want in errors:
        if want not in rest:
            failures.append(f"{path}:{number}: expected error {want!r} in {rest!r}")
    if not errors and len(out) > len(lines) and not failures:
        failures.append(f"{path}:1: unexpected output {out[len(lines)]!r}")
    want_status = exit_status[1] if exit_status else (1 if errors else 0)
    if done.returncode != want_status:
        line = exit_status[0] if exit_status else 1
        failures.append(f"{path}:{line}: exit status {done.returncode}, expected {want_status}"
                        + (f"; stderr: {rest!r}" if rest and not failures else ""))
    return failures


def main():
    oriel, root = sys.argv[1], sys.argv[2]
    # Scripts always run from the root, so their relative paths do not depend on the folder.
    start = os.path.join(root, sys.argv[3]) if len(sys.argv) > 3 else root
    scripts = []
    for folder, dirs, files in os.walk(start):
        dirs[:] = sorted(d for d in dirs if d != "lib")
        scripts += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".orl")]
    passed = failed = 0
    for path in scripts:
        failures = check(oriel, path, root)
        if failures:
            failed += 1
            print("\n".join(failures))
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
