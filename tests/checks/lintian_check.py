"""lintian on the Debian package of a build: no error and no warning (the
overrides the package carries give their reasons), and a changelog whose
newest entry is the package's version.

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

        # Errors and warnings fail; informational tags are shown only. (With
        # --show-overrides lintian would fail on the overridden tags too.)
        done = subprocess.run(["lintian", "--fail-on", "error,warning", package],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        print(done.stdout.decode(errors="replace"), end="")
        if done.returncode != 0:
            sys.exit("lintian found errors or warnings in %s" % os.path.basename(package))
    print("lintian: %s passed" % os.path.basename(package))
    return 0


if __name__ == "__main__":
    sys.exit(main())
