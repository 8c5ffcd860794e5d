"""A signal that ends the program while an entry's write may stand in the
file unconfirmed (its flush failed, and so did the cut-back): the write is
looked for first, and the last line says it is stored after all, so that a
rescan after a restart is not stored twice. The program still ends as the
signal would have ended it. Without such a write the signal ends it at once,
but for one last look at its lines: a line written over since the last
look is written again first.

Usage: test_ending_signal.py SCANLOG
"""
import os
import re
import signal

from faultlib import (DEADLINE, SameDay, Session, need_strace, read_bytes, run_cases,
                      strace_prefix, work_folder)


def traced_program(session):
    """strace's child: the signal goes to it, as a kill or Ctrl+C would."""
    pid = session.process.pid
    with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
        return int(children.read().split()[0])


def ended_by(session, number):
    """The input stays open: the signal alone must end the program, also in
    the middle of the quiet wait for keys."""
    os.kill(traced_program(session), number)
    while session._read_some(DEADLINE):
        pass
    status = session.process.wait(timeout=DEADLINE)
    session.process.stdin.close()
    return status


def unsure_write_is_settled_before_the_end(folder):
    need_strace()
    work = work_folder(folder)
    with SameDay() as name:
        log = os.path.join(folder, "strace.log")
        inject = ["fsync:error=EIO:when=1", "ftruncate:error=EIO"]
        with Session(work, strace_prefix(log, inject)) as session:
            session.enter(b"A1")
            status = ended_by(session, signal.SIGTERM)
        assert status == -signal.SIGTERM, status
        tail = session.screen[session.screen.rindex(b"nelze zapsat!"):]
        assert re.fullmatch(rb"nelze zapsat!\r\n\aKod: \r\n\d\d:\d\d:\d\d zapsano A1 do " +
                            re.escape(name) + rb"\r\n", tail), tail
        assert read_bytes(os.path.join(work, name.decode())) == b"A1\r\n"


def nothing_unsure_ends_at_once(folder):
    work = work_folder(folder)
    with SameDay() as name:
        with Session(work) as session:
            session.enter(b"A1")
            os.kill(session.process.pid, signal.SIGTERM)
            status = session.process.wait(timeout=DEADLINE)
        assert status == -signal.SIGTERM, status
        assert read_bytes(os.path.join(work, name.decode())) == b"A1\r\n"


def written_over_line_is_mended_before_the_end(folder):
    """Five codes, the third then written over in place with bytes of the
    same length, as a resend does, and the station ended at once, before
    its next quiet look: by the end of input and by each ending signal it
    writes the line again first. SIGKILL is the control: nothing mends."""
    endings = [("end of input", None), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP),
               ("SIGINT", signal.SIGINT), ("SIGKILL", signal.SIGKILL)]
    for what, number in endings:
        work = work_folder(folder, what.replace(" ", "-"))
        with SameDay() as name:
            path = os.path.join(work, name.decode())
            with Session(work) as session:
                for code in (b"A1", b"A2", b"A3", b"A4", b"A5"):
                    session.enter(code)
                with open(path, "r+b") as day:
                    day.seek(8)
                    day.write(b"B3")
                if number is None:
                    status = session.finish()
                else:
                    os.kill(session.process.pid, number)
                    while session._read_some(DEADLINE):
                        pass
                    status = session.process.wait(timeout=DEADLINE)
            content = read_bytes(path)
        overwritten = b"A1\r\nA2\r\nB3\r\nA4\r\nA5\r\n"
        if number == signal.SIGKILL:
            assert content == overwritten, (what, content)
            continue
        assert status == (0 if number is None else -number), (what, status)
        assert content == overwritten + b"A3\r\n", (what, content)
        assert re.search(rb"\r\n\d\d:\d\d:\d\d znovu zapsano A3 do " + re.escape(name) +
                         rb"\r\n$", session.screen), (what, session.screen[-120:])


if __name__ == "__main__":
    run_cases(unsure_write_is_settled_before_the_end, nothing_unsure_ends_at_once,
              written_over_line_is_mended_before_the_end)
