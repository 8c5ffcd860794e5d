"""A relay between one guest and smbd that reads the SMB2 traffic as it
passes, so a case can strike at the worst moment of an entry: hold the
guest's next WRITE, or act right after the server granted it a lock (tell
the case, or freeze the link, cut it and keep it down a while, then cut
again at the FLUSH after the client's resend; or drop smbd's side at once
and keep the guest's silent, as a server that rebooted behind a client
that has not noticed), or keep the guest's next entry waiting at its lock.

Each guest gets a relay of its own: its guestfwd runs socat to the relay's
loopback port, and the relay connects on to smbd's port for every
connection the guest opens (again after a reconnect). When either side
closes, the other is closed too, as a dropped network would.

Framing: a 4-byte length (the first byte zero), then one SMB2 message or
a compound of several, each a 64-byte header with the command at offset
12, the status at 8, the next header's offset at 20 and the message id at
24. Encrypted traffic (a transform header) passes unread.
"""
import collections
import socket
import struct
import threading
import time

FLUSH = 0x0007
WRITE = 0x0009
LOCK = 0x000A
CREATE = 0x0005
SET_INFO = 0x0011
# The commands by number, for counting what a station asks.
COMMANDS = ["NEGOTIATE", "SESSION_SETUP", "LOGOFF", "TREE_CONNECT", "TREE_DISCONNECT",
            "CREATE", "CLOSE", "FLUSH", "READ", "WRITE", "LOCK", "IOCTL", "CANCEL", "ECHO",
            "QUERY_DIRECTORY", "CHANGE_NOTIFY", "QUERY_INFO", "SET_INFO", "OPLOCK_BREAK"]
STATUS_PENDING = 0x00000103
# Flags of one lock element: an unlock carries 4, a lock 1 or 2.
LOCKFLAG_UNLOCK = 0x4
INFO_FILE = 1
FILE_END_OF_FILE_INFORMATION = 20
HEADER = 64
# Where a station's places in line begin, above the file's bytes.
PLACES = 1 << 62


def _headers(message):
    """(offset, command, status, message id) of each header of a compound."""
    at = 0
    found = []
    while at + HEADER <= len(message) and message[at:at + 4] == b"\xfeSMB":
        status, command = struct.unpack_from("<IH", message, at + 8)
        following, = struct.unpack_from("<I", message, at + 20)
        message_id, = struct.unpack_from("<Q", message, at + 24)
        found.append((at, command, status, message_id))
        if following == 0:
            break
        at += following
    return found


def _request_detail(message, at, command):
    """A WRITE's (offset, length); whether a LOCK takes rather than frees;
    the end a SET_INFO gives the file."""
    body = at + HEADER
    if command == WRITE and body + 16 <= len(message):
        length, offset = struct.unpack_from("<IQ", message, body + 4)
        return (offset, length)
    if command == LOCK and body + 24 + 24 <= len(message):
        flags, = struct.unpack_from("<I", message, body + 24 + 16)
        return not flags & LOCKFLAG_UNLOCK
    if command == SET_INFO and body + 32 <= len(message):
        info_type, info_class, length, offset = struct.unpack_from("<BBIH", message, body + 2)
        if (info_type, info_class, length) == (INFO_FILE, FILE_END_OF_FILE_INFORMATION, 8) and \
                at + offset + 8 <= len(message):
            return struct.unpack_from("<Q", message, at + offset)[0]
    return None


def _lock_element(message, at):
    """(flags, offset, length) of a LOCK's first element, or None."""
    body = at + HEADER
    if body + 24 + 24 > len(message):
        return None
    offset, length, flags = struct.unpack_from("<QQI", message, body + 24)
    return (flags, offset, length)


def _create_name(message, at):
    """The path a CREATE opens, relative to the share ('' for its root)."""
    body = at + HEADER
    if body + 48 > len(message):
        return ""
    offset, length = struct.unpack_from("<HH", message, body + 44)
    return message[at + offset:at + offset + length].decode("utf-16-le", "replace")


def command_name(command, detail=None):
    """A request's name as counted: an unlock apart from a lock."""
    name = COMMANDS[command] if command < len(COMMANDS) else "0x%04x" % command
    return name + " (unlock)" if command == LOCK and detail is False else name


# One request the guest sent: when the relay read it, the number of the
# frame it came in (a compound is one frame, one round trip), its command
# name and, for a CREATE, the path.
Request = collections.namedtuple("Request", "time frame name path")


def _read_exactly(sock, count):
    data = b""
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def _read_frame(sock):
    """(whole frame with its length field, message) or None at the end."""
    field = _read_exactly(sock, 4)
    if field is None:
        return None
    length = int.from_bytes(field[1:], "big")
    message = _read_exactly(sock, length)
    if message is None:
        return None
    return field + message, message


