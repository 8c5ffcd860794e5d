"""A clean Debian 12 as a new administrator meets it, for running the
README's recipes as they are written.

The root is mmdebstrap's `important` variant, what a Debian installed
without tasks has (no sudo among it), made once into a cache folder. The
packages that the README's install lines name are downloaded into its apt
cache but not installed, so that the recipes' own apt-get runs without a
network. Each case works on a copy.

Commands run in it as root through chroot, in namespaces of their own: no
network but its own loopback, its own processes (which end with it), and a
pseudo-terminal that is its controlling terminal, on which apt-get's
question and smbpasswd's prompts are answered as the README says: yes, and
the password `secret`.
"""
import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import termios
import time

import guest
import smb_share
from guest import _CacheLock

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")
SUITE = "bookworm"
PASSWORD = b"secret"
# What a person types at each question the recipes meet.
ANSWERS = [(re.compile(rb"\[Y/n\] $"), b"y\n"),
           (re.compile(rb"SMB password:\s*$"), PASSWORD + b"\n")]
ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": "/root", "TERM": "linux", "LANG": "C.UTF-8", "SHELL": "/bin/bash"}


class Unavailable(Exception):
    """The machine cannot make the root; str() is the reason."""


# --- the README's commands ------------------------------------------------

def readme_blocks(title, language="sh"):
    """The code blocks in `language` under the README's heading `title`,
    in order (headings inside code blocks are not headings)."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines(True)
    blocks, heading, fence, body = [], None, None, []
    for line in lines:
        if fence is None:
            opening = re.match(r"```(\w*)\s*$", line)
            if opening:
                fence, body = opening.group(1), []
                continue
            title_line = re.match(r"#+ (.*\S)", line)
            if title_line:
                heading = title_line.group(1)
        elif line.startswith("```"):
            if heading == title and fence == language:
                blocks.append("".join(body))
            fence = None
        else:
            body.append(line)
    assert blocks, "no %s block under the README's heading %r" % (language, title)
    return blocks


def installed_packages(*scripts):
    """The packages the scripts' `apt-get install` lines name, the local
    .deb left out."""
    names = set()
    for script in scripts:
        for line in re.findall(r"^(?:[A-Z_]+=\S+ )*apt-get install (.*)$", script, re.M):
            for word in line.split("#")[0].split():
                if not word.startswith(("./", "-")):
                    names.add(word)
    return sorted(names)


# --- the root -------------------------------------------------------------

def clean_root(cache, packages):
    """The cached clean root with `packages` in its apt cache; made once."""
    if shutil.which("mmdebstrap") is None:
        raise Unavailable("mmdebstrap is not installed (Debian package mmdebstrap)")
    key = hashlib.sha256(" ".join([SUITE, "recommends"] + list(packages)).encode()).hexdigest()[:12]
    root = os.path.join(cache, "debian-%s-%s" % (SUITE, key))
    with _CacheLock(cache):
        if os.path.exists(root + ".done"):
            return root
        shutil.rmtree(root, ignore_errors=True)
        # mmdebstrap's own apt options leave recommended packages out; the
        # recipe's apt-get, in the finished root, installs them.
        hook = ('chroot "$1" apt-get install --download-only --yes '
                '-o APT::Install-Recommends=true ' + " ".join(packages))
        done = subprocess.run(
            ["mmdebstrap", "--variant=important", "--include=systemd-sysv",
             "--skip=cleanup/apt/lists", "--skip=cleanup/apt/cache",
             "--customize-hook=" + hook, SUITE, root],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        if done.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            raise Unavailable("mmdebstrap failed:\n" + done.stdout.decode(errors="replace")[-3000:])
        open(root + ".done", "w").close()
    return root


def installed(root):
    """The packages installed in `root`, each with the names its Depends,
    Recommends and Suggests give."""
    with open(os.path.join(root, "var", "lib", "dpkg", "status")) as f:
        stanzas = f.read().split("\n\n")
    names = r"(?:^|[,|])\s*([\w.+-]+)"
    packages, provided = {}, {}
    for stanza in stanzas:
        fields = dict(re.findall(r"^([\w-]+): (.*)$", stanza, re.M))
        if fields.get("Status", "").endswith(" installed"):
            wanted = ",".join(fields.get(field, "") for field in
                              ("Pre-Depends", "Depends", "Recommends", "Suggests"))
            packages[fields["Package"]] = set(re.findall(names, wanted))
            for virtual in re.findall(names, fields.get("Provides", "")):
                provided.setdefault(virtual, set()).add(fields["Package"])
    # A name wanted is also each package that provides it.
    return {package: wanted.union(*(provided.get(name, ()) for name in wanted))
            for package, wanted in packages.items()}


def left_after_undo(root, clean):
    """What an undo left of the packages its recipe brought into the clean
    root: none but those apt keeps because a package of the clean root
    recommends or suggests them (apt-get autoremove leaves those)."""
    now, before = installed(root), installed(clean)
    assert not set(before) - set(now), sorted(set(before) - set(now))
    left = set(now) - set(before)
    kept, wanted = set(), set().union(*(now[name] for name in before))
    while wanted & left - kept:
        found = wanted & left - kept
        kept |= found
        wanted = set().union(*(now[name] for name in found))
    assert left <= kept, sorted(left - kept)
    return sorted(left)


def copy_root(cached, top, name="root"):
    """A copy of the cached root for one case, under `top`."""
    root = os.path.join(top, name)
    subprocess.run(["cp", "-a", "--reflink=auto", cached, root], check=True, timeout=600)
    return root


def deb_into(root, build):
    """The package of the build, made by CPack, put where the administrator
    runs the recipe: root's home folder, the recipes' working folder."""
    out = os.path.join(root, "tmp", "cpack")
    done = subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"),
                           "-G", "DEB", "-B", out], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    debs = [n for n in os.listdir(out) if n.endswith("_amd64.deb")]
    assert len(debs) == 1, debs
    shutil.move(os.path.join(out, debs[0]), os.path.join(root, "root", debs[0]))
    shutil.rmtree(out)


# --- running commands in it -----------------------------------------------

def _command(root, script_name):
    # /dev with its pseudo-terminals from the host; /proc of the new
    # process namespace. The script is a file so that its heredocs stay
    # as written. The first process stays outside the chroot, which is how
    # systemctl sees that it runs in one, and does nothing.
    setup = ('ip link set lo up && mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" && '
             'chroot "$1" /bin/bash -e -x "/root/%s"' % script_name)
    return ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
            "sh", "-c", setup, "sh", root]


def _controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Session:
    """One script running as root in the root, on a pseudo-terminal of its
    own; `transcript` holds what it showed."""

    def __init__(self, root, script, name):
        script_name = "case-%s.sh" % name
        with open(os.path.join(root, "root", script_name), "w") as f:
            f.write("cd /root\n" + script)
        self.master, slave = os.openpty()
        self.process = subprocess.Popen(_command(root, script_name), stdin=slave, stdout=slave,
                                        stderr=slave, env=ENVIRONMENT,
                                        preexec_fn=_controlling_terminal)
        os.close(slave)
        self.transcript = b""
        self.answered = 0
        self.name = name

    def pump(self, timeout):
        """Reads what came within `timeout` seconds and answers a question
        waiting at its end; False once the script's terminal is closed."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every process of the session has ended
            chunk = b""
        if not chunk:
            return False
        self.transcript += chunk
        for question, answer in ANSWERS:
            if question.search(self.transcript[self.answered:]):
                os.write(self.master, answer)
                self.answered = len(self.transcript)
                break
        return True

    def wait_for(self, pattern, deadline):
        """Pumps until `pattern` (bytes regex) shows in the transcript."""
        end = time.monotonic() + deadline
        while not re.search(pattern, self.transcript):
            if not self.pump(0.5) or time.monotonic() > end:
                raise AssertionError("%s: no %r in:\n%s" % (
                    self.name, pattern, self.text()[-3000:]))

    def finish(self, deadline):
        """The script's exit status once it has ended."""
        end = time.monotonic() + deadline
        while self.pump(0.5):
            if time.monotonic() > end:
                self.stop()
                raise AssertionError("%s still runs after %d s:\n%s" % (
                    self.name, deadline, self.text()[-3000:]))
        status = self.process.wait(timeout=60)
        os.close(self.master)
        return status

    def network(self):
        """The session's network namespace, for a host tool to enter."""
        return "/proc/%d/ns/net" % self.process.pid

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def text(self):
        return self.transcript.decode(errors="replace")


