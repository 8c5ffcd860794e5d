"""lintian on the Debian package of a build, pedantic: no tag of any
severity, informational and pedantic ones included, but the overrides the
package carries, each with its reason; and a changelog whose newest entry is
the package's version.

Usage: lintian_check.py [BUILD_FOLDER]   (default build/native)"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77


def run(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if done.returncode != 0:
        sys.exit("%s failed with %d:\n%s%s" % (" ".join(command), done.returncode,
                                               done.stdout.decode(errors="replace"),
                                               done.stderr.decode(errors="replace")))
    return done.stdout.decode()


def check_overrides_give_reasons(path):
    """Every override stands in a block of lines that a comment opens, the
    comment saying why."""
    reason = False
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                reason = False
            elif line.startswith("#"):
                reason = True
            elif not reason:
                sys.exit("lintian override without a reason above it: %r" % line)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build/native"))
    for tool in ("lintian", "cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIPPED
    with tempfile.TemporaryDirectory(prefix="scanlog-lintian-") as out:
        run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", out)
        packages = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
        if len(packages) != 1:
            sys.exit("expected one .deb, found %r" % packages)
        package = packages[0]

        version = run("dpkg-deb", "-f", package, "Version").strip()
        extract = os.path.join(out, "root")
        run("dpkg-deb", "-x", package, extract)
        with gzip.open(os.path.join(extract, "usr/share/doc/scanlog/changelog.gz")) as f:
            newest = f.readline().decode()
        # A new version needs its entry at the top of doc/changelog.
        if not newest.startswith("scanlog (%s) " % version):
            sys.exit("the changelog's newest entry is %r, the package's version %s"
                     % (newest.strip(), version))

        overrides = os.path.join(extract, "usr/share/lintian/overrides/scanlog")
        check_overrides_give_reasons(overrides)
        # Hardening and stripping show only as informational or pedantic
        # tags, so those fail too. (With --show-overrides lintian would fail
        # on the overridden tags as well.)
        done = subprocess.run(["lintian", "--pedantic", "--display-info",
                               "--fail-on", "error,warning,info,pedantic", package],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        print(done.stdout.decode(errors="replace"), end="")
        if done.returncode != 0:
            sys.exit("lintian found tags in %s" % os.path.basename(package))
    print("lintian: %s passed" % os.path.basename(package))
    return 0


if __name__ == "__main__":
    sys.exit(main())
