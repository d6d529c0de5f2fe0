#!/usr/bin/env python3
"""Plants classic driver mistakes one at a time and sees what catches them.

Each mutation of scripts/planted_bugs.ini (a small edit of zevusbdv's or
zevvcom's source: a double completion, a missing pending mark, a lost
reference...) is applied to a scratch copy of the tree, never to the checkout;
the driver tests are built there and run (labels zevusbdv, zevvcom and
scenario; the mutated driver's own first, up to the first label that
catches it), and the run records whether a test caught it and how: a verifier
rule that stopped the machine, a crash, a hang, or a test's own assertion.
Slow (a build and a test run per mutation): a manual tool, outside the
test suite.

    scripts/plant_bugs.py                         # every mutation
    scripts/plant_bugs.py --only lost_remove_lock_release_on_close
    scripts/plant_bugs.py --list                  # the mutations and what they plant

The scratch copy is build-planted/ (a build folder, ignored by git; the build
sits inside it as the main build sits in the checkout, so the shared compiler
cache serves it). A mutation whose text is not found exactly once, or that
does not build, is reported as such: the list has gone stale.
"""

import argparse
import configparser
import json
import os
import re
import shutil
import subprocess
import sys
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_LIST = os.path.join(REPOSITORY, "scripts", "planted_bugs.ini")
# The driver layers' tests, by label, with the program each label runs; the
# vcomsim and serve tests of the scenario label run the vcomsim program
# (over real sockets and ptys for serve) and are left to the main suite.
TEST_TARGETS = {"zevusbdv": "zevusbdv_tests", "zevvcom": "zevvcom_tests", "scenario": "scenario_tests"}
TEST_EXCLUDED = "^(serve_|vcomsim_)"


def labels_for(mutation):
    """The mutated driver's own tests first, then the scenarios, then the
    other driver's: most mutations are caught by the first, and the run
    stops at the first label that catches one."""
    own = "zevvcom" if mutation["file"].startswith("comdriver/vcom/") else "zevusbdv"
    other = "zevusbdv" if own == "zevvcom" else "zevvcom"
    return [own, "scenario", other]

STOPPED = re.compile(r"machine stopped: ([A-Za-z0-9_.-]+):")
# "  12 - Suite.Name (Failed)", a parameterized one with "  # GetParam() = ..."
# before the parenthesis.
FAILED_TEST = re.compile(r"^\s*\d+ - (\S+)(?:\s+#.*?)? \(([^()]+)\)$", re.MULTILINE)


def load_mutations(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    with open(path, encoding="utf-8") as file:
        parser.read_file(file)
    mutations = []
    for name in parser.sections():
        section = parser[name]
        edits = []
        for key in sorted(section):
            if key.startswith("find"):
                suffix = key[len("find"):]
                edits.append((unescape(section[key]), unescape(section.get("replace" + suffix, ""))))
        mutations.append({"name": name, "file": section["file"], "plants": section["plants"], "edits": edits})
    return mutations


def unescape(text):
    """The list writes a line break inside a find or replace text as \\n."""
    return text.replace("\\n", "\n")


def sync_tree(scratch):
    """Copies the checkout's files (committed or not, never the ignored
    ones) into the scratch copy, rewriting only what differs so that the
    build there stays incremental."""
    listing = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             cwd=REPOSITORY, capture_output=True, check=True)
    for relative in filter(None, listing.stdout.decode().split("\0")):
        source = os.path.join(REPOSITORY, relative)
        target = os.path.join(scratch, relative)
        if not os.path.isfile(source):
            continue
        if os.path.exists(target) and same_content(source, target):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


def same_content(first, second):
    if os.path.getsize(first) != os.path.getsize(second):
        return False
    with open(first, "rb") as a, open(second, "rb") as b:
        return a.read() == b.read()


def apply_mutation(scratch, mutation):
    """The mutated text of the mutation's file, or an error: each find text
    must occur exactly once."""
    path = os.path.join(scratch, mutation["file"])
    with open(path, encoding="utf-8") as file:
        text = file.read()
    for find, replace in mutation["edits"]:
        count = text.count(find)
        if count != 1:
            return None, f"the text to change occurs {count} times in {mutation['file']}: {find!r}"
        text = text.replace(find, replace)
    return text, None


