"""An NFS server and its clients, all qemu guests of the case's own: the
server runs the kernel's nfsd with rpcbind, rpc.mountd and rpc.statd (the
host's nfs-kernel-server, nfs-common and rpcbind, copied into the guest),
exporting a tmpfs folder; each client mounts it with mount.nfs and keeps
its NFSv3 locks through rpcbind and rpc.statd of its own.

Each client is joined to a network card of the server's by a qemu socket
netdev, a pair of UDP ports on 127.0.0.1 that carries the cards' frames:
client N is 10.0.N.2, the server 10.0.N.1 (and more) on that
card. No packet reaches a host network.

The host drives every guest through its third serial port, one command a
line, and reads the guest's results, each framed as "@@ KIND FOLDER SIZE\n"
and SIZE bytes, from its second; the console tells how far the guest is.
  PHASE FOLDER MODE SECONDS PAUSE NAME OPTIONS  prepare FOLDER (the server)
      or mount it with OPTIONS (a client); unless MODE is none, the station
      NAME then waits for GO, runs /station there and sends its screen
  SERVE CONFIG  the server stops nfsd (or nfs-ganesha) and serves the export
      with nfs-ganesha and /etc/ganesha/CONFIG.conf
  DUMP FOLDER FILE  the server sends FILE of FOLDER
  OFF  power off
"""
import collections
import glob
import gzip
import os
import re
import shutil
import subprocess
import time

import guest
import smb_share

MODULES = ["virtio_pci", "virtio_net", "nfsd", "nfsv3", "nfsv4"]

TOOLS = {  # in the guest: on the host, Debian package
    "/usr/sbin/rpcbind": ("/usr/sbin/rpcbind", "rpcbind"),
    "/usr/sbin/rpc.statd": ("/usr/sbin/rpc.statd", "nfs-common"),
    "/sbin/mount.nfs": ("/sbin/mount.nfs", "nfs-common"),
    "/usr/sbin/rpc.mountd": ("/usr/sbin/rpc.mountd", "nfs-kernel-server"),
    "/usr/sbin/rpc.nfsd": ("/usr/sbin/rpc.nfsd", "nfs-kernel-server"),
    "/usr/sbin/exportfs": ("/usr/sbin/exportfs", "nfs-kernel-server"),
    # A server that keeps its state on disk tells its clients it rebooted.
    "/usr/sbin/sm-notify": ("/usr/sbin/sm-notify", "nfs-common"),
}
# libtirpc reads its transports from /etc/netconfig, and the RPC daemons
# look up their program numbers in /etc/rpc.
HOST_FILES = ["/etc/netconfig", "/etc/rpc", "/etc/services", "/etc/protocols"]

# rpcbind drops to _rpc; statd keeps root when its folder is root's.
PASSWD = """root:x:0:0:root:/root:/bin/sh
_rpc:x:102:65534::/run/rpcbind:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
"""
GROUP = "root:x:0:\nnogroup:x:65534:\n"

# nfsd and lockd refuse new locks for a grace period after they start
# (90 s and 50 s by default), for clients of a previous run to reclaim
# theirs; there are none here. The lease stays at its 90 s.
GRACE_SECONDS = 10

# The server's address on each client's network ends in this number, one
# for each server in turn, so that no client takes the NFSv4 state it had
# with one server (its client ID, its session) to the next.
SERVER_HOSTS = {"nfsd": 1, "ganesha-attr0": 3, "ganesha-defaults": 4}

# The host's end of a guest: commands come in on its third serial port, and
# go out on its second, each a line or, from send, a line that says what
# the bytes after it are.
SERIAL_LINK = r"""stty -F /dev/ttyS1 raw -echo
stty -F /dev/ttyS2 raw -echo
exec 3</dev/ttyS2 4>/dev/ttyS1
send() {  # KIND FOLDER FILE
  if [ -f "$3" ]; then size=$(wc -c < "$3"); else size=0; fi
  printf '@@ %s %s %d\n' "$1" "$2" "$size" >&4
  [ "$size" -gt 0 ] && cat "$3" >&4
}
"""

