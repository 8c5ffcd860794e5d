"""Writes the fuzzer's seed corpus, tests/fuzz/seeds/: a few sessions in the
target's input form, each reaching a part of the editor that random bytes
find late (escape sequences, UTF-8, a full line, pauses). Run it after a
change of the input form; the files it writes are kept in the repository.

A session is a width and a list of (pause before, key bytes) parts."""
import os

FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")

SESSIONS = {
    "codes": (0, [(False, b"859\r859\r\r\r4711\r\n")]),
    "wrapped_erase": (12, [(False, b"Kod-a\x1d\x04\t" * 3 + b"\x08" * 10 + b"\x7fZ\r")]),
    "cursor_keys": (80, [(False, b"\x1b[A\x1b[1;5C\x1bOP\x1b[[A\x1b[15~12\x1bx3\r")]),
    "lone_esc": (0, [(False, b"A\x1b"), (True, b"[B"), (False, b"\x1b["), (True, b"C\r")]),
    "utf8": (40, [(False, "ěščř€😀".encode() + b"\x08\x08\xc3A\xe2\x82\r")]),
    "utf8_pause": (0, [(False, b"\xe2\x82"), (True, b"\xac"), (False, b"\xc4"), (True, b"\x8d\r")]),
    "c1": (30, [(False, b"A\x9bB\xc2\x85C\x80\xff\xe0\x82\x85\r")]),
    "full_line": (20, [(False, b"a" * 253 + "é".encode() + b"b\x08c\r" + b"x" * 300 + b"\n")]),
    "piped_ends": (0, [(False, b"x\r\ny\rz\n\n\x1a\x1a\r\n\x1aw")]),
}


def encode(width, parts):
    """Byte 0 the width (0..63 unknown, else 4 + (b - 64) % 48 columns);
    then a pause byte for each 8 key bytes."""
    keys, pauses = b"", []
    for pause, data in parts:
        keys += data
        pauses += [pause] + [False] * (len(data) - 1)
    out = bytearray([0 if width == 0 else 64 + width - 4])
    for at in range(0, len(keys), 8):
        out.append(sum(1 << k for k, p in enumerate(pauses[at:at + 8]) if p))
        out += keys[at:at + 8]
    return bytes(out)


def main():
    os.makedirs(FOLDER, exist_ok=True)
    for name, (width, parts) in SESSIONS.items():
        with open(os.path.join(FOLDER, name), "wb") as f:
            f.write(encode(width, parts))


if __name__ == "__main__":
    main()
