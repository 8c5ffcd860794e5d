"""qemu guests of the tests' own: Debian's kernel and busybox unpacked into a
cache folder (never installed on the host), an initramfs built here, and
qemu-system-x86_64 run with no network, no display and serial ports that
are files (or sockets) on the host.

A typical use:

    reason = guest.cannot_run_qemu()
    if reason: skip with it
    kernel = guest.fetch_kernel(cache)            # may raise guest.Unavailable
    busybox = guest.fetch_busybox(cache)
    files = guest.program_files("/path/scanlog", "/bin/scanlog")
    guest.build_initramfs(initrd, kernel, busybox, init_script, files,
                          modules=["ext4", "virtio_blk", "virtio_pci"])
    with guest.Guest(kernel, initrd, cache=cache, disks=[image],
                     serials=[console_log, guest.SerialSocket(sock, log)]) as vm:
        ... vm.kill() or vm.wait(deadline)

(cache= lets it boot the kernel's ELF image through its PVH entry, which
skips the firmware and the decompression; without it, the bzImage boots.)
A disk given as guest.VolatileDisk(image, folder) loses, when the guest is
killed, every write the guest did not flush.

The init script runs as /init; `/sbin/load-modules` (written by
build_initramfs) loads the named modules and their dependencies in order.
"""
import fcntl
import glob
import gzip
import io
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import time

QEMU = "qemu-system-x86_64"
LOAD_MODULES = "/sbin/load-modules"


class Unavailable(Exception):
    """The machine cannot host the guest; str() is the reason to print."""


# --- can this machine run it ----------------------------------------------

# Where Debian keeps the administrator's programs, which are not on another
# user's PATH but serve that user too (depmod -b writes only into its tree).
SYSTEM_FOLDERS = ["/usr/local/sbin", "/usr/sbin", "/sbin"]


def system_tool(name):
    """The path of `name` on the PATH or in the system's sbin folders; None
    when it is not installed."""
    folders = os.environ.get("PATH", "").split(os.pathsep) + SYSTEM_FOLDERS
    return shutil.which(name, path=os.pathsep.join(folders))


def cannot_run_qemu():
    """None when qemu can start a guest here, else the reason it cannot."""
    if shutil.which(QEMU) is None:
        return QEMU + " is not installed (Debian package qemu-system-x86)"
    try:
        probe = subprocess.run([QEMU, "-version"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as why:
        return "%s does not start: %s" % (QEMU, why)
    if probe.returncode != 0:
        return "%s does not start: %s" % (QEMU, probe.stdout.decode(errors="replace"))
    for tool in ("apt-get", "apt-cache", "dpkg-deb"):
        if shutil.which(tool) is None:
            return tool + " is not installed: Debian's kernel cannot be fetched"
    if system_tool("depmod") is None:
        return "depmod is not installed (Debian package kmod): modules.dep cannot be made"
    return None


def qemu_version():
    out = subprocess.run([QEMU, "-version"], stdout=subprocess.PIPE).stdout.decode()
    return out.splitlines()[0] if out else "?"


def accelerator():
    """'kvm' where the host has hardware virtualisation of its own.

    /dev/kvm alone is not enough: a nested layer (kvm_pvm) also offers it but
    runs only kernels built for it, so Debian's kernel goes to TCG there."""
    try:
        with open("/proc/modules") as f:
            loaded = {line.split()[0] for line in f if line.strip()}
    except OSError:
        loaded = set()
    if loaded & {"kvm_intel", "kvm_amd"} and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "kvm"
    return "tcg"


# --- Debian packages, unpacked into the cache -----------------------------

class _CacheLock:
    """Guests of several tests may fetch into one cache at the same time."""

    def __init__(self, cache):
        os.makedirs(cache, exist_ok=True)
        self.file = open(os.path.join(cache, ".lock"), "w")

    def __enter__(self):
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.file, fcntl.LOCK_UN)
        self.file.close()
        return False


def _run(command, what, **options):
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=600, **options)
    except (OSError, subprocess.TimeoutExpired) as why:
        raise Unavailable("%s: %s" % (what, why))
    if done.returncode != 0:
        raise Unavailable("%s: %s" % (what, done.stdout.decode(errors="replace").strip()))
    return done.stdout.decode(errors="replace")


def real_package(name):
    """The package a meta package such as linux-image-amd64 stands for."""
    out = _run(["apt-cache", "depends", name],
               "apt-cache knows no %s (has apt-get update run?)" % name)
    for line in out.splitlines():
        match = re.match(r"\s*Depends:\s*(\S+)", line)
        if match and match.group(1).startswith("linux-image-"):
            return match.group(1)
    raise Unavailable("cannot tell which kernel package %s depends on:\n%s" % (name, out))


