"""A Samba server of the case's own: smbd from Debian's samba package with its
own smb.conf and state folders under a temporary folder, sharing one folder
as guest, listening on 127.0.0.1 and a port of its own only.

The guests reach it through QEMU's user network with restrict=on and a
guestfwd rule whose command is socat to that loopback port, so no packet
leaves the host's loopback.
"""
import os
import shutil
import socket
import subprocess
import time

import guest

SHARE = "share"
# The address the guests see the server at, inside QEMU's user network.
GUEST_SERVER = "10.0.2.100"
GUEST_ADDRESS = "10.0.2.15"
# glibc's conversions, which smbd opens for its DOS code page and UTF-16.
GCONV = "/usr/lib/x86_64-linux-gnu/gconv"

CONFIG = """\
[global]
  server role = standalone server
  smb ports = {port}
  interfaces = {interfaces}
  bind interfaces only = yes
  disable netbios = yes
  private dir = {top}/private
  state directory = {top}/state
  lock directory = {top}/lock
  cache directory = {top}/cache
  pid directory = {top}/run
  ncalrpc dir = {top}/ncalrpc
  binddns dir = {top}/binddns
  log file = {top}/log/smbd.log
  log level = {log_level}
  max log size = 0
  passdb backend = tdbsam:{top}/private/passdb.tdb
  map to guest = Bad User
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  server min protocol = SMB3_11
  usershare path =
[{share}]
  path = {folder}
  read only = no
  guest ok = yes
  guest only = yes
  force user = {user}
  force group = {group}
  create mask = 0666
  directory mask = 0777
{share_options}
"""


def config_text(top, folder, port, log_level="1", user="root", group="root", share_options="",
                interfaces="127.0.0.1"):
    """smb.conf for a server whose state folders are under `top`, sharing
    `folder` as guest on `port` of the `interfaces` (addresses or names)."""
    return CONFIG.format(port=port, top=top, folder=folder, share=SHARE, log_level=log_level,
                         user=user, group=group, share_options=share_options,
                         interfaces=interfaces)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def smbd_path():
    for candidate in (shutil.which("smbd"), "/usr/sbin/smbd"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def guest_files():
    """smbd with its libraries and the character sets it loads, as files for
    a qemu guest: {guest path: host path}."""
    files = guest.program_files(smbd_path(), "/usr/sbin/smbd")
    for name in ("gconv-modules.cache", "IBM850.so", "UTF-16.so"):
        path = os.path.join(GCONV, name)
        if os.path.exists(path):
            files[path] = path
    return files


def smbd_version():
    done = subprocess.run([smbd_path(), "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    return done.stdout.decode(errors="replace").strip()


class Server:
    """smbd in the foreground in its own process group; stop() ends it."""

    def __init__(self, top, folder, log_level="1", user="root", group="root", share_options="",
                 share_section=None):
        """`share_section`, when given, is the whole share section in place
        of the guest share."""
        self.top = top
        self.folder = folder
        self.port = free_port()
        for name in ("private", "state", "lock", "cache", "run", "ncalrpc", "binddns", "log"):
            os.makedirs(os.path.join(top, name), exist_ok=True)
        os.chmod(os.path.join(top, "private"), 0o700)
        self.config = os.path.join(top, "smb.conf")
        text = config_text(top, folder, self.port, log_level, user, group, share_options)
        if share_section is not None:
            text = text[:text.index("[%s]" % SHARE)] + share_section
        with open(self.config, "w") as f:
            f.write(text)
        self.log = os.path.join(top, "log", "smbd.log")
        self.output = open(os.path.join(top, "log", "smbd.stdout"), "ab")
        self.start()

    def start(self):
        """smbd again on the same port, after kill()."""
        self.process = subprocess.Popen(
            [smbd_path(), "--foreground", "--no-process-group", "-s", self.config],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            self._wait_listening()
        except RuntimeError:
            self.stop()
            raise

    def kill(self, signal_number):
        """smbd and every child serving a client, as a crash (SIGKILL) or a
        service stop (SIGTERM) would end them; their locks go with them."""
        try:
            os.killpg(self.process.pid, signal_number)
        except ProcessLookupError:
            pass
        self.process.wait()
        # Children that were busy may outlive the parent for a moment.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                os.killpg(self.process.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.02)
        os.killpg(self.process.pid, 9)

    def _wait_listening(self, deadline=20.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("smbd ended at start (%s): %s" % (
                    self.process.returncode, self.log_text()[-2000:]))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("smbd is not listening on port %d: %s" % (
            self.port, self.log_text()[-2000:]))

    def log_text(self):
        text = ""
        for path in (self.log, self.output.name):
            try:
                with open(path, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def add_account(self, account, password):
        """A Samba password for a local account, as `smbpasswd -a` gives it."""
        done = subprocess.run(["smbpasswd", "-c", self.config, "-s", "-a", account],
                              input=("%s\n%s\n" % (password, password)).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        assert done.returncode == 0, done.stdout

    def guestfwd(self):
        """The -netdev user option that gives the guest the server at
        GUEST_SERVER:445: QEMU runs socat to our loopback port per connection."""
        return "guestfwd=tcp:%s:445-cmd:socat - TCP:127.0.0.1:%d" % (GUEST_SERVER, self.port)

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, 15)
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
            except ProcessLookupError:
                pass
        self.output.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
