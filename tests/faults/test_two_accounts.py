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

Usage: test_two_accounts.py SCANLOG   (as root, which makes the accounts;
skipped otherwise)
"""
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess

import smb_share
from faultlib import (SameDay, Skipped, assert_whole_screen, cannot_open, program, read_bytes,
                      run_cases, stored)

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "README.md")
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
    assert done.returncode == 0, done.returncode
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
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    found = re.search(r"### The share on a Linux server \(Samba\).*?```ini\n(.*?)```", readme, re.S)
    assert found, "no Samba share section in the README"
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


if __name__ == "__main__":
    run_cases(default_acl_on_a_setgid_folder, umask_002_on_a_setgid_folder,
              control_umask_022_locks_the_second_account_out, readme_samba_share,
              control_share_without_create_mask_and_force_group)
