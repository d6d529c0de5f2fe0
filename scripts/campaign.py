#!/usr/bin/env python3
"""Seed campaigns over the scenario tests.

Runs every scenario test (or those a gtest filter names) at each seed of a
range, with preemption and time skips, one test program per seed and as many
at once as there are processors; shows a progress line, prints the command
that replays each failure, and reports runs per second. A run is one
scenario at one seed.

    scripts/campaign.py run --first 1 --seeds 2000
    scripts/campaign.py run --runs 100000 --jobs 2
    scripts/campaign.py run --runs 1000000 --shard 3/8 --results shard3.json
    scripts/campaign.py merge shard*.json

`--shard K/N` (K from 1 to N) runs the K-th of N disjoint, contiguous parts
of the seed range, and writes what it found to the results file; `merge`
checks that the files cover the range exactly once and adds them up. The
exit status is 0 when every run passed, 1 when one failed (or, for merge,
when a part is missing or counted twice), 2 for a usage error.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BINARY = os.path.join(REPOSITORY, os.environ.get("BUILD_DIR", "build"), "tests", "scenario", "scenario_tests")

# What a test's outcome line looks like: "[       OK ] Suite.Name (12 ms)".
OUTCOME = re.compile(r"^\[ {7}OK \] (\S+) \(\d+ ms\)$|^\[  FAILED  \] (\S+?),? (?:where .*)?\(\d+ ms\)$")
STARTED = re.compile(r"^\[ RUN      \] (\S+)$")
# How much of a failed test's output a result keeps.
OUTPUT_KEPT = 60


class UsageError(Exception):
    pass


def parse_shard(text):
    match = re.fullmatch(r"(\d+)/(\d+)", text)
    if not match or not 1 <= int(match.group(1)) <= int(match.group(2)):
        raise UsageError(f"--shard {text}: expected K/N with 1 <= K <= N")
    return int(match.group(1)), int(match.group(2))


def shard_range(first, count, shard, shards):
    """The K-th of N contiguous parts of [first, first + count): the parts
    differ in size by at most one seed, and together are the whole range."""
    begin = first + count * (shard - 1) // shards
    end = first + count * shard // shards
    return begin, end


def list_tests(binary, test_filter):
    """The test names the program runs under the filter, in its order."""
    listing = subprocess.run([binary, "--gtest_list_tests", "--gtest_filter=" + test_filter],
                             capture_output=True, text=True, check=False)
    if listing.returncode != 0:
        raise UsageError(f"{binary} --gtest_list_tests: exit {listing.returncode}\n{listing.stderr}")
    names = []
    suite = None
    for line in listing.stdout.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        else:
            names.append(suite + line.split()[0])
    # The listing names disabled tests too, but the program never runs them
    # by filter: asked for one alone it would report that nothing matched.
    return [name for name in names if not any(part.startswith("DISABLED_") for part in name.split("."))]


def environment_for(seed, settings):
    """The environment of one seed's test program: the seed it runs, one
    seed per campaign loop, and the scheduler's rates."""
    return {
        "VCOMSIM_SEED": str(seed),
        "VCOMSIM_SEEDS": "1",
        "VCOMSIM_PREEMPTION": repr(settings.preemption),
        "VCOMSIM_TIME_SKIP": repr(settings.time_skip),
    }


def replay_command(seed, test, settings):
    variables = " ".join(f"{name}={value}" for name, value in environment_for(seed, settings).items())
    return f"{variables} {shlex.quote(settings.binary)} --gtest_filter={shlex.quote(test)}"


class SeedOutcome:
    def __init__(self, seed):
        self.seed = seed
        self.passed = 0
        self.failures = []


def run_tests(seed, tests, settings):
    """Runs `tests` at `seed` in one test program. Returns the tests that
    ended (passed or failed), the failures with their output, and whether the
    program ended early (a crash, an abort, the time limit)."""
    environment = dict(os.environ, **environment_for(seed, settings))
    command = [settings.binary, "--gtest_color=no", "--gtest_filter=" + ":".join(tests)]
    process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace", start_new_session=True)
    try:
        output, _ = process.communicate(timeout=settings.timeout)
        ending = None if process.returncode == 0 else f"exit status {process.returncode}"
        if process.returncode < 0:
            ending = f"killed by signal {signal.Signals(-process.returncode).name}"
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        ending = f"still running after {settings.timeout} s of wall time"
    ended, failures = {}, []
    current, lines = None, []
    for line in output.splitlines():
        started = STARTED.match(line)
        if started:
            current, lines = started.group(1), []
            continue
        outcome = OUTCOME.match(line)
        if outcome and current is not None:
            passed = outcome.group(1) is not None
            ended[current] = passed
            if not passed:
                failures.append((current, lines[-OUTPUT_KEPT:]))
            current = None
            continue
        if current is not None:
            lines.append(line)
    if current is not None:
        # The program ended inside this test: it is the one that failed.
        ended[current] = False
        failures.append((current, (lines + [f"(the test program ended: {ending})"])[-OUTPUT_KEPT:]))
    return ended, failures, ending


