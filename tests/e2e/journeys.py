"""The console as a user meets it: the real program in a real window, driven through AT-SPI.

Run by run.sh inside a virtual X server and a private D-Bus session, with a fresh HOME. Every
peer (korrin-device, openssl, socat) talks to the console on loopback only.
"""
import fcntl
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pki import make_pki  # noqa: E402  (tests/pki.py, shared with the other suites)
from atspi_driver import Console, Failure, start_registry, wait_for, window_ids
from slow_reader import SlowReader, long_request

BUILD = os.path.abspath(sys.argv[1])
CONSOLE = os.path.join(BUILD, "korrin-test")
DEVICE = os.path.join(BUILD, "korrin-device")
WORK = tempfile.mkdtemp(prefix="korrin-e2e-")
SETTINGS = os.path.join(os.environ["HOME"], ".config", "Quarnexa", "KorrinTest.conf")
peers = []


def check(condition, what):
    if not condition:
        raise Failure(what)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_console():
    return Console(CONSOLE, dict(os.environ), os.path.join(WORK, "trace.log"))


def peer(args, **kw):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    peers.append(p)
    return p


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def connect_to(console, port):
    """Points the console at a loopback peer: never at the default address."""
    console.set_text("Address", "127.0.0.1")
    console.set_text("Port", str(port))


def first_start():
    with start_console() as console:
        check(console.text("Address") == "192.168.1.204", "the default address shows")
        check(console.text("Port") == "4001", "the default port shows")
        check(console.main.name.startswith("Korrin Form Test (Build: "), "the caption carries the build date")
        check(console.main.getRoleName() == "dialog", "the window is announced as a dialog, not as a "
              + console.main.getRoleName())
        check(console.showing("push button", "Start", "Start connection"), "Start shows")
        check(not console.showing("push button", "Stop", "Stop connection"), "Stop is hidden")
        check(not console.showing("push button", "Send", "Send request 1"), "Send is hidden without a file")
        connect_to(console, 4711)
        code = console.close()
    check(code == 0, "the console exits with 0, not %r" % code)
    with open(SETTINGS) as f:
        stored = f.read()
    check(re.search(r"^IpAddress=2130706433$", stored, re.M), "the settings file holds 127.0.0.1: " + stored)
    check(re.search(r"^IpPort=4711$", stored, re.M), "the settings file holds the port: " + stored)
    with start_console() as console:
        check(console.text("Address") == "127.0.0.1", "the second start shows the stored address")
        check(console.text("Port") == "4711", "the second start shows the stored port")
        check(console.close() == 0, "the second run exits with 0")