def run(command, cwd, log, environment=None, timeout=None):
    with open(log, "w", encoding="utf-8") as output:
        try:
            return subprocess.run(command, cwd=cwd, stdout=output, stderr=subprocess.STDOUT,
                                  env=environment, timeout=timeout, check=False).returncode
        except subprocess.TimeoutExpired:
            return None


def configure(scratch, jobs):
    build = os.path.join(scratch, "build")
    command = ["cmake", "-S", scratch, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if shutil.which("ccache"):
        command.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    if run(command, scratch, os.path.join(scratch, "configure.log")) != 0:
        raise SystemExit(f"plant_bugs: configuring {build} failed; see {scratch}/configure.log")
    return build


def build_tests(build, jobs, log, labels=tuple(TEST_TARGETS)):
    environment = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(jobs))
    command = ["cmake", "--build", build]
    for label in labels:
        command += ["--target", TEST_TARGETS[label]]
    return run(command, build, log, environment) == 0


def run_tests(build, jobs, timeout, stop_on_failure, log, labels=tuple(TEST_TARGETS)):
    command = ["ctest", "--test-dir", build, "-L", "^(" + "|".join(labels) + ")$", "-E", TEST_EXCLUDED,
               "-j", str(jobs), "--timeout", str(timeout), "--output-on-failure"]
    if stop_on_failure:
        command.append("--stop-on-failure")
    code = run(command, build, log)
    with open(log, encoding="utf-8", errors="replace") as file:
        output = file.read()
    return code, output


def classify(output):
    """The tests that failed and what caught the mutation in each: the
    verifier rules named, a crash or hang, or an assertion."""
    # ctest lists the disabled tests it did not run in the same form.
    failed = [(name, reason) for name, reason in FAILED_TEST.findall(output) if reason != "Disabled"]
    rules = sorted(set(STOPPED.findall(output)))
    ways = set()
    for _, reason in failed:
        if "Timeout" in reason:
            ways.add("hang (test time-out)")
        elif "SEGFAULT" in reason or "Exception" in reason or "aborted" in reason.lower():
            ways.add("crash")
    if rules:
        ways.add("verifier: " + ", ".join(rules))
    if failed and not ways:
        ways.add("assertion")
    return [name for name, _ in failed], sorted(ways)


def check_mutation(scratch, build, mutation, arguments):
    path = os.path.join(scratch, mutation["file"])
    with open(path, encoding="utf-8") as file:
        original = file.read()
    mutated, error = apply_mutation(scratch, mutation)
    result = {"name": mutation["name"], "file": mutation["file"], "plants": mutation["plants"]}
    if error:
        return dict(result, verdict="stale", detail=error)
    logs = os.path.join(scratch, "logs")
    os.makedirs(logs, exist_ok=True)
    started = time.monotonic()
    try:
        with open(path, "w", encoding="utf-8") as file:
            file.write(mutated)
        # One label at a time, each built just before it runs, up to the
        # first that catches the mutation (all of them with --all).
        code, output, caught_in = 0, "", []
        for label in labels_for(mutation):
            log = os.path.join(logs, f"{mutation['name']}.{label}")
            if not build_tests(build, arguments.jobs, log + ".build.log", [label]):
                return dict(result, verdict="does not build", detail=f"see {log}.build.log")
            label_code, label_output = run_tests(build, arguments.jobs, arguments.timeout, not arguments.all,
                                                 log + ".test.log", [label])
            output += label_output
            if label_code != 0:
                code = label_code
                caught_in.append(label)
                if not arguments.all:
                    break
    finally:
        # The original back, with a new time stamp so the next build
        # recompiles it.
        with open(path, "w", encoding="utf-8") as file:
            file.write(original)
    tests, ways = classify(output)
    verdict = "caught" if code != 0 else "not caught"
    return dict(result, verdict=verdict, labels=caught_in, tests=tests, by=ways,
                seconds=round(time.monotonic() - started, 1))