def unpack_package(cache, package):
    """Downloads one Debian package (once) and unpacks it into its own tree
    under the cache; returns that tree."""
    tree = os.path.join(cache, "root-" + package)
    done = tree + ".done"
    with _CacheLock(cache):
        if os.path.exists(done):
            return tree
        debs = os.path.join(cache, "debs")
        os.makedirs(debs, exist_ok=True)
        for old in glob.glob(os.path.join(debs, package + "_*.deb")):
            os.remove(old)
        _run(["apt-get", "download", "-q", package], "apt-get download %s failed" % package,
             cwd=debs)
        found = glob.glob(os.path.join(debs, package + "_*.deb"))
        if len(found) != 1:
            raise Unavailable("apt-get download %s left %r" % (package, found))
        shutil.rmtree(tree, ignore_errors=True)
        _run(["dpkg-deb", "-x", found[0], tree], "dpkg-deb -x %s failed" % found[0])
        os.remove(found[0])  # the tree is what is kept
        with open(done, "w") as f:
            f.write(package + "\n")
    return tree


class Kernel:
    def __init__(self, package, tree):
        self.package = package
        self.tree = tree
        images = glob.glob(os.path.join(tree, "boot", "vmlinuz-*"))
        if len(images) != 1:
            raise Unavailable("%s holds no single kernel image: %r" % (package, images))
        self.bzimage = images[0]
        self.version = os.path.basename(self.bzimage)[len("vmlinuz-"):]
        self.modules = os.path.join(tree, "lib", "modules", self.version)

    def __repr__(self):
        return "%s (%s)" % (self.version, self.package)


def fetch_kernel(cache, meta="linux-image-amd64"):
    """Debian's current kernel for `meta`, unpacked under `cache`, with a
    modules.dep of its own (the package leaves that to depmod at install)."""
    try:
        package = real_package(meta)
    except Unavailable:
        # apt's lists may be gone on a machine that fetched the kernel before.
        kept = glob.glob(os.path.join(cache, "root-linux-image-*.done"))
        if len(kept) != 1:
            raise
        package = os.path.basename(kept[0])[len("root-"):-len(".done")]
    kernel = Kernel(package, unpack_package(cache, package))
    depended = os.path.join(kernel.modules, "modules.dep")
    with _CacheLock(cache):
        if not os.path.exists(depended):
            _run([system_tool("depmod"), "-b", kernel.tree, kernel.version], "depmod failed")
    return kernel


def fetch_busybox(cache):
    """The static busybox binary from busybox-static, unpacked under `cache`."""
    path = os.path.join(unpack_package(cache, "busybox-static"), "bin", "busybox")
    if not os.path.exists(path):
        raise Unavailable("busybox-static holds no bin/busybox")
    return path


# --- booting through the PVH entry ----------------------------------------

XEN_ELFNOTE_PHYS32_ENTRY = 18


def _decompress(payload):
    """The payload of a bzImage, by the compression its magic names; None
    for one the standard library cannot undo (the kernel's own
    extract-vmlinux tries each format the same way)."""
    if payload.startswith(b"\xfd7zXZ\x00"):
        decoder = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    elif payload.startswith(b"\x5d\x00\x00"):
        decoder = lzma.LZMADecompressor(lzma.FORMAT_ALONE)
    elif payload.startswith(b"\x1f\x8b"):
        return gzip.GzipFile(fileobj=io.BytesIO(payload)).read()
    elif payload.startswith(b"BZh"):
        import bz2
        decoder = bz2.BZ2Decompressor()
    else:
        return None
    # The build appends the decompressed size after the stream; the decoder
    # stops at the stream's end.
    return decoder.decompress(payload)


