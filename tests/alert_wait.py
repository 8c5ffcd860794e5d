"""The alert's second as a piped run meets it, on either platform."""
import subprocess
import time


def time_the_alert(command, folder, env, refused_line):
    """Pipes in a code twice, then a third code once the screen ends with
    `refused_line`; returns (seconds until the screen went on, the screen
    after the alert, exit status)."""
    program = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        program.stdin.write(b"A1\nA1\n")
        program.stdin.flush()
        screen = b""
        while not screen.endswith(refused_line):
            more = program.stdout.read1(65536)
            if not more:
                raise AssertionError("no refusal on screen: %r" % screen)
            screen += more
        began = time.monotonic()
        program.stdin.write(b"A2\n")
        program.stdin.close()
        rest = program.stdout.read1(65536)
        waited = time.monotonic() - began
        rest += program.stdout.read()
        return waited, rest, program.wait(timeout=60)
    finally:
        program.kill()
        program.wait()
