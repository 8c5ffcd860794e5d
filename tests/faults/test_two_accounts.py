"""Two station accounts in one group share a folder: the first code of the
day makes the day file as the first account, and the second account must
still be able to add to it. The folder is setgid to the group; the file
then gets the group's write right from a default ACL on the folder, or from
the accounts' umask 002. The control, umask 022 and no ACL, shows what
happens without: every code of the second account is refused all day.

The README's Samba share section, taken from the README, is run the same
way: the first code comes through the share from one account, then a
station on the server under the other account adds its own; without the
section's `create mask` and `force group` it is refused.

With --clean-root, the README's server recipe instead runs as written, as
root, in a clean Debian 12 root (debian_root.py): the install line, the
accounts, the folder, the share section, `testparm -s` (which must warn of
nothing, while the section without `level2 oplocks` must draw its warning)
and smbpasswd. Then the first code of the day comes through the root's own
smbd as st1, stations on the server add theirs as st2 and st1, and the
README's undo must leave no account, group, folder, share or program.

Usage: test_two_accounts.py SCANLOG [--clean-root BUILD]   (as root, which
makes the accounts; skipped otherwise. The clean root is made once into
BUILD/guest-cache, with Debian's packages fetched then.)
"""
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import time

import debian_root
import smb_share
from faultlib import (SameDay, Skipped, assert_whole_screen, cannot_open, program, read_bytes,
                      run_cases, stored)

README = debian_root.README
# The README's headings over its recipes.
SERVER = "The server: one folder for every station"
UNDO = "Undoing it"
TAG = "sl%d" % os.getpid()
GROUP = TAG + "scan"
ACCOUNTS = (TAG + "st1", TAG + "st2")


