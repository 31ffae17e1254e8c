"""Compute tasks on a process limited to one processor (taskset): the core count is 1, the
pool has a single worker, so a parallel loop runs in the calling heap as one part, and jobs
queue behind each other on that worker."""

import os
import shutil
import tempfile
import unittest

from harness import build_path, run

SCRIPT = """
import "task/task";

var @in_caller;
var @results;

function part(shared, from, to, index) {
    shared[0] += 1;
    shared[1] = from;
    shared[2] = to;
    shared[3] = index;
    shared[4] = in_caller;
}

function job(n) { return n * 10; }
function done(slot, result) { results[slot] = result; }

function main() {
    in_caller = 1;
    log(compute_task_get_core_count());
    var shared = array_create_shared(5, 4);
    compute_task_run_parallel(0, 1000, part#4, shared);
    log(shared);
    results = [0, 0, 0, 0];
    for (var i = 0; i < 4; i++) compute_task_run(job#1, i + 1, done#2, i);
    compute_task_finish_all();
    log(results);
}
"""


@unittest.skipUnless(shutil.which("taskset"), "taskset is not installed")
class OneProcessor(unittest.TestCase):
    def test_single_worker(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "one.orl")
            with open(path, "w") as f:
                f.write(SCRIPT)
            status, _, err = run(["taskset", "-c", "0", build_path("oriel"), path])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines(), ["1", "[1, 0, 1000, 0, 1]", "[10, 20, 30, 40]"])


if __name__ == "__main__":
    unittest.main()