def run_seed(seed, tests, settings):
    """Every test at one seed; a test program that ends early is started
    again for the tests it did not reach."""
    outcome = SeedOutcome(seed)
    remaining = list(tests)
    while remaining:
        ended, failures, ending = run_tests(seed, remaining, settings)
        outcome.passed += sum(1 for passed in ended.values() if passed)
        for test, lines in failures:
            outcome.failures.append({"seed": seed, "test": test, "replay": replay_command(seed, test, settings),
                                     "output": lines})
        if not ended:
            if ending is None:
                raise UsageError(f"the filter {':'.join(remaining)} matched no test at seed {seed}")
            # Ended before any test began: nothing to blame a test for.
            outcome.failures.append({"seed": seed, "test": "(start)", "replay": replay_command(seed, "*", settings),
                                     "output": [f"the test program ended before its first test: {ending}"]})
            break
        remaining = [test for test in remaining if test not in ended]
    return outcome


class Progress:
    """The progress line: on a terminal redrawn in place, otherwise one line
    every `every` seconds, so a log stays readable."""

    def __init__(self, total_runs, every):
        self.total = total_runs
        self.every = every
        self.started = time.monotonic()
        self.shown = 0.0
        self.terminal = sys.stderr.isatty()
        self.lock = threading.Lock()

    def show(self, runs, failures, final=False):
        with self.lock:
            now = time.monotonic()
            interval = 0.5 if self.terminal else self.every
            if not final and now - self.shown < interval:
                return
            self.shown = now
            elapsed = max(now - self.started, 1e-9)
            rate = runs / elapsed
            left = (self.total - runs) / rate if rate > 0 else 0
            line = (f"campaign: {runs}/{self.total} runs, {failures} failed, {rate:.1f} runs/s, "
                    f"{format_duration(elapsed)} elapsed, {format_duration(left)} left")
            if self.terminal:
                sys.stderr.write("\r\033[K" + line + ("\n" if final else ""))
            else:
                sys.stderr.write(line + "\n")
            sys.stderr.flush()


def format_duration(seconds):
    seconds = int(seconds)
    return f"{seconds // 3600}h{seconds // 60 % 60:02d}m{seconds % 60:02d}s"


def write_json(path, document):
    """Written whole or not at all, so that a merge never reads half a file."""
    folder = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile("w", dir=folder, delete=False, suffix=".tmp") as temporary:
        json.dump(document, temporary, indent=1)
        temporary.write("\n")
    os.replace(temporary.name, path)


def print_failures(failures, stream):
    for failure in failures:
        stream.write(f"FAILED {failure['test']} at seed {failure['seed']}\n")
        for line in failure["output"][-12:]:
            stream.write(f"    {line}\n")
        stream.write(f"  replay: {failure['replay']}\n")