def client_run():
    answer = '<?xml version="1.0" encoding="UTF-8"?>\n<ANSWER>\n<STATE>Готово</STATE>\n</ANSWER>'
    reply = write("answer.xml", answer)
    log = os.path.join(WORK, "device.log")
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--reply", reply, "--log", log])
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    request = write("request.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n')
    saved = os.path.join(WORK, "saved.xml")
    with start_console() as console:
        connect_to(console, port)
        console.press("push button", "Start", "Start connection")
        wait_for("Stop to show", lambda: console.showing("push button", "Stop", "Stop connection"))
        console.press("push button", "Select File", "Choose request file 1")
        console.answer_file_dialog(request, "Open")
        wait_for("the slot's Send", lambda: console.showing("push button", "Send", "Send request 1"))
        # A screen reader hears the file's name on the slot's button, as the eye reads it.
        check(console.find("push button", "request.xml", "Choose request file 1"),
              "the slot's button is named after its file")
        check(console.find("push button", "Select File", "Choose request file 2"), "the next slot is not")
        console.press("push button", "Send", "Send request 1")
        wait_for("the answer in the pane", lambda: "Готово" in console.text("Response"))
        pane = console.text("Response")
        check(pane.startswith('<?xml version="1.0" encoding="UTF-8"?>'), "the pane shows the document: " + pane)
        with open(log, "rb") as f:
            sent = f.read()
        check(sent.endswith(b"\0") and sent.count(b"\0") == 1, "one message with its zero byte reached the device")
        check(re.search(rb"<TD>\d{4} \d{6}</TD>", sent), "the request was stamped: %r" % sent)
        console.press("push button", "Save", "Save response to a file")
        console.answer_file_dialog(saved, "Save")
        wait_for("the saved file", lambda: os.path.exists(saved) and os.path.getsize(saved) > 0)
        with open(saved, "rb") as f:
            data = f.read().decode("utf-8")
        check(data.startswith('<?xml version="1.0" encoding="UTF-8"?>') and "\r\n<ANSWER>" in data,
              "the file holds the document: " + data)
        check("<STATE>Готово</STATE>" in data, "the file holds the text in UTF-8: " + data)
        # A folder that does not exist: the save dialog itself refuses the name and stays open.
        missing = os.path.join(WORK, "no-such-folder", "out.xml")
        console.press("push button", "Save", "Save response to a file")
        console.fill_file_dialog(missing, "Save")
        texts = console.answer_alert("does not exist")
        check(any(os.path.dirname(missing) in t for t in texts), "the refusal names the folder: %r" % texts)
        dialog = wait_for("the save dialog still open", console._file_dialog)
        console.press("push button", "Cancel", within=dialog)
        wait_for("the file dialog to go", lambda: console._file_dialog() is None)
        check(not os.path.exists(os.path.dirname(missing)), "nothing was made")
        check(console.window("ERROR") is None, "the console shows no error box")
        # Saving over an existing file: the dialog asks first; No keeps it open, Yes replaces.
        with open(saved, "wb") as f:
            f.write(b"old")
        console.press("push button", "Save", "Save response to a file")
        console.fill_file_dialog(saved, "Save")
        console.answer_alert("already exists", "No")
        dialog = wait_for("the save dialog still open", console._file_dialog)
        check(open(saved, "rb").read() == b"old", "No leaves the file alone")
        console.press("push button", "Save", within=dialog)
        console.answer_alert("already exists", "Yes")
        wait_for("the file dialog to go", lambda: console._file_dialog() is None)
        wait_for("the file replaced", lambda: open(saved, "rb").read().startswith(b"<?xml"))
        # A name typed without an extension is saved with the default one.
        console.press("push button", "Save", "Save response to a file")
        console.answer_file_dialog(os.path.join(WORK, "typed"), "Save")
        wait_for("typed.xml", lambda: os.path.exists(os.path.join(WORK, "typed.xml")))
        check(not os.path.exists(os.path.join(WORK, "typed")), "no file without the extension")
        console.press("push button", "Stop", "Stop connection")
        wait_for("Start to show again", lambda: console.showing("push button", "Start", "Start connection"))
        check(console.close() == 0, "the console exits with 0")


def server_run_over_tls():
    # A CA, the console's server certificate and the device's client certificate.
    pki = make_pki(WORK, "E2E CA", ("console", "device"))
    port = free_port()
    with start_console() as console:
        connect_to(console, port)
        console.press("check box", "Server")
        console.press("check box", "Use SSL")
        console.choose("TLS protocol version", "TLS12")
        wait_for("Server checked", lambda: console.checked("check box", "Server"))
        wait_for("Use SSL checked", lambda: console.checked("check box", "Use SSL"))
        for button, path in (("Select Private Key File", pki["console.key"]),
                             ("Select Certificate File", pki["console.pem"]),
                             ("Select CA Certificate File", pki["ca.pem"])):
            console.press("push button", button)
            console.answer_file_dialog(path, "Open")
        # Each credential button is named after its file; its description still says what it does.
        for name, description in (("console.key", "Choose private key file"),
                                  ("console.pem", "Choose own certificate file"),
                                  ("ca.pem", "Choose CA certificate file")):
            check(console.find("push button", name, description), "%s reads %s" % (description, name))
        console.press("push button", "Start", "Start connection")
        wait_for("Stop to show", lambda: console.showing("push button", "Stop", "Stop connection"))
        # The device connects with its client certificate and sends one document.
        device = peer(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port,
                       "-cert", pki["device.pem"], "-key", pki["device.key"], "-CAfile", pki["ca.pem"],
                       "-verify_return_error"], stdin=subprocess.PIPE)
        device.stdin.write(b'<?xml version="1.0"?><HELLO><FROM>device</FROM></HELLO>\0')
        device.stdin.flush()
        wait_for("the device's document in the pane", lambda: "<FROM>device</FROM>" in console.text("Response"), 20)
        console.press("push button", "Stop", "Stop connection")
        wait_for("Start to show again", lambda: console.showing("push button", "Start", "Start connection"))
        check(console.close() == 0, "the console exits with 0")