def report(results, stream):
    width = max(len(result["name"]) for result in results)
    for result in results:
        line = f"{result['name']:<{width}}  {result['verdict']}"
        if result["verdict"] == "caught":
            first = result["tests"][:3]
            line += f" by {'; '.join(result['by'])} in {', '.join(first)}"
            if len(result["tests"]) > 3:
                line += f" (+{len(result['tests']) - 3})"
        elif "detail" in result:
            line += f": {result['detail']}"
        stream.write(line + "\n")
    counted = [result for result in results if result["verdict"] in ("caught", "not caught")]
    caught = [result for result in counted if result["verdict"] == "caught"]
    verifier = [result for result in caught if any(way.startswith("verifier") for way in result["by"])]
    if counted:
        stream.write(f"caught {len(caught)} of {len(counted)} mutations ({100 * len(caught) // len(counted)}%), "
                     f"{len(verifier)} of them by a verifier stop\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--mutations", default=DEFAULT_LIST, help="the list of mutations (default: %(default)s)")
    parser.add_argument("--only", nargs="+", help="run only these mutations")
    parser.add_argument("--list", action="store_true", help="list the mutations and stop")
    parser.add_argument("--scratch", default=os.path.join(REPOSITORY, "build-planted"),
                        help="the scratch copy (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=2, help="build and test jobs (default 2)")
    parser.add_argument("--timeout", type=int, default=300, help="seconds one test may take (default 300)")
    parser.add_argument("--all", action="store_true",
                        help="run every test for every mutation, not only up to the first that fails")
    parser.add_argument("--results", help="write the results (JSON) to this file")
    parser.add_argument("--no-baseline", action="store_true",
                        help="skip the run of the unchanged tests (when the tree is known to pass)")
    arguments = parser.parse_args()

    mutations = load_mutations(arguments.mutations)
    if arguments.only:
        unknown = set(arguments.only) - {mutation["name"] for mutation in mutations}
        if unknown:
            parser.error("no such mutation: " + ", ".join(sorted(unknown)))
        mutations = [mutation for mutation in mutations if mutation["name"] in arguments.only]
    if arguments.list:
        for mutation in mutations:
            print(f"{mutation['name']}  ({mutation['file']}): {mutation['plants']}")
        return 0

    scratch = os.path.abspath(arguments.scratch)
    if os.path.commonpath([scratch, REPOSITORY]) == scratch:
        parser.error("the scratch copy cannot hold the checkout")
    os.makedirs(scratch, exist_ok=True)
    sync_tree(scratch)
    build = configure(scratch, arguments.jobs)
    sys.stderr.write("plant_bugs: building the unchanged tests first\n")
    if not build_tests(build, arguments.jobs, os.path.join(scratch, "baseline.build.log")):
        raise SystemExit(f"plant_bugs: the unchanged tree does not build; see {scratch}/baseline.build.log")
    code, output = (0, "") if arguments.no_baseline else run_tests(
        build, arguments.jobs, arguments.timeout, False, os.path.join(scratch, "baseline.log"))
    if code != 0:
        raise SystemExit(f"plant_bugs: the unchanged tests fail ({', '.join(classify(output)[0])}); "
                         f"see {scratch}/baseline.log")

    results = []
    for index, mutation in enumerate(mutations, 1):
        sys.stderr.write(f"plant_bugs: [{index}/{len(mutations)}] {mutation['name']}\n")
        results.append(check_mutation(scratch, build, mutation, arguments))
        report(results[-1:], sys.stderr)
        if arguments.results:
            with open(arguments.results, "w", encoding="utf-8") as file:
                json.dump(results, file, indent=1)
    # The tree back as it is, so the next run starts from a clean build.
    build_tests(build, arguments.jobs, os.path.join(scratch, "restore.build.log"))
    report(results, sys.stdout)
    return 0 if all(result["verdict"] == "caught" for result in results) else 1


if __name__ == "__main__":
    sys.exit(main())