# The start of every guest's /init: its file systems, its modules, and
# each station.KEY=VALUE of the kernel's command line as $ST_KEY.
BOOT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /run && mount -t tmpfs run /run
for word in $(cat /proc/cmdline); do
  case "$word" in station.*=*) key=${word#station.}; eval "export ST_${key%%=*}='${word#*=}'";; esac
done
/sbin/load-modules || echo "STATION-FAILED modules"
hostname "$ST_host"
ln -s /proc/mounts /etc/mtab
"""

INIT = (BOOT + r"""mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/ganesha \
  /var/run/ganesha
chown _rpc /run/rpcbind
: > /var/lib/nfs/etab; : > /var/lib/nfs/rmtab
ip link set lo up
# The card's MAC names the client at its other end.
for card in /sys/class/net/eth*; do
  number=$(( 0x$(cut -d: -f6 "$card/address") ))
  ip link set "${card##*/}" up
  if [ "$ST_role" = server ]; then
    # One address for each server that will answer here in turn.
    for host in {hosts}; do ip addr add "10.0.$number.$host/24" dev "${card##*/}"; done
  else
    ip addr add "10.0.$number.2/24" dev "${card##*/}"
    network="10.0.$number"
  fi
done
rpcbind || echo "STATION-FAILED rpcbind"
rpc.statd --no-notify || echo "STATION-FAILED statd"
if [ "$ST_role" = server ]; then
  mount -t tmpfs export /mnt
  chmod 777 /mnt
  mount -t nfsd nfsd /proc/fs/nfsd
  echo "/mnt *(rw,sync,no_subtree_check,no_root_squash,insecure,fsid=1)" > /etc/exports
  exportfs -ra || echo "STATION-FAILED exportfs"
  rpc.mountd || echo "STATION-FAILED mountd"
  echo {grace} > /proc/fs/nfsd/nfsv4gracetime
  # lockd's parameter takes no trailing newline.
  printf {grace} > /sys/module/lockd/parameters/nlm_grace_period
  rpc.nfsd 8 || echo "STATION-FAILED nfsd"
  echo "nfsd versions $(cat /proc/fs/nfsd/versions), lease $(cat /proc/fs/nfsd/nfsv4leasetime) s"
  # Nothing to reclaim, but the grace period runs its course all the same.
  sleep $(( {grace} + 1 ))
fi
# Booted quietly; from here on the console keeps the kernel's notices
# (a server not responding, a task blocked and its stack) as evidence.
echo 7 > /proc/sys/kernel/printk
""" + SERIAL_LINK + r"""echo READY
while read -r command folder mode seconds pause name host options <&3; do
  case "$command" in
  PHASE)
    if [ "$ST_role" = server ]; then
      mkdir -m 777 "/mnt/$folder" && echo "PREPARED $folder"
    elif mount.nfs "$network.$host:/mnt" /mnt -o "$options"; then
      grep ' /mnt ' /proc/mounts
      echo "MOUNTED $folder"
    else
      echo "STATION-FAILED mount $folder"
      continue
    fi
    if [ "$mode" != none ]; then
      read -r go <&3
      echo GO
      rm -f /tmp/screen /tmp/screen.fifo /tmp/strace
      (cd "/mnt/$folder" && ST_name=$name ST_mode=$mode ST_seconds=$seconds ST_pause=$pause \
        sh /station)
      send screen "$folder" /tmp/screen
      [ -f /tmp/strace ] && send strace "$folder" /tmp/strace
    fi
    [ "$ST_role" = server ] || umount /mnt || echo "STATION-FAILED umount $folder"
    echo "PHASE-DONE $folder"
    ;;
  SERVE)
    # nfsd gives way to nfs-ganesha for the phases that follow, each
    # configuration in turn; nfsd is never started again.
    if pidof rpc.mountd > /dev/null; then
      rpc.nfsd 0; exportfs -au; kill $(pidof rpc.mountd)
    fi
    [ -f /run/ganesha.pid ] && kill "$(cat /run/ganesha.pid)"
    while pidof ganesha.nfsd > /dev/null; do usleep 50000; done
    ganesha.nfsd -F -f "/etc/ganesha/$folder.conf" -L "/tmp/$folder.log" -p /run/ganesha.pid &
    tries=0
    # Listening on port 2049 (0801), over IPv4 or IPv6.
    until grep -Eq ':0801 0+:0000 0A' /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
      tries=$((tries + 1))
      [ $tries -gt 600 ] && break
      usleep 50000
    done
    if [ $tries -gt 600 ] || ! pidof ganesha.nfsd > /dev/null; then
      tail -20 "/tmp/$folder.log"
      echo "STATION-FAILED ganesha $folder"
    else
      echo "SERVING $folder"
    fi
    ;;
  DUMP)
    send file "$folder" "/mnt/$folder/$mode"
    echo "DUMPED $folder"
    ;;
  OFF)
    dmesg | tail -40
    break
    ;;
  esac
