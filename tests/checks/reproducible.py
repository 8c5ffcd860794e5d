"""Two builds of one commit give the same scanlog, scanlog.exe, .deb and ZIP,
bit for bit. Each build starts from a checkout of its own of the commit (a
git worktree), so only what is committed counts. The second build differs
from the first in the folder, the time (faketime, a year and more later) and
the time zone. Both use the same umask, 022: CPack gives the members of a
.deb the builder's umask.
SOURCE_DATE_EPOCH is unset for both, so the packages take the commit's
time. When the outputs differ, diffoscope explains how.

Usage: reproducible.py [COMMIT] [--jobs N]   (default HEAD, all cores)"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
REPORT_LIMIT = 40000  # characters of diffoscope's report shown per file


def run(command, cwd=None, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=1200)
    if done.returncode != 0:
        sys.exit("%s failed with %d:\n%s" % (" ".join(command), done.returncode,
                                             done.stdout.decode(errors="replace")[-20000:]))
    return done.stdout.decode(errors="replace")


def build(tree, env, jobs):
    """Builds both programs and their packages in `tree`; returns the
    outputs by name."""
    outputs = {}
    packages = os.path.join(tree, "packages")
    for preset, generator, program in (("native", "DEB", "scanlog"),
                                       ("windows", "ZIP", "scanlog.exe")):
        # The tests are no part of what is shipped.
        run(["cmake", "--preset", preset, "-DBUILD_TESTING=OFF"], cwd=tree, env=env)
        run(["cmake", "--build", "--preset", preset, "-j", jobs], cwd=tree, env=env)
        run(["cpack", "--config", "build/%s/CPackConfig.cmake" % preset,
                      "-G", generator, "-B", packages], cwd=tree, env=env)
        outputs[program] = os.path.join(tree, "build", preset, program)
    for name in sorted(os.listdir(packages)):
        if name.endswith((".deb", ".zip")):
            outputs[name] = os.path.join(packages, name)
    return outputs


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def explain(first, second):
    if shutil.which("diffoscope") is None:
        print("  (diffoscope is not installed: no explanation)")
        return
    done = subprocess.run(["diffoscope", "--text", "-", first, second],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    report = done.stdout.decode(errors="replace")
    print(report[:REPORT_LIMIT])
    if len(report) > REPORT_LIMIT:
        print("  [... %d more characters]" % (len(report) - REPORT_LIMIT))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("commit", nargs="?", default="HEAD")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    options = parser.parse_args()
    commit = options.commit
    for tool in ("git", "cmake", "cpack", "i686-w64-mingw32-g++-posix"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIPPED
    if not os.path.exists(FAKETIME_LIBRARY):
        print("skipped: faketime is not installed")
        return SKIPPED
    commit = run(["git", "-C", SOURCE, "rev-parse", "--verify", commit + "^{commit}"]).strip()

    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    # The library itself, not the faketime command: libfaketime names a
    # semaphore in /dev/shm by the pid of each process it runs in, and one
    # that a fault case killed leaves it behind; the command then fails
    # when its own pid's name is taken, where the library goes on.
    later = dict(env, TZ="Pacific/Chatham", LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME="+400d",
                 FAKETIME_DONT_FAKE_MONOTONIC="1")
    variants = [
        ("one", env),
        # A longer path, 400 days on, another zone.
        (os.path.join("a-second-folder", "deeper"), later),
    ]
    top = tempfile.mkdtemp(prefix="scanlog-reproducible-")
    trees = []
    results = []
    try:
        old_umask = os.umask(0o022)
        for folder, variant_env in variants:
            tree = os.path.join(top, folder, "scanlog")
            os.makedirs(os.path.dirname(tree), exist_ok=True)
            run(["git", "-C", SOURCE, "worktree", "add", "--detach", tree, commit])
            trees.append(tree)
            started = time.monotonic()
            results.append(build(tree, variant_env, str(options.jobs)))
            print("built %s in %s: %.0f s" % (commit[:12], tree, time.monotonic() - started))

        os.umask(old_umask)
        first, second = results
        different = 0
        if sorted(first) != sorted(second):
            print("different outputs: %r and %r" % (sorted(first), sorted(second)))
            different += 1
        for name in sorted(set(first) & set(second)):
            a, b = digest(first[name]), digest(second[name])
            print("%-32s %s %s" % (name, a[:16], "same" if a == b else "DIFFERENT " + b[:16]))
            if a != b:
                different += 1
                explain(first[name], second[name])
        if different:
            print("reproducible: %d output(s) differ" % different)
            return 1
        print("reproducible: %d outputs identical" % len(first))
        return 0
    finally:
        for tree in trees:
            subprocess.run(["git", "-C", SOURCE, "worktree", "remove", "--force", tree],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(top, ignore_errors=True)
        subprocess.run(["git", "-C", SOURCE, "worktree", "prune"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(main())