def _has_pvh_note(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if kind != 4:  # PT_NOTE
            continue
        at, end = offset, offset + filesz
        while at + 12 <= end:
            namesz, descsz, note = struct.unpack_from("<III", elf, at)
            name = elf[at + 12:at + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and note == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def pvh_image(kernel, cache):
    """The kernel's ELF image (vmlinux) when it has a PVH entry, taken out of
    the bzImage through the payload fields of its boot header; None when
    that cannot be done, and the bzImage boots the usual way."""
    path = os.path.join(cache, "vmlinux-" + kernel.version)
    refused = path + ".none"
    with _CacheLock(cache):
        if os.path.exists(path):
            return path
        if os.path.exists(refused):
            return None
        with open(kernel.bzimage, "rb") as f:
            image = f.read()
        elf = None
        if image[0x202:0x206] == b"HdrS" and struct.unpack_from("<H", image, 0x206)[0] >= 0x208:
            setup_sects = image[0x1f1] or 4
            offset, length = struct.unpack_from("<II", image, 0x248)
            start = (setup_sects + 1) * 512 + offset
            try:
                elf = _decompress(image[start:start + length])
            except (lzma.LZMAError, OSError, EOFError, ValueError):
                elf = None
        if elf is None or not _has_pvh_note(elf):
            open(refused, "w").close()
            return None
        with open(path + ".part", "wb") as f:
            f.write(elf)
        os.rename(path + ".part", path)
    return path


# --- modules --------------------------------------------------------------

def _module_name(path):
    name = os.path.basename(path)
    name = re.sub(r"\.ko(\.(xz|gz|zst))?$", "", name)
    return name.replace("-", "_")


def _words_of_lines(kernel, table):
    """The lines of one of depmod's tables, split; none when it is absent."""
    path = os.path.join(kernel.modules, table)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split() for line in f]


def _module_tables(kernel):
    deps = {}
    paths = {}
    for words in _words_of_lines(kernel, "modules.dep"):
        if words and words[0].endswith(":"):
            name = _module_name(words[0][:-1])
            paths[name] = words[0][:-1]
            deps[name] = [_module_name(p) for p in words[1:]]
    softdeps = {}
    for words in _words_of_lines(kernel, "modules.softdep"):
        if len(words) < 3 or words[0] != "softdep":
            continue
        # Some modules (cifs) name their soft dependencies with no "pre:";
        # kmod skips those, but the module needs them before it loads.
        pre, post = [], []
        where = pre
        for word in words[2:]:
            if word in ("pre:", "post:"):
                where = pre if word == "pre:" else post
            else:
                where.append(word)
        pre_all, post_all = softdeps.setdefault(words[1].replace("-", "_"), ([], []))
        pre_all.extend(pre)
        post_all.extend(post)
    aliases = {}
    for words in _words_of_lines(kernel, "modules.alias"):
        if len(words) == 3 and words[0] == "alias":
            aliases.setdefault(words[1].replace("-", "_"), []).append(words[2])
    return deps, paths, softdeps, aliases


def resolve_modules(kernel, names, softdeps=True):
    """The modules to load for `names`, in load order, as (path relative to
    the modules folder, required?) pairs: each module after what modules.dep
    says it needs; with `softdeps`, also the modules modules.softdep names
    (through modules.alias), which may fail to load on this CPU (crc32c_intel
    without SSE 4.2) and so are not required. Built-in names are skipped."""
    deps, paths, soft, aliases = _module_tables(kernel)
    builtin = {_module_name(words[0]) for words in _words_of_lines(kernel, "modules.builtin")
               if words}
    # An alias that a built-in module answers needs nothing loaded.
    modinfo = os.path.join(kernel.modules, "modules.builtin.modinfo")
    if os.path.exists(modinfo):
        with open(modinfo, "rb") as f:
            for field in f.read().split(b"\0"):
                match = re.match(rb"[^.]+\.alias=(.+)$", field)
                if match:
                    builtin.add(match.group(1).decode(errors="replace").replace("-", "_"))
    order = []
    required = {}

    def candidates(name):
        name = name.replace("-", "_")
        if name in paths or name in builtin:
            return [name]
        return [a.replace("-", "_") for a in aliases.get(name, [])]

    def add(name, needed, stack):
        if name in builtin:
            return
        if name not in paths:
            if needed:
                raise Unavailable("kernel %s has no module %s" % (kernel.version, name))
            return
        if name in required:
            required[name] = required[name] or needed
            return
        if name in stack:
            return
        stack = stack + (name,)
        pre, post = soft.get(name, ([], [])) if softdeps else ([], [])
        for other in pre:
            for candidate in candidates(other):
                add(candidate, False, stack)
        # modules.dep lists the whole closure, the ones loaded first last.
        for dep in reversed(deps[name]):
            add(dep, needed, stack)
        required[name] = needed
        order.append(name)
        for other in post:
            for candidate in candidates(other):
                add(candidate, False, stack)

    for name in names:
        found = candidates(name)
        if not found:
            raise Unavailable("kernel %s has no module %s" % (kernel.version, name))
        for candidate in found:
            add(candidate, True, ())
    return [(paths[name], required[name]) for name in order]


# --- initramfs ------------------------------------------------------------

def program_files(binary, guest_path):
    """A dynamically linked host program with the libraries ldd lists, as
    {path in the guest: path on the host}; the libraries keep their paths."""
    files = {guest_path: binary}
    out = _run(["ldd", binary], "ldd %s failed" % binary)
    for line in out.splitlines():
        match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if match:
            files[match.group(1)] = match.group(1)
    return files


class _Cpio:
    """A cpio archive in the newc format the kernel unpacks."""

    def __init__(self):
        self.out = io.BytesIO()
        self.inode = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.lstrip("/").encode() + b"\0"
        self.inode += 1
        fields = (self.inode, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data),
                  0, 0, rdev[0], rdev[1], len(name), 0)
        self.out.write(b"070701" + b"".join(b"%08X" % v for v in fields) + name)
        self.out.write(b"\0" * (-(110 + len(name)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def folder(self, path):
        path = path.rstrip("/")
        if not path or path in self.dirs:
            return
        self.folder(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, path, data, mode=0o755):
        self.folder(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, data)

    def symlink(self, path, target):
        self.folder(os.path.dirname(path))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def char_device(self, path, major, minor):
        self.folder(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def build_initramfs(path, kernel, busybox, init_script, files=None, modules=(),
                    softdeps=True, compress=False):
    """Writes an initramfs to `path`: busybox with all its applets, `init_script`
    (text) as /init, `files` ({guest path: host path or bytes}) and the
    `modules` with their dependencies under /lib/modules/VERSION, loaded in
    order by /sbin/load-modules (which exits non-zero when a required one
    fails). Returns the module list (relative paths) in load order."""
    archive = _Cpio()
    for folder in ("/bin", "/sbin", "/dev", "/proc", "/sys", "/tmp", "/mnt", "/etc", "/root"):
        archive.folder(folder)
    # The kernel opens the console before /init can mount devtmpfs.
    archive.char_device("/dev/console", 5, 1)
    with open(busybox, "rb") as f:
        archive.file("/bin/busybox", f.read())
    listed = subprocess.run([busybox, "--list-full"], stdout=subprocess.PIPE,
                            check=True).stdout.decode().split()
    for applet in listed:
        if applet != "bin/busybox":
            archive.symlink("/" + applet, "/bin/busybox")
    archive.file("/init", init_script.encode() if isinstance(init_script, str) else init_script)
    for guest_path, source in sorted((files or {}).items()):
        if isinstance(source, bytes):
            archive.file(guest_path, source)
        else:
            with open(source, "rb") as f:
                archive.file(guest_path, f.read(), stat.S_IMODE(os.stat(source).st_mode))
    load = resolve_modules(kernel, modules, softdeps) if modules else []
    lines = []
    for relative, required in load:
        guest = "/lib/modules/%s/%s" % (kernel.version, relative)
        with open(os.path.join(kernel.modules, relative), "rb") as f:
            archive.file(guest, f.read(), 0o644)
        if required:
            lines.append('insmod %s || { echo "load-modules: %s failed"; failed=1; }'
                         % (guest, relative))
        else:
            lines.append("insmod %s 2>/dev/null" % guest)
    archive.file(LOAD_MODULES, ("#!/bin/sh\nfailed=0\n" + "\n".join(lines) +
                                "\nexit $failed\n").encode())
    data = archive.finish()
    if compress:
        data = gzip.compress(data, compresslevel=1)
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)
    return [relative for relative, _ in load]


# --- running qemu ---------------------------------------------------------

class SerialSocket:
    """A serial port the host talks to through a unix socket (qemu listens);
    what the guest sends also goes to `log` when given."""

    def __init__(self, path, log=None):
        self.path = path
        self.log = log

    def connect(self, deadline=30.0):
        end = time.monotonic() + deadline
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self.path)
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)  # qemu creates the socket while it starts


NBDKIT = "nbdkit"
NBDKIT_START = 30.0


class VolatileDisk:
    """A raw image behind a disk cache that a power cut empties: nbdkit's
    cache filter keeps every write in a file of its own (unlinked, under
    `folder`) and hands it to the image only when the guest flushes, so a
    write that no flush followed is gone once nbdkit is killed. qemu reaches
    it through a unix socket; a Guest given it kills it with qemu."""

    def __init__(self, image, folder, log=None):
        if shutil.which(NBDKIT) is None:
            raise Unavailable(NBDKIT + " is not installed (Debian package nbdkit)")
        self.socket = os.path.join(folder, "nbd.sock")
        pidfile = os.path.join(folder, "nbdkit.pid")
        for old in (self.socket, pidfile):
            if os.path.exists(old):
                os.remove(old)
        output = open(log, "wb") if log else subprocess.DEVNULL
        self.process = subprocess.Popen(
            [NBDKIT, "--foreground", "--exit-with-parent", "-U", self.socket, "-P", pidfile,
             "--filter=cache", "file", "file=" + image, "cache=writeback"],
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            env=dict(os.environ, TMPDIR=folder), start_new_session=True)
        if log:
            output.close()
        # The pid file is written once the socket is listening.
        end = time.monotonic() + NBDKIT_START
        while not os.path.exists(pidfile):
            if self.process.poll() is not None or time.monotonic() > end:
                self.kill()
                raise Unavailable("nbdkit did not start: see %s" % log)
            time.sleep(0.01)  # nothing to select on until it listens

    @staticmethod
    def version():
        out = subprocess.run([NBDKIT, "--version"], stdout=subprocess.PIPE).stdout.decode()
        return out.strip() or "nbdkit ?"

    def drive(self):
        # cache=writeback: the guest sees a disk with a write cache and sends
        # its flushes on, which is what the model needs.
        return "file=nbd:unix:%s,if=virtio,format=raw,cache=writeback" % self.socket

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()


class Guest:
    """One qemu-system-x86_64 run. `serials`: ttyS0, ttyS1, ... each a host
    file path (what the guest writes) or a SerialSocket. `disks`: raw images
    on virtio-blk, each a path, (path, cache mode) or a VolatileDisk. `net`:
    qemu arguments for the network; none by default."""

    def __init__(self, kernel, initrd, cache=None, disks=(), serials=(), append="",
                 memory=256, cpus=1, net=None, extra=(), pvh=True, disk_cache="writeback",
                 tb_size=256, log=None):
        image = pvh_image(kernel, cache) if (pvh and cache) else None
        self.boot = "pvh" if image else "bzImage"
        self.accel = accelerator()
        command = [QEMU, "-nodefaults", "-no-user-config", "-display", "none",
                   "-no-reboot", "-m", str(memory), "-smp", str(cpus)]
        if self.accel == "kvm":
            command += ["-accel", "kvm", "-cpu", "host"]
        else:
            command += ["-accel", "tcg,tb-size=%d" % tb_size, "-cpu", "max"]
        command += ["-kernel", image or kernel.bzimage, "-initrd", initrd,
                    "-append", ("console=ttyS0 panic=-1 " + append).strip()]
        for number, port in enumerate(serials):
            if isinstance(port, SerialSocket):
                backend = "socket,id=serial%d,path=%s,server=on,wait=off" % (number, port.path)
                if port.log:
                    backend += ",logfile=%s" % port.log
                command += ["-chardev", backend, "-serial", "chardev:serial%d" % number]
            else:
                command += ["-serial", "file:" + port]
        self.volatile = [disk for disk in disks if isinstance(disk, VolatileDisk)]
        for disk in disks:
            if isinstance(disk, VolatileDisk):
                command += ["-drive", disk.drive()]
                continue
            path, mode = (disk, disk_cache) if isinstance(disk, str) else disk
            command += ["-drive", "file=%s,if=virtio,format=raw,cache=%s" % (path, mode)]
        command += list(net) if net else ["-nic", "none"]
        command += list(extra)
        self.command = command
        self.cut = None
        self.log = log
        output = open(log, "wb") if log else subprocess.DEVNULL
        self.started = time.monotonic()
        # A session of its own, so that no signal meant for the test reaches it.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        if log:
            output.close()

    def kill(self):
        """The power cut: qemu dies at once, whatever the guest was doing.
        `cut` tells afterwards whether the guest was still running then.
        A volatile disk dies first: after the cut nothing more reaches its
        image, and the guest cannot see a flush succeed that did not."""
        for disk in self.volatile:
            disk.kill()
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            if self.cut is None:
                self.cut = True
        elif self.cut is None:
            self.cut = False
        return self.process.wait()

    def wait(self, deadline):
        """The exit status once the guest has powered off by itself; None if
        it is still running after `deadline` seconds."""
        try:
            return self.process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.process.poll() is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False


def wait_for_file_text(path, pattern, deadline, guest=None, start=0):
    """Waits until `pattern` (bytes regex) appears in the file a serial port
    writes, from offset `start`; returns the match, or None at the deadline
    or when the guest has ended without it."""
    regex = re.compile(pattern)
    end = time.monotonic() + deadline
    while True:
        ended = guest is not None and not guest.running()
        try:
            with open(path, "rb") as f:
                f.seek(start)
                match = regex.search(f.read())
        except FileNotFoundError:
            match = None
        if match:
            return match
        if ended or time.monotonic() > end:
            return None
        time.sleep(0.02)  # polling a file: there is nothing to select on