done
poweroff -f
""").replace("{grace}", str(GRACE_SECONDS)).replace(
    "{hosts}", " ".join(str(host) for host in sorted(SERVER_HOSTS.values())))

# nfs-ganesha's configurations, /etc/ganesha/NAME.conf in the server: its
# defaults, and an export that keeps no attributes cached.
GANESHA_CONFIG = """\
NFS_CORE_PARAM {{ Protocols = 3, 4; Enable_NLM = true; Enable_RQUOTA = false; }}
NFSV4 {{ Graceless = true; }}
NFS_KRB5 {{ Active_krb5 = false; }}
LOG {{ Default_Log_Level = EVENT; }}
EXPORT {{
  Export_Id = 1; Path = /mnt; Pseudo = /mnt; Filesystem_Id = 1.1;
  Access_Type = RW; Squash = No_Root_Squash; SecType = sys;
  Protocols = 3, 4; Transports = TCP;
  {export}
  FSAL {{ Name = VFS; }}
}}
"""
GANESHA_EXPORTS = {"ganesha-defaults": "", "ganesha-attr0": "Attr_Expiration_Time = 0;"}


# What one guest does in a phase; options None on the server.
Work = collections.namedtuple("Work", "name mode seconds pause options")

FRAME = re.compile(rb"@@ (\w+) (\S+) (\d+)\n")


def missing_tools():
    """None when the host has what the guests need, else the reason."""
    for host, package in TOOLS.values():
        if not os.access(host, os.X_OK):
            return "%s is not installed (Debian package %s)" % (host, package)
    for path in HOST_FILES:
        if not os.path.exists(path):
            return path + " is missing"
    if shutil.which("ldd") is None:
        return "ldd is not installed (Debian package libc-bin)"
    return None


def ganesha_files(cache):
    """nfs-ganesha with its VFS back end from Debian's packages, unpacked
    under `cache` (never installed on the host), as files for the server
    guest: {guest path: host path or bytes}. Raises guest.Unavailable."""
    depends = subprocess.run(["apt-cache", "depends", "nfs-ganesha"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    packages = ["nfs-ganesha", "nfs-ganesha-vfs"] + re.findall(r"Depends: (libntirpc\S*)",
                                                               depends)
    files = {}
    for package in packages:
        tree = guest.unpack_package(cache, package)
        for folder, _, names in os.walk(os.path.join(tree, "usr")):
            for name in names:
                path = os.path.join(folder, name)
                if "/share/" not in path and os.path.isfile(path):
                    files[path[len(tree):]] = path
    daemon = [path for inside, path in files.items() if inside == "/usr/bin/ganesha.nfsd"]
    if not daemon:
        raise guest.Unavailable("nfs-ganesha holds no /usr/bin/ganesha.nfsd")
    # The libraries the host has; the unpacked ones are found where they lie.
    folders = sorted({os.path.dirname(path) for path in files.values() if ".so" in path})
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(folders))
    for path in [p for p in files.values() if ".so" in p] + daemon:
        out = subprocess.run(["ldd", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=env).stdout.decode(errors="replace")
        if "not found" in out:
            raise guest.Unavailable("nfs-ganesha needs a library the host lacks:\n" + out)
        for library in re.findall(r"=>\s*(/\S+)\s+\(0x", out):
            if not library.startswith(cache):
                files[library] = library
    # Its NFSv4 names of users go through libnfsidmap and its nsswitch
    # plugin, which want a domain.
    plugin = glob.glob("/usr/lib/x86_64-linux-gnu/libnfsidmap/nsswitch.so") + \
        glob.glob("/lib/x86_64-linux-gnu/libnfsidmap/nsswitch.so")
    if not plugin:
        raise guest.Unavailable("libnfsidmap's nsswitch.so is not installed (Debian package "
                                "libnfsidmap1)")
    files.update(guest.program_files(plugin[0], "/usr/lib/x86_64-linux-gnu/libnfsidmap/"
                                     "nsswitch.so"))
    files["/etc/idmapd.conf"] = b"[General]\nDomain = localdomain\n"
    for name, export in GANESHA_EXPORTS.items():
        files["/etc/ganesha/%s.conf" % name] = GANESHA_CONFIG.format(export=export).encode()
    return files


def ganesha_version(cache):
    """The unpacked package's version, from its changelog's first line."""
    changelog = os.path.join(cache, "root-nfs-ganesha", "usr", "share", "doc", "nfs-ganesha",
                             "changelog.Debian.gz")
    try:
        with gzip.open(changelog, "rt", errors="replace") as f:
            match = re.match(r"\S+ \(([^)]+)\)", f.readline())
    except OSError:
        match = None
    return "nfs-ganesha " + (match.group(1) if match else "?")


def tools_version():
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}, ",
                           "nfs-kernel-server", "rpcbind"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.stdout.decode(errors="replace").strip(", ") or "?"


class Machine:
    """One guest: its console, its results and the host's end of its
    command line."""

    def __init__(self, lab, name, role, nics, strace, disks=(), label=None, append="",
                 memory=256):
        """`label` names its files in lab.top (one boot of a server that is
        booted again); `append` adds to the kernel's command line."""
        self.name = name
        label = label or name
        self.console = os.path.join(lab.top, label + ".console")
        self.results = os.path.join(lab.top, label + ".results")
        control = guest.SerialSocket(os.path.join(lab.top, label + ".control.sock"))
        line = "quiet station.host=%s station.role=%s nfs.nfs4_unique_id=%s %s" % (
            name, role, name, append)
        if strace:
            line += " station.strace=" + strace
        self.vm = guest.Guest(lab.kernel, lab.initrd, cache=lab.cache, disks=disks,
                              serials=[self.console, self.results, control],
                              append=line.strip(), net=nics, memory=memory,
                              cpus=2 if role == "server" else 1,
                              log=os.path.join(lab.top, label + ".qemu"))
        try:
            self.control = control.connect()
        except OSError as why:
            self.vm.kill()
            raise AssertionError("%s: no serial socket: %s\n%s" % (name, why, tail(self.vm.log)))
        self.seen = 0

    def send(self, line):
        self.control.sendall(line.encode() + b"\n")

    def expect(self, text, deadline):
        """Waits for `text` on the console after what was seen before; fails
        the phase on STATION-FAILED or at the deadline."""
        match = guest.wait_for_file_text(self.console, rb"(%s|STATION-FAILED[^\n]*)\r?\n" %
                                         re.escape(text.encode()), deadline, self.vm, self.seen)
        if match is None or match.group(1).startswith(b"STATION-FAILED"):
            raise AssertionError("%s did not get to %r:\n%s" % (
                self.name, text, tail(self.console)))
        self.seen += match.end()

    def result(self, kind, folder, deadline=30.0):
        """The frame's bytes. The console may tell the frame was sent before
        the serial port has passed all of it on: waits for the rest."""
        end_by = time.monotonic() + deadline
        while True:
            with open(self.results, "rb") as f:
                data = f.read()
            at = 0
            while True:
                match = FRAME.search(data, at)
                if match is None:
                    break
                end = match.end() + int(match.group(3))
                if (match.group(1), match.group(2)) == (kind.encode(), folder.encode()):
                    if end <= len(data):
                        return data[match.end():end]
                    break
                at = end
            if time.monotonic() > end_by:
                raise AssertionError("%s sent no whole %s of %s" % (self.name, kind, folder))
            time.sleep(0.05)  # a file qemu writes: nothing to select on