def refused_connect():
    port = free_port()  # bound and closed again: nobody listens there
    with start_console() as console:
        connect_to(console, port)
        console.press("push button", "Start", "Start connection")
        texts = console.answer_box("ERROR")
        expected = "CLIENT: SOCKET connect (127.0.0.1:%d) fail 111." % port
        check(expected in texts, "the box tells of the refused connect: %r" % texts)
        wait_for("Start to show again", lambda: console.showing("push button", "Start", "Start connection"))
        check(not console.showing("push button", "Stop", "Stop connection"), "Stop is hidden again")
        check(console.close() == 0, "the console exits with 0")


def discovery():
    port = free_port(socket.SOCK_DGRAM)
    with start_console() as console:
        console.set_text("Broadcast port", str(port))
        console.press("push button", "Start", "Start broadcast listener")
        wait_for("the listener's Stop", lambda: console.showing("push button", "Stop", "Stop broadcast listener"))
        peer([DEVICE, "--announce", "127.0.0.1:%d" % port, "--from", "127.0.0.2", "--fr", "KF-7",
              "--sn", "000123", "--version-text", "2.1", "--every", "100", "--count", "50", "--quiet"])
        peer(["socat", "-u", "STDIN", "UDP4-SENDTO:127.0.0.1:%d,bind=127.0.0.3" % port], stdin=subprocess.PIPE
             ).communicate(b"KF-9\0000777\0003.0\0")
        table = console.control("table", "Devices")

        def rows():
            t = table.queryTable()
            return [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]
        wait_for("two devices listed", lambda: len(rows()) == 2)
        listed = sorted(rows())
        check(listed == [["127.0.0.2", "KF-7", "000123", "2.1"], ["127.0.0.3", "KF-9", "0777", "3.0"]],
              "the list shows both devices: %r" % listed)
        console.press("push button", "Stop", "Stop broadcast listener")
        check(console.close() == 0, "the console exits with 0")


def open_dialog_names():
    """The real open dialog: a name that exists as typed is taken as it is; the default extension
    goes only to one that does not; a name that exists in neither form is refused by the dialog."""
    readme = write("README", "<R/>")
    write("plain.xml", "<P/>")
    with start_console() as console:
        console.press("push button", "Select File", "Choose request file 3")
        console.answer_file_dialog(readme, "Open")
        wait_for("slot 3 to hold README", lambda: console.find("push button", "README", "Choose request file 3"))
        console.press("push button", "Select File", "Choose request file 4")
        console.answer_file_dialog(os.path.join(WORK, "plain"), "Open")
        wait_for("slot 4 to hold plain.xml",
                 lambda: console.find("push button", "plain.xml", "Choose request file 4"))
        console.press("push button", "Select File", "Choose request file 5")
        console.fill_file_dialog(os.path.join(WORK, "absent"), "Open")
        texts = console.answer_alert("not found")
        check(any("absent.xml" in t for t in texts), "the refusal names the file: %r" % texts)
        dialog = wait_for("the open dialog still open", console._file_dialog)
        console.press("push button", "Cancel", within=dialog)
        wait_for("the file dialog to go", lambda: console._file_dialog() is None)
        check(console.find("push button", "Select File", "Choose request file 5"), "slot 5 stays empty")
        check(not console.showing("push button", "Send", "Send request 5"), "slot 5 has no Send")
        check(console.window("ERROR") is None, "the console shows no error box")
        check(console.close() == 0, "the console exits with 0")