def command_run(arguments):
    if not os.access(arguments.binary, os.X_OK):
        raise UsageError(f"{arguments.binary}: no test program there (build it: bash scripts/build.sh scenario_tests)")
    # Replay commands name the program from here when it lies below, else
    # by its whole path; "./" keeps one in this folder from being looked
    # for on the PATH.
    relative = os.path.relpath(os.path.abspath(arguments.binary))
    if os.sep not in relative:
        relative = os.path.join(".", relative)
    arguments.binary = os.path.abspath(arguments.binary) if relative.startswith("..") else relative
    tests = list_tests(arguments.binary, arguments.filter)
    if not tests:
        raise UsageError(f"the filter {arguments.filter} matches no test of {arguments.binary}")
    count = arguments.seeds if arguments.runs is None else -(-arguments.runs // len(tests))
    shard, shards = parse_shard(arguments.shard)
    begin, end = shard_range(arguments.first, count, shard, shards)

    progress = Progress((end - begin) * len(tests), arguments.progress_every)
    runs, failures = 0, []
    started = time.monotonic()
    interrupted = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        pending = {pool.submit(run_seed, seed, tests, arguments) for seed in range(begin, end)}
        try:
            for done in concurrent.futures.as_completed(pending):
                outcome = done.result()
                runs += outcome.passed + len([f for f in outcome.failures if f["test"] != "(start)"])
                if outcome.failures:
                    if progress.terminal:
                        sys.stderr.write("\r\033[K")
                    print_failures(outcome.failures, sys.stderr)
                    failures.extend(outcome.failures)
                progress.show(runs, len(failures))
        except KeyboardInterrupt:
            interrupted = True
            for future in pending:
                future.cancel()
    wall = time.monotonic() - started
    progress.show(runs, len(failures), final=True)

    failures.sort(key=lambda failure: (failure["seed"], failure["test"]))
    result = {
        "campaign": {"first": arguments.first, "count": count, "filter": arguments.filter,
                     "preemption": arguments.preemption, "time_skip": arguments.time_skip},
        "shard": {"index": shard, "of": shards, "first": begin, "end": end},
        "complete": not interrupted,
        "scenarios": tests,
        "runs": runs,
        "seeds": end - begin,
        "failures": failures,
        "wall_seconds": round(wall, 3),
        "jobs": arguments.jobs,
    }
    if arguments.results:
        write_json(arguments.results, result)
    rate = runs / wall if wall > 0 else 0.0
    print(f"{runs} runs ({end - begin} seeds from {begin} x {len(tests)} scenarios), {len(failures)} failed, "
          f"{format_duration(wall)} wall, {rate:.1f} runs/s on {arguments.jobs} jobs")
    return 1 if failures or interrupted else 0


def command_merge(arguments):
    results = []
    for path in arguments.files:
        with open(path, encoding="utf-8") as file:
            results.append((path, json.load(file)))
    if not results:
        raise UsageError("merge: no results files")
    campaign = results[0][1]["campaign"]
    problems = []
    for path, result in results:
        if result["campaign"] != campaign:
            problems.append(f"{path}: another campaign ({result['campaign']}, not {campaign})")
        if not result.get("complete", False):
            problems.append(f"{path}: the shard was interrupted before its end")
    problems += coverage_problems(campaign, [(path, result["shard"]) for path, result in results])

    runs = sum(result["runs"] for _, result in results)
    seeds = sum(result["seeds"] for _, result in results)
    failures = sorted((failure for _, result in results for failure in result["failures"]),
                      key=lambda failure: (failure["seed"], failure["test"]))
    wall = max(result["wall_seconds"] for _, result in results)
    busy = sum(result["wall_seconds"] for _, result in results)
    scenarios = sorted({test for _, result in results for test in result["scenarios"]})
    merged = {"campaign": campaign, "complete": not problems, "problems": problems, "shards": len(results),
              "runs": runs, "seeds": seeds, "scenarios": scenarios, "failures": failures,
              "wall_seconds": wall, "shard_seconds": round(busy, 3)}
    if arguments.output:
        write_json(arguments.output, merged)
    print_failures(failures, sys.stdout)
    for problem in problems:
        print("INCOMPLETE " + problem)
    print(f"{runs} runs ({seeds} seeds x {len(scenarios)} scenarios) in {len(results)} shards, "
          f"{len(failures)} failed, {format_duration(wall)} wall for the longest shard, "
          f"{runs / busy if busy > 0 else 0.0:.1f} runs/s per shard on average")
    return 1 if failures or problems else 0


def coverage_problems(campaign, shards):
    """What keeps the shards from covering the campaign's seeds exactly once."""
    problems = []
    ordered = sorted(shards, key=lambda item: (item[1]["first"], item[1]["end"]))
    expected = campaign["first"]
    for path, shard in ordered:
        if shard["first"] > expected:
            problems.append(f"seeds {expected} to {shard['first'] - 1} are in no results file")
        elif shard["first"] < expected:
            problems.append(f"{path}: seeds {shard['first']} to {min(expected, shard['end']) - 1} "
                            "are counted twice")
        expected = max(expected, shard["end"])
    if expected < campaign["first"] + campaign["count"]:
        problems.append(f"seeds {expected} to {campaign['first'] + campaign['count'] - 1} are in no results file")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser("run", help="run a campaign, or one shard of it")
    run.add_argument("--binary", default=DEFAULT_BINARY,
                     help="the gtest program to run (default: $BUILD_DIR/tests/scenario/scenario_tests)")
    run.add_argument("--filter", default="*", help="gtest filter of the scenarios (default: all)")
    run.add_argument("--first", type=int, default=1, help="the first seed (default 1)")
    size = run.add_mutually_exclusive_group()
    size.add_argument("--seeds", type=int, default=100, help="how many seeds (default 100)")
    size.add_argument("--runs", type=int, help="as many seeds as it takes for this many runs")
    run.add_argument("--shard", default="1/1", help="run the K-th of N parts of the seeds (K/N)")
    run.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="test programs at once (default: processors)")
    run.add_argument("--preemption", type=float, default=0.3, help="preemption rate at switch points (default 0.3)")
    run.add_argument("--time-skip", type=float, default=0.03, help="time-skip rate (default 0.03)")
    run.add_argument("--timeout", type=float, default=600, help="wall seconds one seed's program may take")
    run.add_argument("--results", help="write the results (JSON) to this file, for merge")
    run.add_argument("--progress-every", type=float, default=30,
                     help="seconds between progress lines when standard error is not a terminal")
    run.set_defaults(handler=command_run)

    merge = commands.add_parser("merge", help="add up the results files of a campaign's shards")
    merge.add_argument("files", nargs="+")
    merge.add_argument("--output", help="write the merged results (JSON) to this file")
    merge.set_defaults(handler=command_merge)

    arguments = parser.parse_args()
    # An interrupted or terminated shard still writes what it found (marked
    # incomplete), also when started in the background, where a shell
    # leaves SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        if arguments.command == "run" and (arguments.jobs < 1 or (arguments.runs or arguments.seeds) < 1):
            raise UsageError("--jobs, --seeds and --runs must be at least 1")
        return arguments.handler(arguments)
    except UsageError as error:
        print(f"campaign: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