def guest_files(station_files, clients, strace=""):
    """What every guest of a lab holds besides busybox: `station_files`, the
    NFS programs with their libraries, and the host names of the links."""
    files = dict(station_files)
    for inside, (host, _) in TOOLS.items():
        files.update(guest.program_files(host, inside))
    for path in HOST_FILES:
        files[path] = path
    if strace:
        files.update(guest.program_files(shutil.which("strace"), "/bin/strace"))
    hosts = ["127.0.0.1 localhost"]
    for number in range(1, clients + 1):
        hosts += ["10.0.%d.1 server" % number, "10.0.%d.2 G%d" % (number, number)]
    files.update({"/etc/passwd": PASSWD.encode(), "/etc/group": GROUP.encode(),
                  "/etc/hosts": ("\n".join(hosts) + "\n").encode(),
                  "/etc/nsswitch.conf": b"passwd: files\ngroup: files\nhosts: files\n"})
    return files


def links(clients, capture=None):
    """qemu's network arguments: the server's (a card for each client) and
    each client's. The ports stay the same for a server booted again, so
    its clients find it where it was. With `capture` (a folder), the
    frames of each of the server's cards go to wireN.pcap in it."""
    # Each link is a pair of UDP ports on 127.0.0.1, one frame a
    # datagram: the socket netdev's TCP connection held NFS's small
    # frames back (a client station's codes came eight times slower).
    ports = [(smb_share.free_port(), smb_share.free_port()) for _ in range(clients)]
    server, each = [], []
    for number, (server_port, client_port) in enumerate(ports, 1):
        server += ["-netdev", "socket,id=n%d,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d"
                   % (number, client_port, server_port),
                   "-device", "virtio-net-pci,netdev=n%d,mac=52:54:00:12:00:%02x"
                   % (number, number)]
        if capture:
            server += ["-object", "filter-dump,id=wire%d,netdev=n%d,file=%s" % (
                number, number, os.path.join(capture, "wire%d.pcap" % number))]
        each.append(["-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d"
                     % (server_port, client_port),
                     "-device", "virtio-net-pci,netdev=n0,mac=52:54:00:12:01:%02x" % number])
    return server, each