def window_manager():
    """What the window manager sees: a normal top-level window of fixed size, without an owner,
    with a close box and without minimise and maximise boxes."""
    with start_console() as console:
        ids = wait_for("the window on the X server", lambda: window_ids(console.process.pid))
        check(len(ids) == 1, "one top-level window: %r" % ids)
        props = subprocess.run(["xprop", "-id", str(ids[0])], check=True, capture_output=True,
                               text=True).stdout
        check("WM_TRANSIENT_FOR" not in props, "the window has no owner:\n" + props)
        check(re.search(r"^_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_NORMAL$", props, re.M),
              "a normal window:\n" + props)
        check(re.search(r"^WM_PROTOCOLS\(ATOM\): protocols .*WM_DELETE_WINDOW", props, re.M),
              "the window takes the close box's message:\n" + props)
        smallest = re.search(r"program specified minimum size: (\d+) by (\d+)", props)
        largest = re.search(r"program specified maximum size: (\d+) by (\d+)", props)
        check(smallest and largest and smallest.groups() == largest.groups(), "a fixed size:\n" + props)
        motif = re.search(r"^_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)$", props, re.M)
        check(motif, "the window asks for its frame:\n" + props)
        flags, functions, decorations = [int(v, 0) for v in motif.group(1).split(",")[:3]]
        # Functions: 1 all (the others then withdrawn), 8 minimise, 16 maximise, 32 close;
        # decorations: 1 all, 8 title, 16 menu, 32 minimise box, 64 maximise box.
        check(flags & 1 and not functions & 1 and functions & 32 and not functions & (8 | 16),
              "close but neither minimise nor maximise: functions 0x%x" % functions)
        check(flags & 2 and not decorations & 1 and decorations & 8 and not decorations & (32 | 64),
              "a title bar without minimise and maximise boxes: decorations 0x%x" % decorations)
        check(console.close() == 0, "the console exits with 0")


