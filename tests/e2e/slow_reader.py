"""slow_reader.py RATE LOG ANSWER -- a device behind a slow link, for the end-to-end journeys.

Listens on 127.0.0.1 at a port the system picks and prints "listening on 127.0.0.1:PORT". Takes
one connection and reads it at RATE bytes a second, appending every byte to the file LOG; prints
"first" at the first byte. For every whole message (up to its zero byte) it prints "whole
SECONDS" (from the first byte to that zero byte) and writes ANSWER and a zero byte back. It reads
until the console ends the connection, then prints "end". A process of its own, so that its
reading never holds up the journey's own timing.

Both end-to-end suites import SlowReader from here, which starts this file and reads its reports,
and long_request, the request they send through it.
"""
import os
import re
import select
import socket
import sys
import time


def main():
    rate, log, answer = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode() + b"\0"
    listener = socket.socket()
    # A fixed receive buffer, inherited by the connection: the kernel's own growth would let a
    # machine with large buffers take a whole long request long before this reader has read it.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)
    print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    got = 0
    start = None
    with conn, open(log, "wb") as out:
        while True:
            allowed = 65536 if start is None else int((time.monotonic() - start) * rate) - got
            if allowed < 1:
                time.sleep(0.005)
                continue
            try:
                data = conn.recv(min(65536, allowed))
            except ConnectionError:
                data = b""
            if not data:
                print("end", flush=True)
                return 0
            if start is None:
                start = time.monotonic()
                print("first", flush=True)
            out.write(data)
            out.flush()
            got += len(data)
            for _ in range(data.count(b"\0")):
                print("whole %.3f" % (time.monotonic() - start), flush=True)
                conn.sendall(answer)


def long_request(size):
    """A request of size bytes for a device behind a slow link, and a test of what the device got
    of it: True when that is the request whole, as the console stamps and ends it."""
    # Lines of 1 KiB, as a long list of records is: one text of many MiB would measure Mini-XML's
    # parser (it grows a text by 1 KiB at a time) rather than the send.
    head = '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n'
    tail = '</REQUEST>\n'
    line = '  <D>' + 'x' * 1000 + '</D>\n'
    lines, rest = divmod(size - len(head) - len(tail), len(line))

    def arrived_whole(sent):
        # "<TD/>" became "<TD>HHMM DDMMYY</TD>", 15 bytes more, and the zero byte ends it.
        return bool(re.match(rb'<\?xml[^>]*\?>\n<REQUEST>\n  <TD>\d{4} \d{6}</TD>\n  <D>x', sent)
                    and sent.endswith(b"</D>\n" + b" " * rest + tail.encode() + b"\0")
                    and sent.count(b"\0") == 1 and len(sent) == size + 16)

    return head + line * lines + " " * rest + tail, arrived_whole


class SlowReader:
    """The journeys' side: this file in a process of its own, a device that reads at a set rate and
    answers once a whole message has arrived."""

    def __init__(self, rate, answer, work, peer, check):
        """work: the folder for the log; peer starts a process the journey ends; check(ok, what)
        fails the journey."""
        self.log = os.path.join(work, "slow-reader-%d.log" % time.monotonic_ns())
        self.process = peer([sys.executable, os.path.abspath(__file__), str(rate), self.log, answer])
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        check(ready, "the slow reader tells its port")
        self.port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", self.process.stdout.readline()).group(1))
        self.first = None    # monotonic time at which its first byte was reported
        self.seconds = None  # from its first byte to the first message's zero byte
        self.wholes = 0      # whole messages taken
        self.ended = False   # the console ended the connection
        self.pending = b""   # the start of a report line not yet whole

    def poll(self):
        """Takes in what the reader reported; True once a message is whole."""
        # Straight from the pipe: a buffered reader would keep a second line where select cannot
        # see it.
        fd = self.process.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            data = os.read(fd, 4096)
            if not data:
                break
            self.pending += data
        lines = self.pending.split(b"\n")
        self.pending = lines.pop()
        for line in lines:
            if line.startswith(b"first"):
                self.first = time.monotonic()
            elif line.startswith(b"whole"):
                self.wholes += 1
                if self.seconds is None:
                    self.seconds = float(line.split()[1])
            elif line.startswith(b"end"):
                self.ended = True
        return self.seconds is not None

    def received(self):
        with open(self.log, "rb") as f:
            return f.read()


if __name__ == "__main__":
    sys.exit(main())