def tail(path, count=3000):
    try:
        with open(path, "rb") as f:
            return f.read()[-count:].decode(errors="replace")
    except OSError as why:
        return str(why)


class Lab:
    """The server and `clients` client guests, booted once."""

    def __init__(self, kernel, busybox, cache, top, station_files, clients, strace="",
                 capture=False):
        """station_files also holds what only the server needs (nfs-ganesha);
        `capture` keeps the server's frames in top."""
        self.kernel = kernel
        self.capture = top if capture else None
        self.serving = "nfsd"
        self.strace = strace
        self.cache = cache
        self.top = top
        self.initrd = os.path.join(top, "initrd")
        guest.build_initramfs(self.initrd, kernel, busybox, INIT,
                              guest_files(station_files, clients, strace), modules=MODULES)
        self.server = None
        self.clients = []
        self.clients_wanted = clients

    def __enter__(self):
        try:
            self._boot()
        except BaseException:
            self.stop()
            raise
        return self

    def _boot(self):
        server_nics, client_nics = links(self.clients_wanted, self.capture)
        self.server = Machine(self, "server", "server", server_nics, self.strace)
        for number, nics in enumerate(client_nics, 1):
            self.clients.append(Machine(self, "G%d" % number, "client", nics, self.strace))
        for machine in [self.server] + self.clients:
            machine.expect("READY", 600)

    def run(self, folder, work, day, deadline, server="nfsd"):
        """One phase: {machine: Work}, served by nfsd or the nfs-ganesha
        configuration named; returns ({station name: screen}, the server's
        day file)."""
        if server != self.serving:
            self.server.send("SERVE " + server)
            self.server.expect("SERVING " + server, 120)
            self.serving = server
        server_work = work.get(self.server, Work("-", "none", 0, 0, None))
        self.server.send(phase_command(folder, server_work, server))
        self.server.expect("PREPARED " + folder, 60)
        clients = [machine for machine in self.clients if machine in work]
        for machine in clients:
            machine.send(phase_command(folder, work[machine], server))
        for machine in clients:
            machine.expect("MOUNTED " + folder, 120)
        stations = list(work)
        for machine in stations:
            machine.send("GO")
        if server_work.mode == "none":
            self.server.expect("PHASE-DONE " + folder, 30)
        for machine in stations:
            machine.expect("PHASE-DONE " + folder, deadline)
        screens = {work[machine].name: machine.result("screen", folder) for machine in stations}
        self.server.send("DUMP %s %s" % (folder, day))
        self.server.expect("DUMPED " + folder, 120)
        return screens, self.server.result("file", folder)

    def stop(self):
        for machine in self.clients + ([self.server] if self.server else []):
            try:
                machine.send("OFF")
            except OSError:
                pass
        for machine in self.clients + ([self.server] if self.server else []):
            if machine.vm.wait(20) is None:
                machine.vm.kill()
            machine.control.close()

    def __exit__(self, *exc):
        self.stop()
        return False


def phase_command(folder, work, server):
    return "PHASE %s %s %d %d %s %d %s" % (folder, work.mode, work.seconds,
                                            int(work.pause * 1e6), work.name,
                                            SERVER_HOSTS[server], work.options or "-")