def no_display():
    """Without a display the console says so in one line and ends with -1 (exit status 255)."""
    unused = next(n for n in range(90, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
    base = {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}
    for display, named in ((None, "DISPLAY"), (":%d" % unused, "DISPLAY=:%d" % unused)):
        env = dict(base, DISPLAY=display) if display else base
        run = subprocess.run([CONSOLE], env=env, capture_output=True, timeout=60)
        lines = run.stderr.decode("utf-8", "replace").splitlines()
        check(run.returncode == 255, "exit status 255 with DISPLAY=%r, not %r: %r" % (display, run.returncode, lines))
        check(len(lines) == 1 and lines[0].startswith("korrin-test: cannot open the display") and named in lines[0],
              "one line naming %s: %r" % (named, lines))
        check(run.stdout == b"", "nothing on standard output")


def qt_messages():
    """Qt's own messages stay out of the trace on standard error unless KORRIN_QT_MESSAGES asks
    for them; walking the device list as a screen reader does is part of the run."""
    port = free_port(socket.SOCK_DGRAM)
    for wanted in (False, True):
        env = dict(os.environ, QT_LOGGING_RULES="qt.*=true")
        if wanted:
            env["KORRIN_QT_MESSAGES"] = "1"
        trace = os.path.join(WORK, "qt-messages-%d.log" % wanted)
        with Console(CONSOLE, env, trace) as console:
            console.set_text("Broadcast port", str(port))
            console.press("push button", "Start", "Start broadcast listener")
            wait_for("the listener's Stop", lambda: console.showing("push button", "Stop", "Stop broadcast listener"))
            table = console.control("table", "Devices")
            for n in (2, 3):
                peer(["socat", "-u", "STDIN", "UDP4-SENDTO:127.0.0.1:%d,bind=127.0.0.%d" % (port, n)],
                     stdin=subprocess.PIPE).communicate(b"KF-%d\0000777\0003.0\0" % n)
                wait_for("row %d" % n, lambda: table.queryTable().nRows == n - 1)
                cells = [table.getChildAtIndex(i) for i in range(table.childCount)]
                check(all(c is not None for c in cells), "every cell of the list is there")
            console.press("push button", "Stop", "Stop broadcast listener")
            check(console.close() == 0, "the console exits with 0")
        with open(trace, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        foreign = [l for l in lines if re.match(r"(qt\.|Qt: |Q[A-Z]\w+::)", l) or "QAccessible" in l]
        if wanted:
            check(any(l.startswith("Qt: qt.") for l in lines), "Qt's messages shown when asked for: %r" % lines[:20])
            check(all(l.startswith("Qt: ") for l in foreign), "each marked as Qt's: %r" % foreign[:5])
            check(not any("QAccessibleTable::child: Invalid index" in l for l in lines),
                  "no invalid index of ours: %r" % [l for l in lines if "Invalid index" in l])
        else:
            check(not foreign, "the trace holds only the console's lines: %r" % foreign[:10])
            check("WM_USER+2:" in lines, "the console's own trace is there: %r" % lines[:10])


def udp_socket_state(port):
    """The console's listening socket in /proc/net/udp: bytes waiting, datagrams dropped."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16), int(fields[-1])
    return None


def unread_trace_pipe():
    """Standard error on a pipe that nobody reads (a launcher that collects output at exit): a
    flood of documents, then of announcements. The window answers throughout, Stop and close
    work; read afterwards, the lines are whole and in order, and the dropped ones counted."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: full after a few dozen lines
    slowest = [0.0]

    def answered(probe):
        began = time.monotonic()
        value = probe()
        slowest[0] = max(slowest[0], time.monotonic() - began)
        return value
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--burst", "300", "--doc-size", "4000", "--no-reply"])
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    bc_port = free_port(socket.SOCK_DGRAM)
    console = Console(CONSOLE, dict(os.environ), os.path.join(WORK, "unread.log"), stderr=write_end)
    os.close(write_end)
    with console:
        connect_to(console, port)
        console.press("push button", "Start", "Start connection")
        wait_for("the last document", lambda: "<SEQ>299</SEQ>" in console.text("Response"), 30)
        console.press("push button", "Stop", "Stop connection")
        wait_for("Start to show again", lambda: console.showing("push button", "Start", "Start connection"))

        console.set_text("Broadcast port", str(bc_port))
        console.press("push button", "Start", "Start broadcast listener")
        wait_for("the listener's Stop", lambda: console.showing("push button", "Stop", "Stop broadcast listener"))
        # 40,000 announcements of 16 to 2,015 bytes: two trace lines each and one for each notice,
        # more than the pipe and the trace's queue of 1 MiB hold. The sender keeps the socket's buffer from overflowing,
        # so the console reads every one.
        count = 40000
        done = threading.Event()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.2", 0))
                for i in range(count):
                    sn = (b"%06d" % i).ljust(6 + i % 2000, b"x")
                    s.sendto(b"KF-1\0" + sn + b"\0" + b"1.0\0", ("127.0.0.1", bc_port))
                    while i % 50 == 0 and (udp_socket_state(bc_port) or (0, 0))[0] > 100000:
                        time.sleep(0.001)
            done.set()
        # A screen reader's read of one control: a single call that the window thread answers.
        port_text = console.control("text", "Port").queryText()
        sender = threading.Thread(target=flood)
        sender.start()
        probes = 0
        while not done.is_set():
            check(answered(lambda: port_text.getText(0, -1)) == str(port), "the port edit answers during the flood")
            probes += 1
            time.sleep(0.01)
        sender.join()
        wait_for("every announcement read", lambda: udp_socket_state(bc_port)[0] == 0, 60)
        dropped_datagrams = udp_socket_state(bc_port)[1]
        check(dropped_datagrams == 0, "the socket dropped no announcement: %d" % dropped_datagrams)
        check(console.find("table", "Devices").queryTable().nRows == 1, "one device listed")
        # A bound that proves the window never waited for the full pipe (which stays full until
        # the flood is over, seconds here); the figure itself is printed below.
        check(slowest[0] < 1, "the window answered within a second throughout (%d reads): the slowest took %.3f s"
              % (probes, slowest[0]))
        print("      unread_trace_pipe: slowest read of the port edit %.1f ms over %d reads"
              % (slowest[0] * 1000, probes), flush=True)
        console.press("push button", "Stop", "Stop broadcast listener")
        wait_for("the listener's Start", lambda: console.showing("push button", "Start", "Start broadcast listener"))

        # Now the pipe is read: what waited in the queue comes, then the count of what did not fit.
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(read_end, 65536), b"")))
        reader.start()
        wait_for("the count of dropped lines", lambda: b"lines dropped" in b"".join(chunks), 30)
        code = console.close()
    reader.join(30)
    os.close(read_end)
    check(code == 0, "the console exits with 0, not %r" % code)
    text = b"".join(chunks).decode("cp1251")
    check(text.endswith("\r\n"), "the last line is whole")
    lines = text[:-2].split("\r\n")
    announcement_lines, pair_lines, dropped, last_length, expecting = 0, 0, 0, None, ("notice",)
    for line in lines:
        m = re.fullmatch(r"trace: (\d+) lines dropped", line)
        if m:
            dropped += int(m.group(1))
            expecting = ("notice", "count", "read")
            continue
        m = re.fullmatch(r"(WM_USER\+2:|CheckBroadcast return (\d+) |recvfrom return (\d+))", line)
        if not m:
            check(not announcement_lines, "only the console's own lines, whole: %r" % line)
            continue
        announcement_lines += 1
        kind = "notice" if m.group(1) == "WM_USER+2:" else "count" if m.group(2) else "read"
        pair_lines += kind != "notice"
        length = int(m.group(2) or m.group(3) or 0)
        # A notice comes first; then each announcement it finds waiting traces its size and its
        # read, in this order.
        check(kind in expecting, "in order: %r where %s belongs" % (line, " or ".join(expecting)))
        if kind == "count" and len(expecting) == 1:
            check(length == last_length or last_length is None, "whole lines: %r" % line)
        if kind == "read" and len(expecting) == 1:
            check(length == last_length, "the read matches its size: %r" % line)
        last_length = length if kind != "notice" else None
        expecting = {"notice": ("count",), "count": ("read",), "read": ("notice", "count")}[kind]
    check(dropped > 0, "lines were dropped while nobody read")
    # Every announcement traces two lines of its own; a notice covers one announcement or more.
    check(pair_lines + dropped >= 2 * count,
          "every announcement's lines are written or counted: %d written, %d dropped, %d expected at least"
          % (pair_lines, dropped, 2 * count))
    check(announcement_lines + dropped <= 3 * count,
          "no more lines than three an announcement: %d written, %d dropped" % (announcement_lines, dropped))


