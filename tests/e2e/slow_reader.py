"""slow_reader.py RATE LOG ANSWER -- a device behind a slow link, for the end-to-end journeys.

Listens on 127.0.0.1 at a port the system picks and prints "listening on 127.0.0.1:PORT". Takes
one connection and reads it at RATE bytes a second, appending every byte to the file LOG; prints
"first" at the first byte. For every whole message (up to its zero byte) it prints "whole
SECONDS" (from the first byte to that zero byte) and writes ANSWER and a zero byte back. It reads
until the console ends the connection, then prints "end". A process of its own, so that its
reading never holds up the journey's own timing.
"""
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


if __name__ == "__main__":
    sys.exit(main())
