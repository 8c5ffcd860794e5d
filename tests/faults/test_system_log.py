"""The lines an administrator finds in the system log: the real program
sends each refusal and each write of its lines again to syslog, tag
scanlog with its process id, facility user, while the screen stays as it
is. The program runs in a mount namespace of its own whose /dev/log is a
socket of this case.

Usage: test_system_log.py SCANLOG
"""
import os
import re
import shutil
import socket

from faultlib import (BANNER, DEADLINE, SameDay, Session, Skipped, assert_whole_screen,
                      cannot_open, program, read_bytes, run_cases, work_folder)

# A /dev of the namespace's own: the machine's entries bound back into it,
# and the case's socket as /dev/log; then the program.
NAMESPACE_SETUP = r"""
set -e
machine=$MACHINE_DEV
mkdir "$machine"
mount --rbind /dev "$machine"
mount -t tmpfs -o mode=755 tmpfs /dev
for entry in "$machine"/*; do
    name=${entry##*/}
    if [ -L "$entry" ]; then cp -P "$entry" "/dev/$name"
    elif [ -d "$entry" ]; then mkdir "/dev/$name"; mount --rbind "$entry" "/dev/$name"
    else touch "/dev/$name"; mount --bind "$entry" "/dev/$name"
    fi
done
touch /dev/log
mount --bind "$LOG_SOCKET" /dev/log
exec "$@"
"""

# What glibc's syslog sends: priority (facility * 8 + severity), stamp, tag.
LOG_LINE = re.compile(rb"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d scanlog\[(\d+)\]: (.*)$")
USER_ERROR = 1 * 8 + 3
USER_WARNING = 1 * 8 + 4


def namespace_prefix():
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        raise Skipped("unshare or mount (util-linux) is not installed")
    if os.system("unshare -m%s true 2>/dev/null" % ("" if os.geteuid() == 0 else "r")) != 0:
        raise Skipped("no mount namespace can be made here")
    flags = "-m" if os.geteuid() == 0 else "-rm"
    return ["unshare", flags, "sh", "-c", NAMESPACE_SETUP, "sh"]


class FakeSystemLog:
    def __init__(self, folder):
        self.path = os.path.join(folder, "log.socket")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, 0o666)
        self.socket.settimeout(DEADLINE)

    def next_line(self):
        try:
            return self.socket.recv(65536)
        except socket.timeout:
            raise AssertionError("no line reached the system log")

    def nothing_more(self):
        self.socket.settimeout(0.0)
        try:
            extra = self.socket.recv(65536)
        except BlockingIOError:
            return
        raise AssertionError("an unexpected line in the system log: %r" % extra)


def assert_logged(log, session, priority, text):
    line = log.next_line()
    match = LOG_LINE.match(line)
    assert match, line
    assert int(match.group(1)) == priority, line
    assert int(match.group(2)) == session.process.pid, (line, session.process.pid)
    assert match.group(3) == text, line


def run_station(folder, work, steps, status=0):
    log = FakeSystemLog(folder)
    env = dict(os.environ, LOG_SOCKET=log.path, MACHINE_DEV=os.path.join(folder, "machine-dev"))
    with Session(work, namespace_prefix(), program(), env=env) as session:
        steps(session, log)
        assert session.finish() == status
        log.nothing_more()
    return session


def refusal(folder):
    work = work_folder(folder)
    with SameDay() as name:
        os.mkdir(os.path.join(work, name.decode()))

        def steps(session, log):
            session.enter(b"P1")
            assert_logged(log, session, USER_ERROR, b"open " + name + b": Is a directory")

        # A code refused is told by the status too.
        session = run_station(folder, work, steps, status=3)
    assert_whole_screen(session.screen, [cannot_open(b"P1", name)])


def written_over(folder):
    work = work_folder(folder)
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())

        def steps(session, log):
            session.enter(b"A1")
            with open(day_file, "r+b") as f:
                f.write(b"B1\r\n")
            session.enter(b"A2")
            assert_logged(log, session, USER_WARNING, b"write again " + name +
                          b": another station wrote over or cut off 1 of its lines")

        session = run_station(folder, work, steps)
    assert read_bytes(day_file) == b"B1\r\nA1\r\nA2\r\n"
    screen = re.sub(rb"\d\d:\d\d:\d\d ", b"HH:MM:SS ", session.screen)
    assert screen == (BANNER + b"Kod: A1\r\nHH:MM:SS zapsano A1 do %s\r\n"
                      b"Kod: A2\r\nHH:MM:SS zapsano A2 do %s\r\n"
                      b"HH:MM:SS znovu zapsano A1 do %s\r\nKod: \r\n" % (name, name, name)), screen


if __name__ == "__main__":
    run_cases(refusal, written_over)