SHOWCASE = ('<?xml version="1.0" encoding="UTF-8"?><RESPONSE><STATUS>0</STATUS><DEVICE><FR>KF-7</FR>'
            '<SN>000123</SN><VERSION>2.1</VERSION></DEVICE><FORMS><FORM ID="1">Ready</FORM>'
            '<FORM ID="2">Printed 0905 070223</FORM></FORMS></RESPONSE>')


def screenshot():
    """The window as the README shows it: a device's document in the pane and two devices in the
    list, photographed with xwd into $KORRIN_SCREENSHOT (a PNG file) when that is set."""
    shown = write("showcase.xml", SHOWCASE)
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--send", shown, "--no-reply"])
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    udp = free_port(socket.SOCK_DGRAM)
    with start_console() as console:
        connect_to(console, port)
        console.press("push button", "Start", "Start connection")
        wait_for("the document in the pane", lambda: "Printed" in console.text("Response"))
        console.set_text("Broadcast port", str(udp))
        console.press("push button", "Start", "Start broadcast listener")
        wait_for("the listener's Stop", lambda: console.showing("push button", "Stop", "Stop broadcast listener"))
        for n, (fr, sn, version) in enumerate([("KF-7", "000123", "2.1"), ("KF-9", "000777", "3.0")]):
            peer([DEVICE, "--announce", "127.0.0.1:%d" % udp, "--from", "127.0.0.%d" % (n + 2), "--fr", fr,
                  "--sn", sn, "--version-text", version, "--every", "100", "--count", "20", "--quiet"])
        table = console.control("table", "Devices")
        wait_for("two devices listed", lambda: table.queryTable().nRows == 2)
        ids = wait_for("the window on the X server", lambda: window_ids(console.process.pid))
        dump = os.path.join(WORK, "window.xwd")
        subprocess.run(["xwd", "-silent", "-id", str(ids[0]), "-out", dump], check=True, timeout=30)
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from xwd2png import convert
        picture = os.environ.get("KORRIN_SCREENSHOT") or os.path.join(WORK, "window.png")
        width, height = convert(dump, picture)
        check(width > 400 and height > 300, "the picture holds the whole window: %dx%d" % (width, height))
        console.press("push button", "Stop", "Stop broadcast listener")
        console.press("push button", "Stop", "Stop connection")
        check(console.close() == 0, "the console exits with 0")