def run(root, script, name, deadline=300):
    """Runs `script` to its end; returns the transcript, or fails with it
    when a command failed."""
    session = Session(root, script, name)
    status = session.finish(deadline)
    assert status == 0, "%s ended with %d:\n%s" % (name, status, session.text()[-4000:])
    return session.text()


def prepare(build, blocks):
    """The cached clean root for recipes made of `blocks`; raises
    Unavailable where the machine cannot make it."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        raise Unavailable("chroot and the accounts need root")
    for tool, package in (("unshare", "util-linux"), ("cpack", "cmake")):
        if shutil.which(tool) is None:
            raise Unavailable("%s is not installed (Debian package %s)" % (tool, package))
    return clean_root(os.path.join(build, "guest-cache"), installed_packages(*blocks))


# --- booting a root in a qemu guest ---------------------------------------

# The guest's root is the host's folder, through 9p: what the guest writes
# is there to read as soon as it is written, and nothing is copied.
ROOT_MODULES = ["virtio_pci", "9p", "9pnet_virtio"]
GUEST_INIT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
/sbin/load-modules || echo "CASE-FAILED modules"
ip link set lo up
ip link set eth0 up
ip addr add {address}/24 dev eth0
ip route add default via {gateway}
mkdir -p /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 root /newroot || echo "CASE-FAILED root"
{then}
"""
# Commands run in the booted root without its init: output on ttyS1, and
# apt-get's questions answered with yes.
RUN_IN_ROOT = r"""mount --bind /dev /newroot/dev
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t tmpfs run /newroot/run
printf 'y\ny\ny\ny\n' > /answers
chroot /newroot /usr/bin/env -i {environment} /bin/bash -e -x /root/{script} < /answers > /dev/ttyS1 2>&1
echo "CASE-STATUS $?" > /dev/ttyS1
poweroff -f
"""
# The root's own init, systemd, takes over.
BOOT_ROOT = r"""mount --move /dev /newroot/dev
umount /proc /sys
exec switch_root /newroot /sbin/init
"""
# The address qemu's user network gives its guest, and its gateway.
GUEST_ADDRESS = smb_share.GUEST_ADDRESS
GATEWAY = "10.0.2.2"


