#!/usr/bin/python3
"""Flushes out flaky tests: runs the GoogleTest programs of one build many times, several copies
at once, and prints each test that failed at least once with its count.

  repeat.py BUILD_DIR [--times N] [--copies C] [--shards S] [--jobs J] [--label threaded|all]

Each copy of a program runs its tests N times over (shuffled, its own seed), so with C copies
every test runs N x C times, beside other copies of itself and of other programs. Each copy is
cut into S shards (GoogleTest's sharding, 4 by default) that run as processes of their own, so a
program of many slow tests does not hold the end of the run. A copy that
dies (a sanitizer's report, a crash, the watchdog's end of a hung test) counts as a failure of
the test it was running. Exits 1 when any test failed, and keeps the output of each failed copy
under BUILD_DIR/repeat/.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

FAILED = re.compile(r"^\[  FAILED  \] (\S+) \(\d+ ms\)$", re.M)
STARTED = re.compile(r"^\[ RUN      \] (\S+)$", re.M)
FINISHED = re.compile(r"^\[ +(?:OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$", re.M)


def programs(build, label):
    """The test programs of the build: {path: (working directory, environment)}."""
    args = ["ctest", "--test-dir", build, "-N", "--show-only=json-v1"]
    if label != "all":
        args += ["-L", "^%s$" % label]
    listing = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    found = {}
    for test in listing["tests"]:
        command = test.get("command") or []
        if len(command) < 2 or not command[1].startswith("--gtest_filter="):
            continue  # not a GoogleTest case (scripts, the soak): not repeated here
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for pair in props.get("ENVIRONMENT", []):
            key, _, value = pair.partition("=")
            env[key] = value
        found[command[0]] = (props.get("WORKING_DIRECTORY", build), env)
    return found


def run_copy(program, workdir, env, times, seed, shard, shards, bound_s):
    env = dict(env, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(shard))
    args = [program, "--gtest_repeat=%d" % times, "--gtest_shuffle", "--gtest_random_seed=%d" % seed]
    wrapper = env.get("K7_REPEAT_WRAPPER", "").split()
    started = time.monotonic()
    try:
        done = subprocess.run(wrapper + args, cwd=workdir, env=env, capture_output=True, text=True,
                              errors="replace", timeout=bound_s)
        output, status = done.stdout + done.stderr, done.returncode
    except subprocess.TimeoutExpired as e:
        output = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        output += "\nrepeat: the copy ran past %d s and was ended\n" % bound_s
        status = -9
    failures = collections.Counter(FAILED.findall(output))
    if status != 0 and not failures:
        # It died inside a test: the last one started and never finished.
        running = [name for name in STARTED.findall(output)]
        for name in FINISHED.findall(output):
            if name in running:
                running.remove(name)
        failures[running[-1] if running else os.path.basename(program) + " (whole program)"] += 1
    return program, "%d.%d" % (seed, shard), status, failures, output, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--times", type=int, default=20)
    parser.add_argument("--copies", type=int, default=4)
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--label", default="threaded")
    parser.add_argument("--bound", type=int, default=1800, help="seconds a copy may run in all")
    options = parser.parse_args()

    found = programs(options.build, options.label)
    if not found:
        print("repeat: no test programs in %s" % options.build)
        return 2
    logs = os.path.join(options.build, "repeat")
    os.makedirs(logs, exist_ok=True)
    print("repeat: %d programs x %d copies (%d shards each) x %d times, %d at once (%s)" %
          (len(found), options.copies, options.shards, options.times, options.jobs, options.build), flush=True)
    counts, runs = collections.Counter(), 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        futures = [pool.submit(run_copy, program, workdir, env, options.times, seed + 1, shard, options.shards,
                               options.bound)
                   for seed in range(options.copies) for shard in range(options.shards)
                   for program, (workdir, env) in sorted(found.items())]
        for future in concurrent.futures.as_completed(futures):
            program, seed, status, failures, output, seconds = future.result()
            runs += 1
            name = os.path.basename(program)
            if failures:
                counts.update(failures)
                log = os.path.join(logs, "%s.copy%s.log" % (name, seed))
                with open(log, "w") as out:
                    out.write(output)
                print("repeat: %s copy %s (%.0f s): status %d, %d failures, output in %s" %
                      (name, seed, seconds, status, sum(failures.values()), log), flush=True)
    total = options.times * options.copies
    if not counts:
        print("repeat: no failures (%d processes, each test run %d times)" % (runs, total))
        return 0
    print("repeat: tests that failed at least once (failures of %d runs each):" % total)
    for test, count in counts.most_common():
        print("  %4d  %s" % (count, test))
    return 1


if __name__ == "__main__":
    sys.exit(main())
