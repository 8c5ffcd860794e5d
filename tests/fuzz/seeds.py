"""Writes the fuzzer's seed corpus, tests/fuzz/seeds/: a few sessions in the
target's input form, each reaching a part of the editor that random bytes
find late (escape sequences, UTF-8, a full line, pauses). Run it after a
change of the input form; the files it writes are kept in the repository.

A session is a width and a list of (pause before, key bytes) parts, on a
UTF-8 terminal unless its name says latin2."""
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
    "wide": (10, [(False, "abcd漢\x7fZ\r漢字漢字\x7f\x7f漢\r".encode())]),
    "combining": (8, [(False, "\u0301\x7fabé\u0301\x7fe\u0301x\x7f\x7f\r".encode())]),
    "cut_joined": (0, [(False, b"\xe2\x82\x7f\x82\xac\xf0\x9f"), (True, b"\x98\x80\r")]),
    "drawn_nothing": (10, [(False, "q😀\x7fzA\u200bB\ufeff❤\ufe0f\x7fA\ufe0f\x7fé\u034f\x7f\r".encode())]),
    "latin2": (12, [(False, "ěšťVÝŠTĚŠÍN".encode("iso-8859-2") + b"\x7f\x9b\x7fX\r")]),
}


def encode(name, width, parts):
    """Byte 0 the character set (bit 7: 8-bit) and the width (below 32
    unknown; else 32 + width - 2 on UTF-8, 32 + width - 1 on 8-bit); then
    a pause byte for each 8 key bytes."""
    keys, pauses = b"", []
    for pause, data in parts:
        keys += data
        pauses += [pause] + [False] * (len(data) - 1)
    single = name.startswith("latin2")
    out = bytearray([(0x80 if single else 0) | (0 if width == 0 else 32 + width - 2 + single)])
    for at in range(0, len(keys), 8):
        out.append(sum(1 << k for k, p in enumerate(pauses[at:at + 8]) if p))
        out += keys[at:at + 8]
    return bytes(out)


def main():
    os.makedirs(FOLDER, exist_ok=True)
    for name, (width, parts) in SESSIONS.items():
        with open(os.path.join(FOLDER, name), "wb") as f:
            f.write(encode(name, width, parts))


if __name__ == "__main__":
    main()