def long_send():
    """A 16 MiB request to a device that reads about 2 MB a second: longer than the send time
    limit, yet it goes out whole because it keeps moving, with no box; a screen reader's reads of
    the pane are answered throughout, and the device's answer shows."""
    text, arrived_whole = long_request(16 << 20)
    request = write("long.xml", text)
    reader = SlowReader(2_000_000, '<?xml version="1.0"?><ANSWER><GOT>whole</GOT></ANSWER>', WORK, peer, check)
    with start_console() as console:
        connect_to(console, reader.port)
        console.press("push button", "Start", "Start connection")
        wait_for("Stop to show", lambda: console.showing("push button", "Stop", "Stop connection"))
        console.press("push button", "Select File", "Choose request file 1")
        console.answer_file_dialog(request, "Open")
        wait_for("the slot's Send", lambda: console.showing("push button", "Send", "Send request 1"))
        pane = console.control("text", "Response")
        clicked = time.monotonic()
        console.press("push button", "Send", "Send request 1")
        wait_for("the first bytes at the device", lambda: reader.poll() or reader.first is not None, 60)
        # A screen reader reads the pane every 10 ms while the request goes out.
        longest, questions = 0.0, 0
        while not reader.poll() and time.monotonic() - reader.first < 60:
            before = time.monotonic()
            text = pane.queryText()
            text.getText(0, text.characterCount)
            longest = max(longest, time.monotonic() - before)
            questions += 1
            time.sleep(0.01)
        wait_for("the answer in the pane", lambda: "<GOT>whole</GOT>" in console.text("Response"), 20)
        sent = reader.received()
        check(arrived_whole(sent), "the device got the stamped request whole: %d bytes" % len(sent))
        check(reader.seconds > 5, "the send took longer than the time limit: %.1f s" % reader.seconds)
        check(console.window("ERROR") is None, "no box")
        # A bound that proves the window never waited for the socket (which takes seconds here);
        # the figure itself (target 100 ms) is measured by bench_long_send and printed below.
        check(longest < 1, "the pane's text was read within a second: %.1f ms" % (longest * 1000))
        print("      long_send: %d bytes in %.1f s (%.0f bytes a second), %.1f s from the click to the "
              "first byte; longest read of the pane %.1f ms over %d reads"
              % (len(sent), reader.seconds, len(sent) / reader.seconds, reader.first - clicked, longest * 1000,
                 questions), flush=True)
        console.press("push button", "Stop", "Stop connection")
        wait_for("Start to show again", lambda: console.showing("push button", "Start", "Start connection"))
        check(console.close() == 0, "the console exits with 0")