class _Link:
    """One guest connection and its connection to smbd."""

    def __init__(self, relay, guest_side, server_side):
        self.relay = relay
        self.guest = guest_side
        self.server = server_side
        self.closed = threading.Event()
        self.thawed = threading.Event()
        self.thawed.set()
        self.pending = {}  # message id -> (command, detail) of the requests
        self.lock_asked = {}  # message id -> a LOCK's (flags, offset, length)
        self.holding = False
        self.freeze_at_write = 0  # seconds, once a lock was granted
        self.then_at_flush = False  # and cut again at the resend's FLUSH
        self.stall_at_write = 0  # the same, for a stall
        self.stalling = False
        self.lock = threading.Lock()

    def start(self):
        for pump in (self._to_server, self._to_guest):
            threading.Thread(target=pump, daemon=True).start()

    def close(self):
        with self.lock:
            if self.closed.is_set():
                return
            self.closed.set()
        for sock in (self.guest, self.server):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _pass_on(self, sock, frame):
        """Sends `frame` once the link is not frozen; False once it is closed."""
        while not self.thawed.wait(0.05):
            if self.closed.is_set():
                return False
        if self.closed.is_set():
            return False
        try:
            sock.sendall(frame)
            return True
        except OSError:
            return False

    def _to_server(self):
        while True:
            got = _read_frame(self.guest)
            if got is None:
                break
            frame, message = got
            held = False
            self.relay._count(message)
            for at, command, _, message_id in _headers(message):
                detail = _request_detail(message, at, command)
                with self.lock:
                    self.pending[message_id] = (command, detail)
                    if command == LOCK:
                        self.lock_asked[message_id] = _lock_element(message, at)
                if command == WRITE:
                    held = held or self.relay._take_hold(self)
                    write = detail
                if command == LOCK and detail is True:
                    self.relay._wait_at_gate(self)
            if held:
                self.relay.held_write = write
                self.relay._wait_release(self)
            if any(c == FLUSH for _, c, _, _ in _headers(message)) and self.relay._cut_at_flush():
                break
            if self.stall_at_write and any(c == WRITE for _, c, _, _ in _headers(message)):
                self.relay.stalled_write = write
                self._stall()
                break
            if self.freeze_at_write and any(c == WRITE for _, c, _, _ in _headers(message)):
                # The write sent under the lock stays on the wire.
                self.thawed.clear()
                time.sleep(self.freeze_at_write)
                # Down a little longer, as a cable pulled: the others take
                # the lock the server freed and write before the guest's
                # client is back to send its write again.
                self.relay.down_until = time.monotonic() + self.relay.DOWN_AFTER_CUT
                self.relay.cuts += 1
                self.relay.flush_cut_armed = self.relay.flush_cut_armed or self.then_at_flush
                break
            if not self._pass_on(self.server, frame):
                break
        self.close()

    def _stall(self):
        """smbd's side ends at once, freeing the lock; the guest's stays open
        and hears nothing until the stall is over, then ends too."""
        self.stalling = True
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.closed.wait(self.stall_at_write)
        self.relay.stalls += 1

    def _to_guest(self):
        while True:
            got = _read_frame(self.server)
            if got is None:
                break
            frame, message = got
            self.relay._delay_answer()
            granted = False
            for _, command, status, message_id in _headers(message):
                if status == STATUS_PENDING:
                    self.relay.interim_answers.append(
                        (command_name(command), message_id, time.monotonic()))
                    continue  # the answer comes later under the same id
                with self.lock:
                    command, detail = self.pending.pop(message_id, (command, None))
                    element = self.lock_asked.pop(message_id, None)
                if command == LOCK and element is not None:
                    self.relay.locks.append(element + (status,))
                self.relay._answered_late(message_id)
                if command == WRITE and detail is not None:
                    self.relay.writes.append(detail + (status,))
                if command in (WRITE, LOCK, SET_INFO) and detail is not None:
                    self.relay.answers.append((command_name(command, detail), detail, status))
                # The lock of the file's bytes, not a waiting station's place
                # above them nor its question whether anyone waits.
                if command == LOCK and detail is True and status == 0 and (
                        element is None or element[1] < PLACES):
                    granted = True
                if status == 0:
                    self.relay._answered(command)
            if granted:
                self.freeze_at_write = self.relay._lock_granted(self)
            if not self._pass_on(self.guest, frame):
                break
        # A server that went down while a request was held here is a
        # machine that crashed: no end of the connection reaches the guest
        # until the held request goes out again and meets the server back.
        if self.holding:
            self.relay._wait_release(self)
        if self.stalling:
            self.closed.wait()
        self.close()