def guest_initramfs(path, kernel, busybox, modules, then):
    """An initramfs that loads `modules`, brings the user network's address
    up and mounts the root folder, then does `then`."""
    init = GUEST_INIT.format(address=GUEST_ADDRESS, gateway=GATEWAY, then=then)
    guest.build_initramfs(path, kernel, busybox, init, {}, modules=ROOT_MODULES + list(modules))


def run_in_guest_script(script_name):
    """`then` for a guest that runs /root/SCRIPT in its root and powers off."""
    environment = " ".join("%s=%s" % item for item in sorted(ENVIRONMENT.items()))
    return RUN_IN_ROOT.format(environment=environment, script=script_name)


def root_device(root):
    """qemu's arguments for the root folder as the guest's 9p `root`."""
    return ["-virtfs", "local,path=%s,mount_tag=root,security_model=passthrough,id=root" % root]


def evidence(build, top, name):
    """The guest's logs of the last run, kept for reading after a failure
    (the roots stay out: they are the size of a Debian)."""
    kept = os.path.join(build, name)
    shutil.rmtree(kept, ignore_errors=True)
    os.makedirs(kept)
    for entry in os.listdir(top):
        if os.path.isfile(os.path.join(top, entry)):
            shutil.copy(os.path.join(top, entry), kept)
    return kept