def queued_sends_and_stop():
    """Two Sends pressed back to back, the first a long request still going out: two whole
    messages arrive in order. Then Stop in the middle of a longer send: the window is back within
    a second, the rest is dropped with a trace line, and the cut connection is shut down."""
    head = '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n'
    line = '  <D>' + 'x' * 1000 + '</D>\n'
    big = write("big.xml", head + line * 8192 + '</REQUEST>\n')
    small = write("small.xml", head + '  <CMD>AFTER</CMD>\n</REQUEST>\n')
    # The one to be cut: the sockets' buffers take some 4.5 MB of it at once, and the device
    # reads the rest at 4 MB a second, for some 7 s; the Stop comes a moment after the first MiB.
    longer = write("longer.xml", head + line * 32768 + '</REQUEST>\n')
    reader = SlowReader(4_000_000, '<?xml version="1.0"?><ANSWER/>', WORK, peer, check)
    with start_console() as console:
        connect_to(console, reader.port)
        console.press("push button", "Start", "Start connection")
        wait_for("Stop to show", lambda: console.showing("push button", "Stop", "Stop connection"))
        for slot, path in ((1, big), (2, small), (3, longer)):
            console.press("push button", "Select File", "Choose request file %d" % slot)
            console.answer_file_dialog(path, "Open")
            wait_for("the slot's Send", lambda: console.showing("push button", "Send", "Send request %d" % slot))
        console.press("push button", "Send", "Send request 1")
        console.press("push button", "Send", "Send request 2")
        wait_for("two whole messages", lambda: reader.poll() and reader.wholes == 2, 60)
        messages = reader.received().split(b"\0")
        check(len(messages) == 3 and messages[2] == b"", "two messages: %d" % (len(messages) - 1))
        check(len(messages[0]) == os.path.getsize(big) + 15 and messages[0].endswith(b"</REQUEST>\n"),
              "the long one first, whole: %d bytes" % len(messages[0]))
        check(b"<CMD>AFTER</CMD>" in messages[1] and messages[1].endswith(b"</REQUEST>\n"),
              "the short one second, whole: %r" % messages[1][-60:])
        # The longer one, and Stop while it goes out. Both buttons are found first, so that the
        # Stop comes at once, and the time taken is the Stop's, not that of walking the window.
        stop = console.control("push button", "Stop", "Stop connection")
        start = console.find("push button", "Start", "Start connection")
        check(start is not None, "the hidden Start is in the window")
        before = os.path.getsize(reader.log)
        console.press("push button", "Send", "Send request 3")
        wait_for("the long request going out", lambda: os.path.getsize(reader.log) > before + (1 << 20), 30)

        def start_shown():
            state = start.getState()
            if state.contains(pyatspi.STATE_DEFUNCT):  # replaced after all: look it up again
                return console.showing("push button", "Start", "Start connection")
            return state.contains(pyatspi.STATE_SHOWING)
        pressed = time.monotonic()
        stop.queryAction().doAction(0)
        wait_for("Start to show again", start_shown)
        stopped = time.monotonic() - pressed
        check(stopped < 1, "Stop took effect within a second: %.2f s" % stopped)
        # The device reads what the sockets hold, then the end; only then is what it got known.
        def device_saw_the_end():
            reader.poll()
            return reader.ended
        wait_for("the device to see the end", device_saw_the_end)
        check(reader.wholes == 2, "the cut message never arrived whole")
        cut = reader.received()[before:]
        check(0 < len(cut) < os.path.getsize(longer) and b"\0" not in cut, "part of the third message went out")
        # The trace's own thread writes the file a moment after the lines are made.
        def trace():
            with open(os.path.join(WORK, "trace.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        dropped = r"SendData: \d+ of %d bytes sent, the rest dropped" % (os.path.getsize(longer) + 16)
        wait_for("the trace to say how much went out", lambda: re.search(dropped, trace()))
        wait_for("the trace to say the cut connection was shut down",
                 lambda: "SendData: connection shut down after a partial send" in trace())
        check(console.window("ERROR") is None, "no box")
        check(console.close() == 0, "the console exits with 0")


JOURNEYS = [first_start, client_run, server_run_over_tls, refused_connect, discovery,
            open_dialog_names, window_manager, no_display, qt_messages, unread_trace_pipe,
            screenshot, long_send, queued_sends_and_stop]


def main():
    only = sys.argv[2:]
    start_registry()
    failed = 0
    began = time.monotonic()
    for journey in JOURNEYS:
        if only and journey.__name__ not in only:
            continue
        start = time.monotonic()
        try:
            journey()
            print("PASS  %-22s %.1f s" % (journey.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL  %s" % journey.__name__, flush=True)
            traceback.print_exc()
            trace = os.path.join(WORK, "trace.log")
            if os.path.exists(trace):
                print("--- the console's trace (last lines) ---")
                print(open(trace, "rb").read()[-3000:].decode("utf-8", "replace"))
        finally:
            for p in peers:
                if p.poll() is None:
                    p.kill()
                p.wait()
            peers.clear()
    print("%d journeys, %d failed, %.1f s" % (len(JOURNEYS), failed, time.monotonic() - began))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