class Relay:
    """Listens on a loopback port of its own and relays to `port` (smbd's).

    arm("hold") holds the next WRITE until release() (and keeps the guest's
    end of the link open that long, should smbd die meanwhile); arm("lock") reports the
    next granted lock (fired is set); arm("freeze", seconds) freezes the link
    at the WRITE that follows the next granted lock, both ways, for
    `seconds`, then cuts it and refuses the guest's connections for
    DOWN_AFTER_CUT seconds; arm("freeze-flush", seconds) does the same and
    then cuts the guest's next FLUSH (of the client's resend, on the link it
    reconnected) the same way, counting both in `cuts` and the second in
    `flush_cuts`; arm("stall", seconds) ends smbd's side of the link at the
    WRITE that follows the next granted lock and holds the guest's side
    silent for `seconds` before ending it too (`stalls` counts them,
    `stalled_write` is the WRITE's (offset, length)). `writes` lists every
    answered WRITE as (offset, length, status), `answers` every answered
    WRITE, LOCK and end-setting SET_INFO in order as (name, detail, status)
    with the detail _request_detail gives, and `requests` every request
    the guests sent, as a Request. `added_delay` (seconds) holds each answer
    that long before it goes on: a round trip that much longer, for requests
    sent one after another's answer.

    gate(command) keeps the guest's lock requests from the next successful
    answer to `command` on (with None: from now on) waiting in the relay
    (`gate_holding` is set once one waits) until open_gate()."""

    DOWN_AFTER_CUT = 2

    def __init__(self, port):
        self.target = port
        self.down_until = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.links = []
        self.writes = []
        self.answers = []
        self.armed = None
        self.freeze_seconds = 0
        self.fired = threading.Event()
        self.released = threading.Event()
        self.fired_at = None
        self.cuts = 0
        self.flush_cuts = 0
        self.flush_cut_armed = False
        self.stalls = 0
        self.stalled_write = None  # (offset, length)
        self.held_write = None  # the same, of the WRITE held last
        self.gate_after = None
        self.gate_shut = False
        self.gate_holding = threading.Event()
        self.gate_opened = threading.Event()
        self.state = threading.Lock()
        self.requests = []
        # Every answered LOCK as (flags, offset, length, status) of its
        # first element; the interim answers (STATUS_PENDING) smbd gave to
        # requests it kept, as (command, message id, when); and how long
        # each of those waited for its answer, by command.
        self.locks = []
        self.interim_answers = []
        self.late_answers = collections.defaultdict(list)
        self.frames = 0
        self.added_delay = 0
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def guestfwd(self, guest_server):
        return "guestfwd=tcp:%s:445-cmd:socat - TCP:127.0.0.1:%d" % (guest_server, self.port)

    def _accept(self):
        while self.running:
            try:
                guest_side, _ = self.listener.accept()
            except OSError:
                return
            if time.monotonic() < self.down_until:
                guest_side.close()
                continue
            try:
                server_side = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                server_side.settimeout(None)
            except OSError:
                guest_side.close()  # smbd is down: refused, as by the server
                continue
            for sock in (guest_side, server_side):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = _Link(self, guest_side, server_side)
            self.links.append(link)
            link.start()

    def _count(self, message):
        now = time.monotonic()
        with self.state:
            self.frames += 1
            for at, command, _, _ in _headers(message):
                detail = _request_detail(message, at, command)
                path = _create_name(message, at) if command == CREATE else None
                self.requests.append(Request(now, self.frames, command_name(command, detail),
                                             path))

    def _answered_late(self, message_id):
        with self.state:
            for command, pending_id, since in self.interim_answers:
                if pending_id == message_id:
                    self.late_answers[command].append(time.monotonic() - since)

    def _delay_answer(self):
        if self.added_delay:
            time.sleep(self.added_delay)

    def arm(self, what, seconds=0):
        with self.state:
            self.fired.clear()
            self.released.clear()
            self.armed = what
            self.freeze_seconds = seconds

    def _fire(self):
        self.armed = None
        self.fired_at = time.monotonic()
        self.fired.set()

    def _take_hold(self, link):
        with self.state:
            if self.armed != "hold":
                return False
            link.holding = True  # before the case learns of it and kills smbd
            self._fire()
            return True

    def _wait_release(self, link):
        while not self.released.wait(0.05):
            if link.closed.is_set() or not self.running:
                return

    def release(self):
        self.released.set()

    def _lock_granted(self, link):
        """How long to freeze the link at its next WRITE; 0 for no freeze."""
        with self.state:
            what = self.armed
            if what not in ("lock", "freeze", "freeze-flush", "stall"):
                return 0
            self._fire()
        link.then_at_flush = what == "freeze-flush"
        if what == "stall":
            link.stall_at_write = self.freeze_seconds
        return self.freeze_seconds if what in ("freeze", "freeze-flush") else 0

    def _cut_at_flush(self):
        """Whether to cut the link at this FLUSH, as the freeze's cut was."""
        with self.state:
            if not self.flush_cut_armed:
                return False
            self.flush_cut_armed = False
        self.down_until = time.monotonic() + self.DOWN_AFTER_CUT
        self.flush_cuts += 1
        self.cuts += 1
        return True

    def gate(self, command=None):
        with self.state:
            self.gate_after = command
            self.gate_shut = command is None
            self.gate_holding.clear()
            self.gate_opened.clear()

    def open_gate(self):
        with self.state:
            self.gate_after = None
            self.gate_shut = False
        self.gate_opened.set()

    def _answered(self, command):
        with self.state:
            if self.gate_after == command:
                self.gate_shut = True
                self.gate_after = None

    def _wait_at_gate(self, link):
        with self.state:
            if not self.gate_shut:
                return
        self.gate_holding.set()
        while not self.gate_opened.wait(0.05):
            if link.closed.is_set() or not self.running:
                return

    def close(self):
        self.running = False
        self.released.set()
        self.gate_opened.set()
        self.listener.close()
        for link in self.links:
            link.close()