def tool(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    assert done.returncode == 0, (command, done.stdout)


class Accounts:
    """The group and its two accounts, made for the case and removed after."""

    def __enter__(self):
        if os.geteuid() != 0:
            raise Skipped("only root can make the two accounts")
        for needed in ("useradd", "groupadd", "setpriv"):
            if shutil.which(needed) is None:
                raise Skipped(needed + " is not installed")
        tool("groupadd", "--system", GROUP)
        for account in ACCOUNTS:
            # Each with a group of its own, as a desktop account has; the
            # shared group is a supplementary one.
            tool("useradd", "--system", "--no-create-home", "--user-group",
                 "--groups", GROUP, "--shell", "/usr/sbin/nologin", account)
        return self

    def __exit__(self, *exc):
        for account in ACCOUNTS:
            subprocess.run(["userdel", account], stderr=subprocess.DEVNULL)
        subprocess.run(["groupdel", GROUP], stderr=subprocess.DEVNULL)


def record_as(account, umask, folder, copy, code):
    """One piped code as `account` with `umask`; returns the screen."""
    done = subprocess.run(
        ["setpriv", "--reuid=" + account, "--regid=" + account, "--init-groups", copy],
        input=code + b"\n", cwd=folder, stdout=subprocess.PIPE,
        preexec_fn=lambda: os.umask(umask), timeout=60)
    # A code refused on the screen is told by the status too.
    refused = b" nalze zalozit!" in done.stdout or b" nelze zapsat!" in done.stdout
    assert done.returncode == (3 if refused else 0), (done.returncode, done.stdout)
    return done.stdout


def group_folder(folder, default_acl):
    """The README's folder for the group, and a copy of the program that the
    accounts can reach; returns (program, folder)."""
    copy = os.path.join(folder, "scanlog")
    shutil.copy(program(), copy)
    os.chmod(copy, 0o755)
    work = os.path.join(folder, "scan")
    os.mkdir(work)
    os.chown(work, 0, grp.getgrnam(GROUP).gr_gid)
    os.chmod(work, 0o2775)
    if default_acl:
        if shutil.which("setfacl") is None:
            raise Skipped("setfacl (package acl) is not installed")
        tool("setfacl", "-m", "default:group::rwX,default:other::rX", work)
    return copy, work


def second_account_after_the_first(folder, default_acl, umask, second_stored):
    with Accounts():
        copy, work = group_folder(folder, default_acl)
        with SameDay() as name:
            first, second = ACCOUNTS
            screens = [record_as(first, umask, work, copy, b"ST1-0001"),
                       record_as(second, umask, work, copy, b"ST2-0001"),
                       record_as(first, umask, work, copy, b"ST1-0002")]
            second_outcome = (stored if second_stored else cannot_open)(b"ST2-0001", name)
            for screen, outcome in zip(screens, [stored(b"ST1-0001", name), second_outcome,
                                                 stored(b"ST1-0002", name)]):
                assert_whole_screen(screen, [outcome])
            day_file = os.path.join(work, name.decode())
            expected = (b"ST1-0001\r\n" + (b"ST2-0001\r\n" if second_stored else b"")
                        + b"ST1-0002\r\n")
            assert read_bytes(day_file) == expected, read_bytes(day_file)
            status = os.stat(day_file)
            assert pwd.getpwuid(status.st_uid).pw_name == first
            # The setgid folder gives the file the group, not the account's own.
            assert grp.getgrgid(status.st_gid).gr_name == GROUP
            assert bool(status.st_mode & stat.S_IWGRP) == second_stored, oct(status.st_mode)


def readme_share_section(folder, left_out):
    """The README's Samba share section for `folder` and the case's group,
    without the parameters named in `left_out`."""
    server, = debian_root.readme_blocks(SERVER)
    found = re.search(r"^(\[scan\]\n.*?)^# end of the scanlog share$", server, re.S | re.M)
    assert found, "no Samba share section in the README's server recipe"
    section = found.group(1)
    for old, new in (("/srv/scan", folder), ("@scan", "@" + GROUP),
                     ("force group = scan", "force group = " + GROUP)):
        assert old in section, (old, section)
        section = section.replace(old, new)
    kept = [line for line in section.splitlines()
            if line.split("=")[0].strip() not in left_out]
    assert len(kept) == len(section.splitlines()) - len(left_out), left_out
    return "\n".join(kept) + "\n"


def station_on_the_server_after_the_share(folder, left_out, second_stored):
    """The first code of the day comes through the README's share, as a
    network station's; then a station on the server, another account,
    records into the same day file."""
    for needed in ("smbclient", "smbpasswd"):
        if shutil.which(needed) is None:
            raise Skipped(needed + " is not installed (packages smbclient, samba)")
    if smb_share.smbd_path() is None:
        raise Skipped("smbd (package samba) is not installed")
    with Accounts():
        copy, work = group_folder(folder, default_acl=True)
        top = os.path.join(folder, "samba")
        os.mkdir(top)
        section = readme_share_section(work, left_out)
        share = re.match(r"\[(\w+)\]", section).group(1)
        with smb_share.Server(top, work, share_section=section) as server, SameDay() as name:
            first, second = ACCOUNTS
            for account in ACCOUNTS:
                server.add_account(account, "pw")
            with open(os.path.join(folder, "code.txt"), "wb") as f:
                f.write(b"NET-0001\r\n")
            tool("smbclient", "//127.0.0.1/" + share, "-p", str(server.port), "-s", server.config,
                 "-U", first + "%pw", "-D", ".", "-c",
                 "lcd %s; put code.txt %s" % (folder, name.decode()))
            screen = record_as(second, 0o022, work, copy, b"ST2-0001")
            assert_whole_screen(screen, [(stored if second_stored else cannot_open)(
                b"ST2-0001", name)])
            expected = b"NET-0001\r\n" + (b"ST2-0001\r\n" if second_stored else b"")
            assert read_bytes(os.path.join(work, name.decode())) == expected


def default_acl_on_a_setgid_folder(folder):
    second_account_after_the_first(folder, default_acl=True, umask=0o022, second_stored=True)


def umask_002_on_a_setgid_folder(folder):
    second_account_after_the_first(folder, default_acl=False, umask=0o002, second_stored=True)


def control_umask_022_locks_the_second_account_out(folder):
    second_account_after_the_first(folder, default_acl=False, umask=0o022, second_stored=False)


def readme_samba_share(folder):
    station_on_the_server_after_the_share(folder, left_out=(), second_stored=True)


def control_share_without_create_mask_and_force_group(folder):
    station_on_the_server_after_the_share(folder, left_out=("create mask", "force group"),
                                          second_stored=False)


# --- the README's server recipe, as written, in a clean Debian -------------

def server_undo():
    undo = [block for block in debian_root.readme_blocks(UNDO) if "smb.conf" in block]
    assert len(undo) == 1, "no undo of the server in the README"
    return undo[0]


def recipe_root(build, top, name, *blocks):
    """A copy of the clean root for `blocks` (their packages downloaded), with
    the build's .deb in root's home folder."""
    try:
        cached = debian_root.prepare(build, blocks)
    except debian_root.Unavailable as why:
        raise Skipped(str(why))
    root = debian_root.copy_root(cached, top, name)
    debian_root.deb_into(root, build)
    return root


def server_root(build, top):
    """A clean root with the README's server recipe run in it, as root,
    every command as written; returns (root, transcript)."""
    server, = debian_root.readme_blocks(SERVER)
    root = recipe_root(build, top, "server", server, server_undo())
    return root, debian_root.run(root, server, "server recipe")


def testparm_said(transcript):
    """What testparm wrote to the terminal in the recipe's run."""
    found = re.search(r"^\+ testparm -s\r?\n(.*?)^\+ ", transcript, re.S | re.M)
    assert found, transcript[-3000:]
    return found.group(1)


def accounts_of(root):
    with open(os.path.join(root, "etc", "passwd")) as f:
        users = {line.split(":")[0] for line in f}
    with open(os.path.join(root, "etc", "group")) as f:
        groups = {fields[0]: fields[3].strip().split(",")
                  for fields in (line.split(":") for line in f)}
    return users, groups


SMBD = "exec smbd --foreground --no-process-group --debug-stdout\n"
# The server as it boots with smbd stopped: its network is there, nothing
# answers on it, until a line is written into the pipe.
HELD_SMBD = "read go < /root/start-smbd\n" + SMBD


def serve(root):
    """smbd of the root, as its service would run it, on the loopback of a
    network of its own; returns the session once it answers."""
    smbd = debian_root.Session(root, SMBD, "smbd")
    return answering(smbd)


def serve_held(root):
    """The network smbd will run in, with smbd not started: returns the
    session, and start_held(session, root) starts smbd in it."""
    os.mkfifo(os.path.join(root, "root", "start-smbd"))
    return debian_root.Session(root, HELD_SMBD, "smbd")


def start_held(smbd, root):
    """Starts the smbd serve_held() holds back; returns once it answers."""
    with open(os.path.join(root, "root", "start-smbd"), "w") as pipe:
        pipe.write("go\n")
    return answering(smbd)


def answering(smbd):
    end = time.monotonic() + 60
    while subprocess.run(["nsenter", "--net=" + smbd.network(), "smbclient", "-N", "-L",
                          "127.0.0.1"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL).returncode != 0:
        if not smbd.pump(0.2) or time.monotonic() > end:
            smbd.stop()
            raise AssertionError("smbd does not answer:\n" + smbd.text()[-3000:])
    return smbd


def put_through_share(smbd, folder, data, name, account="st1"):
    """A file written through the share as a network station would."""
    with open(os.path.join(folder, "put.txt"), "wb") as f:
        f.write(data)
    tool("nsenter", "--net=" + smbd.network(), "smbclient", "//127.0.0.1/scan",
         "-U", "%s%%%s" % (account, debian_root.PASSWORD.decode()),
         "-c", "lcd %s; put put.txt %s" % (folder, name))


# A station on the server as st2, then one as st1, each adding a code under
# umask 022; the control: the share section as it stood without level2
# oplocks.
SERVER_CHECK = r"""
record() {{ echo "$2" | setpriv --reuid="$1" --regid="$1" --init-groups sh -c 'umask 022; cd /srv/scan && exec scanlog'; }}
record st2 ST2-0001
record st1 ST1-0002
stat -c 'day file: %U %G %a' /srv/scan/{name}
sed '/level2 oplocks/d' /etc/samba/smb.conf > /tmp/without-level2.conf
testparm -s /tmp/without-level2.conf > /dev/null
"""


def readme_server_recipe_in_a_clean_debian(folder, build):
    server, = debian_root.readme_blocks(SERVER)
    root, transcript = server_root(build, folder)
    said = testparm_said(transcript)
    assert "Loaded services file OK." in said, said
    for bad in ("WARNING", "ERROR", "Error", "can only be set", "Ignoring unknown"):
        assert bad not in said, said
    users, groups = accounts_of(root)
    assert {"st1", "st2"} <= users and sorted(groups.get("scan", [])) == ["st1", "st2"], groups
    status = os.stat(os.path.join(root, "srv", "scan"))
    assert stat.S_IMODE(status.st_mode) == 0o2775, oct(status.st_mode)
    with open(os.path.join(root, "etc", "group")) as f:
        scan_gid = next(int(l.split(":")[2]) for l in f if l.startswith("scan:"))
    assert status.st_gid == scan_gid
    with SameDay() as name:
        # The first code of the day comes through the share.
        smbd = serve(root)
        try:
            put_through_share(smbd, folder, b"NET-0001\r\n", name.decode())
        finally:
            smbd.stop()
        checked = debian_root.run(root, SERVER_CHECK.format(name=name.decode()), "server check")
        day_file = os.path.join(root, "srv", "scan", name.decode())
        assert read_bytes(day_file) == b"NET-0001\r\nST2-0001\r\nST1-0002\r\n", \
            (read_bytes(day_file), checked[-3000:])
    assert "day file: st1 scan 664" in checked, checked[-3000:]
    assert "Level II oplocks can only be set if oplocks are also set" in checked, \
        "the testparm control saw no warning:\n" + checked[-3000:]
    # The README's undo leaves none of it behind.
    undone = debian_root.run(root, server_undo(), "server undo")
    users, groups = accounts_of(root)
    assert not {"st1", "st2"} & users and "scan" not in groups, (users, groups)
    for gone in ("srv/scan", "home/st1", "home/st2", "usr/bin/scanlog"):
        assert not os.path.lexists(os.path.join(root, gone)), (gone, undone[-3000:])
    # smb.conf goes with the packages the recipe brought.
    assert not os.path.exists(os.path.join(root, "etc", "samba", "smb.conf")), undone[-3000:]
    clean = debian_root.prepare(build, (server, server_undo()))
    left = debian_root.left_after_undo(root, clean)
    assert "Deleted user st1." in undone and "Deleted user st2." in undone, undone[-3000:]
    print("server recipe: testparm said %r; the undo left %d packages the system wants: %s"
          % (said.strip(), len(left), " ".join(left)))


if __name__ == "__main__":
    if sys.argv[2:3] == ["--clean-root"]:
        def readme_server_recipe_in_a_clean_debian_12(folder):
            readme_server_recipe_in_a_clean_debian(folder, os.path.abspath(sys.argv[3]))
        run_cases(readme_server_recipe_in_a_clean_debian_12)
    else:
        run_cases(default_acl_on_a_setgid_folder, umask_002_on_a_setgid_folder,
                  control_umask_022_locks_the_second_account_out, readme_samba_share,
                  control_share_without_create_mask_and_force_group)
