"""The Windows build as a user meets it: korrin-test.exe under Wine, driven by korrin-driver.exe.

Run by run.sh with WINEPREFIX and DISPLAY set to a fresh prefix and a private X server. Every
peer (korrin-device, openssl, socat) talks to the console on loopback only; every wait has a
bound.
"""
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import traceback

# The slow reader is shared with the Linux suite. Importing it leaves no compiled file in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from slow_reader import SlowReader, long_request  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pki import make_pki  # noqa: E402  (tests/pki.py, shared with the other suites)

WINDOWS = sys.argv[1]
LINUX = sys.argv[2]
WORK = tempfile.mkdtemp(prefix="journeys-", dir=sys.argv[3])
ONLY = sys.argv[4:]
WINE = "/usr/lib/wine/wine64"
CONSOLE = os.path.join(WINDOWS, "korrin-test.exe")
DRIVER = os.path.join(WINDOWS, "korrin-driver.exe")
EXCHANGE = os.path.join(WINDOWS, "korrin-exchange.exe")
DEVICE = os.path.join(LINUX, "korrin-device")
# KORRIN_DEVICE_EXE: a korrin-device.exe that plays the device under Wine in place of the Linux one.
DEVICE_EXE = os.environ.get("KORRIN_DEVICE_EXE")
KEY = r"HKCU\Software\Quarnexa\KorrinTest"

IDC_IP_ADDRESS, IDC_PORT, IDC_RESPONSE, IDC_START, IDC_STOP, IDC_SAVE = 1001, 1002, 1003, 1004, 1005, 1006
IDC_BC_START, IDC_SELECT_FILE1, IDC_SEND1, IDC_BC_STOP, IDC_BC_SENDER, IDC_BC_PORT = 1008, 1009, 1017, 1025, 1026, 1027
IDC_DEVICE_LIST, IDC_SELECT_KEY, IDC_SELECT_CERT, IDC_SELECT_CA = 1029, 1030, 1031, 1032
IDC_USE_SSL, IDC_SSL_METHOD, IDC_PEER_CERT, IDC_VERIFY_INFO, IDC_SERVER = 1033, 1034, 1035, 1036, 1037

peers = []


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, condition, seconds=30):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    """Wine's drive Z: is the machine's root."""
    return "Z:" + path.replace("/", "\\")


def escape(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"r": "\r", "n": "\n", "t": "\t"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def peer(args, **kw):
    if DEVICE_EXE and args[0] == DEVICE:
        args = [WINE, DEVICE_EXE] + args[1:]
        kw["env"] = dict(os.environ, WINEDEBUG="-all")
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    peers.append(p)
    return p


def registry():
    """The console's registry key as `reg query` shows it; empty when there is none."""
    r = subprocess.run([WINE, "reg", "query", KEY], capture_output=True, timeout=60,
                       env=dict(os.environ, WINEDEBUG="-all"))
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


class Console:
    """korrin-test.exe under Wine, its trace (the debugger output) in a file, and the driver."""

    def __init__(self, env=None):
        """env: variables set for the console and the driver alike (a time zone, say)."""
        self.trace_path = os.path.join(WORK, "trace-%d.log" % time.monotonic_ns())
        self.trace = open(self.trace_path, "wb")
        base = dict(os.environ, **(env or {}))
        self.process = subprocess.Popen([WINE, CONSOLE], stdout=subprocess.DEVNULL, stderr=self.trace,
                                        env=dict(base, WINEDEBUG="-all,+debugstr"))
        self.driver = subprocess.Popen([WINE, DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, env=dict(base, WINEDEBUG="-all"))
        self.caption = self.ask("window 30000", 40)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()

    def ask(self, line, seconds=15):
        """One command to the driver, one answer back, within a bound."""
        self.driver.stdin.write((line + "\n").encode())
        self.driver.stdin.flush()
        ready, _, _ = select.select([self.driver.stdout], [], [], seconds)
        if not ready:
            raise Failure("the driver did not answer %r" % line)
        answer = self.driver.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
        if not answer.startswith("ok"):
            raise Failure("%r: %s" % (line, answer))
        return unescape(answer[3:])

    def text(self, control):
        return self.ask("text %d" % control)

    def set_text(self, control, text):
        self.ask("settext %d %s" % (control, escape(text)))

    def shown(self, control):
        return self.ask("visible %d" % control) == "1"

    def click(self, control):
        self.ask("click %d" % control)

    def choose_file(self, path):
        """Answers the open or save dialog with a path; gives its title and filters."""
        return self.ask("open 10000 %s" % escape(windows_path(path)), 20)

    def answer_box(self):
        """The box's caption and text, then OK."""
        caption, _, text = self.ask("box 10000", 20).partition("|")
        self.ask("boxok")
        return caption, text

    def point_at(self, port):
        """A loopback peer, never the default address."""
        self.ask("setip %d 127.0.0.1" % IDC_IP_ADDRESS)
        self.set_text(IDC_PORT, str(port))

    def traced(self):
        self.trace.flush()
        with open(self.trace_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        """The close box; returns the exit code."""
        self.ask("close")
        self.ask("gone 15000", 20)
        return self.process.wait(30)

    def end(self):
        if self.driver.poll() is None:
            try:
                self.driver.stdin.write(b"quit\n")
                self.driver.stdin.flush()
                self.driver.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.driver.kill()
                self.driver.wait()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.trace.close()


def first_start():
    check(registry() == "", "a fresh prefix holds no settings")
    with Console() as console:
        check(re.fullmatch(r"Korrin Form Test \(Build: [A-Z][a-z]{2} \d{1,2} \d{4}\)", console.caption),
              "the caption carries the build date: %r" % console.caption)
        check(console.ask("count") == "43", "the window has its 43 controls")
        resources = console.ask("resources " + escape(windows_path(CONSOLE)))
        check(resources == "icon=16x16x16,32x32x16@1049 description=Korrin Form Test level=asInvoker "
                           "common-controls=unnamed dialog=101@1049", "the program file's resources: " + resources)
        check(console.ask("ip %d" % IDC_IP_ADDRESS) == "192.168.1.204", "the default address shows")
        check(console.text(IDC_PORT) == "4001", "the default port shows")
        check(console.text(IDC_BC_PORT) == "2000", "the broadcast port starts at 2000")
        check(console.shown(IDC_START) and not console.shown(IDC_STOP), "Start shows, Stop is hidden")
        check(not any(console.shown(IDC_SEND1 + i) for i in range(8)), "no Send button without a file")
        check(not console.shown(IDC_PEER_CERT), "the peer certificate button is hidden")
        combo = console.ask("combo %d" % IDC_SSL_METHOD)
        check(combo == "3 DTLS1=5;SSL23=0;SSL3=1;TLS1=2;TLS11=3;TLS12=4",
              "the protocol list, sorted, TLS1 selected, each with its number: " + combo)
        columns = console.ask("columns %d" % IDC_DEVICE_LIST)
        check(columns == "IP=120;FR=80;SN=80;VERSION=100", "the device list's columns: " + columns)
        check(registry() == "", "reading the settings creates no key")
        # Enter in an edit presses the dialog's default button, which the dialog manager takes
        # to be the template's last default push button: the broadcast Start (on a free port).
        # Enter on a push button presses that button; Escape does nothing.
        console.set_text(IDC_BC_PORT, str(free_port(socket.SOCK_DGRAM)))
        console.ask("key %d 13" % IDC_PORT)
        wait_for("Enter in an edit to start the listener", lambda: console.shown(IDC_BC_STOP))
        check(console.shown(IDC_START), "Enter left the connection alone")
        check(console.ask("boxes") == "0", "no box after Enter")
        console.click(IDC_BC_STOP)
        wait_for("the listener's Start to show again", lambda: console.shown(IDC_BC_START))
        refused = free_port()
        console.point_at(refused)
        console.ask("key %d 13" % IDC_START)
        caption, text = console.answer_box()
        check(text == "CLIENT: SOCKET connect (127.0.0.1:%d) fail 10061." % refused,
              "Enter on the connection's Start presses it: %r" % text)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        console.ask("key %d 13" % IDC_SELECT_FILE1)
        check("XML files" in console.ask("cancel 10000", 20), "Enter on a slot's button opens its dialog")
        console.ask("key %d 27" % IDC_PORT)
        console.click(IDC_SERVER)  # a tick posted behind Escape shows when it has been handled
        wait_for("the keys to be handled", lambda: console.ask("check %d" % IDC_SERVER) == "1")
        check(console.ask("boxes") == "0", "no box after Escape")
        check(console.ask("caption") == console.caption, "Escape leaves the window open")
        console.point_at(4711)
        code = console.close()
    check(code == 0, "the console exits with 0, not %r" % code)
    stored = registry()
    check(re.search(r"IpAddress\s+REG_DWORD\s+0x7f000001", stored), "the registry holds 127.0.0.1: " + stored)
    check(re.search(r"IpPort\s+REG_DWORD\s+0x1267\b", stored), "the registry holds port 4711: " + stored)
    with Console() as console:
        check(console.ask("ip %d" % IDC_IP_ADDRESS) == "127.0.0.1", "the second start shows the stored address")
        check(console.text(IDC_PORT) == "4711", "the second start shows the stored port")
        check(console.close() == 0, "the second run exits with 0")


def client_run():
    answer = '<?xml version="1.0" encoding="UTF-8"?>\n<ANSWER>\n<STATE>Готово</STATE>\n</ANSWER>'
    reply = write("answer.xml", answer)
    log = os.path.join(WORK, "device.log")
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--reply", reply, "--log", log])
    ready, _, _ = select.select([device.stdout], [], [], 10)
    check(ready, "korrin-device tells its port")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    # A Cyrillic file name: UTF-16 in the dialog, UTF-8 inside, the name alone on the button.
    request = write("запрос.xml",
                    '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n')
    saved = os.path.join(WORK, "saved.xml")
    with Console() as console:
        console.point_at(port)
        console.click(IDC_START)
        wait_for("Stop to show", lambda: console.shown(IDC_STOP))
        check(not console.shown(IDC_START), "Start is hidden while connected")
        console.click(IDC_SELECT_FILE1)
        filters = console.choose_file(request)
        check("XML files" in filters and "All files" in filters, "the open dialog offers its filters: " + filters)
        wait_for("the slot's Send", lambda: console.shown(IDC_SEND1))
        check(console.text(IDC_SELECT_FILE1) == "запрос.xml",
              "the slot shows the file's name: %r" % console.text(IDC_SELECT_FILE1))
        console.click(IDC_SEND1)
        wait_for("the answer in the pane", lambda: "Готово" in console.text(IDC_RESPONSE))
        pane = console.text(IDC_RESPONSE)
        check(pane.startswith('<?xml version="1.0" encoding="UTF-8"?>') and "\r\n<ANSWER>" in pane,
              "the pane shows the document re-indented, Cyrillic through code page 1251: %r" % pane)
        with open(log, "rb") as f:
            sent = f.read()
        check(sent.endswith(b"\0") and sent.count(b"\0") == 1, "one message with its zero byte reached the device")
        check(re.search(rb"<TD>\d{4} \d{6}</TD>", sent), "the request was stamped: %r" % sent)
        console.click(IDC_SAVE)
        # A name typed without its extension gets the default one.
        filters = console.choose_file(saved[:-len(".xml")])
        check("XML files" in filters, "the save dialog offers its filters: " + filters)
        wait_for("the saved file", lambda: os.path.exists(saved) and os.path.getsize(saved) > 0)
        with open(saved, "rb") as f:
            data = f.read().decode("utf-8")
        check(data.startswith('<?xml version="1.0" encoding="UTF-8"?>') and "\r\n<ANSWER>" in data,
              "the file holds the document: %r" % data)
        check("<STATE>Готово</STATE>" in data, "the file holds the text in UTF-8: %r" % data)
        console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        check(console.close() == 0, "the console exits with 0")


def server_run_over_tls():
    pki = make_pki(WORK, "E2E CA", ("console", "device"))  # a CA, the console's and the device's
    port = free_port()
    with Console() as console:
        console.point_at(port)
        console.click(IDC_SERVER)
        console.click(IDC_USE_SSL)
        wait_for("Server ticked", lambda: console.ask("check %d" % IDC_SERVER) == "1")
        wait_for("Use SSL ticked", lambda: console.ask("check %d" % IDC_USE_SSL) == "1")
        console.ask("select %d 5" % IDC_SSL_METHOD)  # TLS12
        for button, path, extension in ((IDC_SELECT_KEY, pki["console.key"], "PEM files"),
                                        (IDC_SELECT_CERT, pki["console.pem"], "CRT files"),
                                        (IDC_SELECT_CA, pki["ca.pem"], "CRT files")):
            console.click(button)
            filters = console.choose_file(path)
            check(extension in filters, "the dialog offers %s first: %s" % (extension, filters))
            wait_for("the button to show the file's name",
                     lambda: console.text(button) == os.path.basename(path))
        console.click(IDC_START)
        wait_for("Stop to show", lambda: console.shown(IDC_STOP))
        device = peer(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port,
                       "-cert", pki["device.pem"], "-key", pki["device.key"], "-CAfile", pki["ca.pem"],
                       "-verify_return_error"], stdin=subprocess.PIPE)
        device.stdin.write(b'<?xml version="1.0"?><HELLO><FROM>device</FROM></HELLO>\0')
        device.stdin.flush()
        wait_for("the device's document in the pane", lambda: "<FROM>device</FROM>" in console.text(IDC_RESPONSE), 30)
        check(console.shown(IDC_PEER_CERT), "the peer certificate button shows a kept certificate")
        check(console.text(IDC_VERIFY_INFO) == "", "a trusted device leaves the verification log empty")
        trace = console.traced()
        check("verifySslCallback: depth=1 err=0" in trace and "verifySslCallback: depth=0 err=0" in trace,
              "the trace follows the verification of the device's chain")
        console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))

        # A device whose certificate the CA did not sign: the handshake fails, and the
        # verification log tells why.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key",
                        "-out", "stranger.pem", "-days", "2", "-subj", "/CN=stranger"], check=True, cwd=WORK,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        console.click(IDC_START)
        wait_for("Stop to show", lambda: console.shown(IDC_STOP))
        peer(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port,
              "-cert", os.path.join(WORK, "stranger.pem"), "-key", os.path.join(WORK, "stranger.key"),
              "-CAfile", pki["ca.pem"]], stdin=subprocess.PIPE)
        caption, text = console.answer_box()
        check(caption == "SSL ERROR" and text.startswith("SSL_accept error\r\n"),
              "the failed handshake's box: %r %r" % (caption, text))
        wait_for("the verification log", lambda: console.text(IDC_VERIFY_INFO).startswith("0:18:"))
        if console.shown(IDC_STOP):
            console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        check(console.close() == 0, "the console exits with 0")


def refused_connect():
    port = free_port()  # bound and closed again: nobody listens there
    with Console() as console:
        console.point_at(port)
        expected = "CLIENT: SOCKET connect (127.0.0.1:%d) fail 10061." % port
        # The line as the debugger output carries it (Wine shows each OutputDebugStringA).
        line = 'OutputDebugStringA "%s\\r\\n"' % expected
        for attempt in range(2):  # Start again after the failure
            console.click(IDC_START)
            caption, _, text = console.ask("box 10000", 20).partition("|")
            check(caption == "ERROR", "the box's caption: %r" % caption)
            check(text == expected, "the box tells of the refused connect with Winsock's code: %r" % text)
            check(console.traced().count(line) == attempt, "the trace line waits for the box to close")
            console.ask("boxok")
            wait_for("the trace line after the box", lambda: console.traced().count(line) == attempt + 1)
            wait_for("Start to show again", lambda: console.shown(IDC_START))
            check(not console.shown(IDC_STOP), "Stop is hidden again")
        check(console.close() == 0, "the console exits with 0")


def discovery():
    port = free_port(socket.SOCK_DGRAM)
    with Console() as console:
        console.set_text(IDC_BC_PORT, str(port))
        console.click(IDC_BC_START)
        wait_for("the listener's Stop", lambda: console.shown(IDC_BC_STOP))

        def rows():
            listed = console.ask("rows %d" % IDC_DEVICE_LIST).split(" | ")
            return [r.split("\t") for r in listed[1:]]
        peer([DEVICE, "--announce", "127.0.0.1:%d" % port, "--from", "127.0.0.2", "--fr", "KF-7",
              "--sn", "000123", "--version-text", "2.1", "--every", "100", "--count", "50", "--quiet"])
        wait_for("the first device listed", lambda: len(rows()) == 1)
        peer(["socat", "-u", "STDIN", "UDP4-SENDTO:127.0.0.1:%d,bind=127.0.0.3" % port], stdin=subprocess.PIPE
             ).communicate(b"KF-9\0000777\0003.0\0", timeout=10)
        wait_for("two devices listed", lambda: len(rows()) == 2)
        listed = rows()
        check(listed == [["127.0.0.3", "KF-9", "0777", "3.0"], ["127.0.0.2", "KF-7", "000123", "2.1"]],
              "the list shows both devices, newest first: %r" % listed)
        check(console.text(IDC_BC_SENDER) in ("127.0.0.2", "127.0.0.3"), "the last sender shows")
        check("WM_USER+2:" in console.traced(), "each notice is traced")
        console.click(IDC_BC_STOP)
        wait_for("the listener's Start", lambda: console.shown(IDC_BC_START))
        check(rows() == [], "stopping empties the list")
        # A port that another program holds: the bind fails with Winsock's code.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 0))
            busy = taken.getsockname()[1]
            console.set_text(IDC_BC_PORT, str(busy))
            console.click(IDC_BC_START)
            caption, text = console.answer_box()
            check(text == "SOCKET bind (%d) fail 10048." % busy, "the box tells of the port in use: %r" % text)
            check(console.shown(IDC_BC_START) and not console.shown(IDC_BC_STOP), "the listener stays stopped")
        check(console.close() == 0, "the console exits with 0")


def flood():
    """A device that sends large documents back to back: the window keeps up, shows the last one."""
    count = 100
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--burst", str(count), "--doc-size", "60000"])
    ready, _, _ = select.select([device.stdout], [], [], 10)
    check(ready, "korrin-device tells its port")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    with Console() as console:
        console.point_at(port)
        console.click(IDC_START)
        last = "<SEQ>%d</SEQ>" % (count - 1)
        wait_for("the last document in the pane", lambda: last in console.text(IDC_RESPONSE), 60)
        check(console.shown(IDC_STOP), "the connection still runs")
        console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        check(console.close() == 0, "the console exits with 0")


# The dialog template: identifier, class, rectangle in dialog units, in template order.
TEMPLATE = [
    (1004, "Button", 200, 15, 35, 14), (1005, "Button", 236, 15, 37, 14),
    (1001, "SysIPAddress32", 9, 16, 114, 14), (1002, "Edit", 125, 16, 35, 15),
    (1003, "Edit", 287, 7, 342, 347), (-1, "Button", 7, 7, 268, 25),
    (1006, "Button", 289, 356, 64, 13), (1007, "Button", 359, 357, 52, 12),
    (-1, "Button", 7, 110, 268, 127),
    (1009, "Button", 14, 118, 201, 12), (1010, "Button", 14, 133, 201, 12),
    (1011, "Button", 14, 147, 201, 12), (1012, "Button", 14, 161, 201, 12),
    (1013, "Button", 14, 176, 201, 12), (1014, "Button", 14, 190, 201, 12),
    (1015, "Button", 14, 205, 201, 12), (1016, "Button", 14, 219, 201, 12),
    (1017, "Button", 219, 118, 51, 12), (1018, "Button", 219, 133, 51, 12),
    (1019, "Button", 219, 147, 51, 12), (1020, "Button", 219, 161, 51, 12),
    (1021, "Button", 219, 176, 51, 12), (1022, "Button", 219, 190, 51, 12),
    (1023, "Button", 219, 205, 51, 12), (1024, "Button", 219, 219, 51, 12),
    (-1, "Button", 7, 236, 268, 133), (1008, "Button", 171, 246, 50, 14),
    (1025, "Button", 222, 246, 50, 14), (1027, "Edit", 128, 246, 40, 15),
    (1026, "Edit", 9, 246, 117, 15), (1029, "SysListView32", 10, 264, 262, 102),
    (-1, "Button", 7, 33, 268, 74), (1030, "Button", 29, 59, 116, 12),
    (1031, "Button", 29, 73, 116, 12), (1032, "Button", 29, 87, 116, 12),
    (1033, "Button", 14, 42, 37, 10), (-1, "Static", 11, 61, 16, 8),
    (-1, "Static", 11, 75, 16, 8), (-1, "Static", 11, 88, 16, 8),
    (1034, "ComboBox", 55, 40, 41, 57), (1035, "Button", 99, 40, 48, 12),
    (1036, "Edit", 149, 39, 124, 67), (1037, "Button", 163, 18, 36, 10),
]


def muldiv(a, b, c):
    """The platform's MulDiv for positive numbers: rounded half up."""
    return (2 * a * b + c) // (2 * c)


def dialog_from_resource():
    """The program file holds IDD_MAIN as RT_DIALOG 101 in Russian, and the window made from it
    has the 43 controls of the template with their identifiers, classes and rectangles."""
    with Console() as console:
        resources = console.ask("resources " + escape(windows_path(CONSOLE)))
        check(resources.endswith(" dialog=101@1049"), "RT_DIALOG 101 in language 1049: " + resources)
        size, *children = console.ask("layout").split(" | ")
        width, height = (int(n) for n in size.split("x"))
        # The client area is the template's 636 x 376 units: 159 and 47 times the base units.
        check(width % 159 == 0 and height % 47 == 0, "the client area is 636 x 376 dialog units: " + size)
        base_x, base_y = width // 159, height // 47
        found = []
        for child in children:
            ident, cls, rect = child.split(" ")
            found.append((int(ident), cls.lower(), tuple(int(n) for n in rect.split(","))))
        check(len(found) == 43, "43 controls, not %d" % len(found))
        expected = []
        for ident, cls, x, y, w, h in TEMPLATE:
            rect = (muldiv(x, base_x, 4), muldiv(y, base_y, 8), muldiv(w, base_x, 4), muldiv(h, base_y, 8))
            expected.append((ident, cls.lower(), rect))
        # A drop-down list's window is as high as its closed box; the template's height holds
        # the dropped list too.
        def comparable(item):
            ident, cls, rect = item
            return (ident, cls, rect[:3] if cls == "combobox" else rect)
        check(sorted(map(comparable, found)) == sorted(map(comparable, expected)),
              "the controls as the template gives them: %r" % sorted(set(map(comparable, found)) ^
                                                                   set(map(comparable, expected))))
        check(console.close() == 0, "the console exits with 0")


def notice_after_stop():
    """A broadcast notice that arrives after the listener stopped is traced and answered, not left
    to the dialog manager (where WM_USER+2 repositions the dialog)."""
    port = free_port(socket.SOCK_DGRAM)
    with Console() as console:
        console.set_text(IDC_BC_PORT, str(port))
        console.click(IDC_BC_START)
        wait_for("the listener's Stop", lambda: console.shown(IDC_BC_STOP))
        console.click(IDC_BC_STOP)
        wait_for("the listener's Start", lambda: console.shown(IDC_BC_START))
        notices = lambda: console.traced().count('OutputDebugStringA "WM_USER+2:')
        before = notices()
        console.ask("post 1026")
        wait_for("the late notice's trace line", lambda: notices() == before + 1)
        check(console.ask("boxes") == "0", "a late notice shows no box")
        check(console.close() == 0, "the console exits with 0")


def stamp_in_tokyo():
    """With TZ=Asia/Tokyo in the environment, the request is stamped with the local time that
    GetLocalTime gives, not the C runtime's reading of TZ."""
    log = os.path.join(WORK, "tokyo.log")
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--no-reply", "--log", log])
    ready, _, _ = select.select([device.stdout], [], [], 10)
    check(ready, "korrin-device tells its port")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    request = write("tokyo.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n</REQUEST>\n')

    def tokyo():
        return time.strftime("%H%M %d%m%y", time.gmtime(time.time() + 9 * 3600))
    with Console({"TZ": "Asia/Tokyo"}) as console:
        console.point_at(port)
        console.click(IDC_START)
        wait_for("Stop to show", lambda: console.shown(IDC_STOP))
        console.click(IDC_SELECT_FILE1)
        console.choose_file(request)
        wait_for("the slot's Send", lambda: console.shown(IDC_SEND1))
        before, expected_before = console.ask("localtime"), tokyo()
        console.click(IDC_SEND1)
        wait_for("the request at the device", lambda: os.path.exists(log) and b"\0" in open(log, "rb").read())
        after, expected_after = console.ask("localtime"), tokyo()
        check(before in (expected_before, expected_after) or after in (expected_before, expected_after),
              "GetLocalTime follows TZ=Asia/Tokyo under Wine: %s, %s" % (before, expected_before))
        stamp = re.search(rb"<TD>(\d{4} \d{6})</TD>", open(log, "rb").read())
        check(stamp and stamp.group(1).decode() in (before, after),
              "the stamp is GetLocalTime's %s or %s: %r" % (before, after, stamp and stamp.group(1)))
        console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        check(console.close() == 0, "the console exits with 0")


SHOWCASE = ('<?xml version="1.0" encoding="UTF-8"?><RESPONSE><STATUS>0</STATUS><DEVICE><FR>KF-7</FR>'
            '<SN>000123</SN><VERSION>2.1</VERSION></DEVICE><FORMS><FORM ID="1">Ready</FORM>'
            '<FORM ID="2">Printed 0905 070223</FORM></FORMS></RESPONSE>')


def screenshot():
    """The window as the README shows it: a device's document in the pane and two devices in the
    list, photographed by the driver into $KORRIN_SCREENSHOT (a PNG file) when that is set."""
    shown = write("showcase.xml", SHOWCASE)
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--send", shown, "--no-reply"])
    ready, _, _ = select.select([device.stdout], [], [], 30)
    check(ready, "korrin-device tells its port")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    udp = free_port(socket.SOCK_DGRAM)
    with Console() as console:
        console.point_at(port)
        console.click(IDC_START)
        wait_for("the document in the pane", lambda: "Printed" in console.text(IDC_RESPONSE))
        console.set_text(IDC_BC_PORT, str(udp))
        console.click(IDC_BC_START)
        wait_for("the listener's Stop", lambda: console.shown(IDC_BC_STOP))
        for n, (fr, sn, version) in enumerate([("KF-7", "000123", "2.1"), ("KF-9", "000777", "3.0")]):
            peer([DEVICE, "--announce", "127.0.0.1:%d" % udp, "--from", "127.0.0.%d" % (n + 2), "--fr", fr,
                  "--sn", sn, "--version-text", version, "--every", "100", "--count", "20", "--quiet"])
        wait_for("two devices listed",
                 lambda: len(console.ask("rows %d" % IDC_DEVICE_LIST).split(" | ")) == 3, 20)
        bmp = os.path.join(WORK, "window.bmp")
        console.ask("shot " + escape(windows_path(bmp)))
        picture = os.environ.get("KORRIN_SCREENSHOT") or os.path.join(WORK, "window.png")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bmp2png.py"),
                        bmp, picture, "--trim"], check=True, timeout=60)
        check(os.path.getsize(picture) > 10000, "the picture holds the window")
        console.click(IDC_BC_STOP)
        console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        check(console.close() == 0, "the console exits with 0")


def tls_cyrillic_paths():
    """Credential files in a Cyrillic folder load end to end: read by the console's file layer,
    handed to OpenSSL as bytes. (Wine's file dialog takes no path past 259 characters; the files
    under such a path are checked by korrin-tls-check.exe.)"""
    pki = make_pki(WORK, "E2E CA", ("console", "device"))  # a CA, the console's and the device's
    folder = os.path.join(WORK, "Сертификаты устройства")
    os.makedirs(folder)
    cyrillic_pki = {}
    for name in ("ca.pem", "console.pem", "console.key"):
        cyrillic_pki[name] = os.path.join(folder, name)
        with open(pki[name], "rb") as src, open(cyrillic_pki[name], "wb") as dst:
            dst.write(src.read())
    hello = write("hello-tls.xml", '<?xml version="1.0"?><HELLO><FROM>Cyrillic path</FROM></HELLO>')
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--tls", "--cert", pki["device.pem"], "--key",
                   pki["device.key"], "--send", hello, "--no-reply"])
    ready, _, _ = select.select([device.stdout], [], [], 10)
    check(ready, "korrin-device tells its port")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    with Console() as console:
        console.point_at(port)
        console.click(IDC_USE_SSL)
        wait_for("Use SSL ticked", lambda: console.ask("check %d" % IDC_USE_SSL) == "1")
        console.ask("select %d 5" % IDC_SSL_METHOD)  # TLS12
        for button, path in ((IDC_SELECT_KEY, cyrillic_pki["console.key"]), (IDC_SELECT_CERT, cyrillic_pki["console.pem"]),
                             (IDC_SELECT_CA, cyrillic_pki["ca.pem"])):
            console.click(button)
            console.choose_file(path)
            wait_for("the button to show the file's name", lambda: console.text(button) == os.path.basename(path))
        console.click(IDC_START)
        wait_for("the device's document in the pane", lambda: "<FROM>Cyrillic path</FROM>" in console.text(IDC_RESPONSE), 30)
        check(console.ask("boxes") == "0", "no SSL ERROR box")
        check(console.shown(IDC_PEER_CERT), "the device's certificate was verified and kept")
        console.click(IDC_STOP)
        wait_for("Start to show again", lambda: console.shown(IDC_START))
        check(console.close() == 0, "the console exits with 0")


def exchange(*args):
    """korrin-exchange.exe under Wine: its exit status, standard output and standard error."""
    r = subprocess.run([WINE, EXCHANGE, *args], capture_output=True, timeout=120,
                       env=dict(os.environ, WINEDEBUG="-all"))
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def exchange_run():
    answer = '<?xml version="1.0" encoding="UTF-8"?>\n<ANSWER>\n<STATE>Готово</STATE>\n</ANSWER>'
    reply = write("exchange-answer.xml", answer)
    log = os.path.join(WORK, "exchange-device.log")
    device = peer([DEVICE, "--listen", "127.0.0.1:0", "--reply", reply, "--log", log])
    ready, _, _ = select.select([device.stdout], [], [], 10)
    check(ready, "korrin-device tells its port")
    port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
    request = write("exchange-request.xml",
                    '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n')
    saved = os.path.join(WORK, "exchange-saved")
    record = os.path.join(WORK, "exchange-record.jsonl")
    code, out, err = exchange("--connect", "127.0.0.1:%d" % port, "--send", windows_path(request),
                              "--save", windows_path(saved), "--record", windows_path(record))
    check(code == 0, "korrin-exchange.exe exits with 0, not %r: %s" % (code, err))
    check(re.search(r"(?m)^\d\d:\d\d:\d\d\.\d{3} in \d+ ANSWER \d+\.\d{3} ms\r?$", out), "the answer's line: " + out)
    check("summary sent 1 received 1 missing 0" in out, "the summary: " + out)
    with open(log, "rb") as f:
        sent = f.read()
    check(re.search(rb"<TD>\d{4} \d{6}</TD>", sent) and sent.endswith(b"\0"), "the request was stamped: %r" % sent)
    with open(os.path.join(saved, "0001.xml"), "rb") as f:
        data = f.read().decode("utf-8")
    check(data.startswith('<?xml version="1.0" encoding="UTF-8"?>') and "\r\n<ANSWER>" in data
          and "<STATE>Готово</STATE>" in data, "the saved answer: %r" % data)
    with open(record, "rb") as f:
        lines = [json.loads(line) for line in f.read().decode("utf-8").splitlines()]
    check([l["dir"] for l in lines] == ["event", "out", "in", "event"], "the record's events: %r" % lines)
    check(lines[2]["document"] == answer and lines[2]["latency_ms"] > 0, "the record holds the answer: %r" % lines[2])
    check(lines[-1]["event"] == "summary" and lines[-1]["exit"] == 0, "the record ends with the summary")


def exchange_refused_connect():
    port = free_port()  # bound and closed again: nobody listens there
    code, out, err = exchange("--connect", "127.0.0.1:%d" % port, "--send", windows_path(write("r.xml", "<R/>")))
    check(code == 2, "a refused connect exits with 2, not %r" % code)
    expected = "ERROR: CLIENT: SOCKET connect (127.0.0.1:%d) fail 10061." % port
    check(err.replace("\r\n", "\n") == expected + "\n", "one line with Winsock's code: %r" % err)


def exchange_scenario_replay():
    """korrin-exchange.exe runs a scenario from a Cyrillic folder against korrin-device.exe playing
    a record: the check that the recorded answer fails exits with 4, names the step and what the
    device said, and the JUnit report parses with that failure."""
    folder = os.path.join(WORK, "Сценарий")
    os.makedirs(folder, exist_ok=True)
    status = '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
    answer = '<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE><STATUS>7</STATUS><TEXT>Нет бумаги</TEXT></RESPONSE>'
    record = write("Сценарий/device.jsonl", "".join(json.dumps(l, ensure_ascii=False) + "\n" for l in [
        {"time": "2026-12-01T10:00:00.000000+01:00", "dir": "event", "event": "connected"},
        {"time": "2026-12-01T10:00:00.100000+01:00", "dir": "out", "step": "status", "document":
         status.replace("<TD/>", "<TD>1000 011226</TD>")},
        {"time": "2026-12-01T10:00:00.101000+01:00", "dir": "in", "step": "status", "document": answer,
         "latency_ms": 1.0},
    ]))
    device = peer([WINE, os.path.join(WINDOWS, "korrin-device.exe"), "--listen", "127.0.0.1:0", "--quiet",
                   "--replay", windows_path(record), "--replay-strict", "--once"],
                  env=dict(os.environ, WINEDEBUG="-all"))
    ready, _, _ = select.select([device.stdout], [], [], 30)
    check(ready, "korrin-device.exe tells its port")
    said = device.stdout.readline()
    listening = re.search(rb"listening on 127\.0\.0\.1:(\d+)", said)
    check(listening, "korrin-device.exe listens: %r" % said)
    port = int(listening.group(1))
    write("Сценарий/status.xml", status)
    scenario = write("Сценарий/smoke.yaml", "\n".join([
        "connect: 127.0.0.1:%d" % port,
        "junit: report.xml",
        "steps:",
        "  - name: status",
        "    send: status.xml",
        "    checks:",
        "      - /RESPONSE/STATUS = 0",
        "      - /RESPONSE/TEXT = 'Нет бумаги'",
        ""]))
    code, out, err = exchange("--scenario", windows_path(scenario))
    check(code == 4, "a false check exits with 4, not %r: %s" % (code, err))
    check(err.replace("\r\n", "\n") == 'check failed: step "status" answer 1: /RESPONSE/STATUS = 0 '
                                        '(/RESPONSE/STATUS is "7")\n', "the failure's line: %r" % err)
    check("checks 2 failed 1" in out, "the summary counts the checks: " + out)
    from xml.etree import ElementTree
    suite = ElementTree.parse(os.path.join(folder, "report.xml")).getroot().find("testsuite")
    check(suite is not None and suite.get("name") == "smoke" and suite.get("tests") == "1"
          and suite.get("failures") == "1" and suite.get("errors") == "0", "the report's counts")
    failure = suite.find("testcase").find("failure")
    check(failure is not None and failure.get("message") == err.replace("\r\n", "\n").strip(),
          "the report's failure says what standard error says")
    device.wait(timeout=30)
    check(device.returncode == 0, "the request matched the record (--replay-strict)")


def free_port_range(count):
    """A first port with the count after it free too, as a fleet on one address needs."""
    for _ in range(50):
        first = free_port()
        if first + count > 65535:
            continue
        taken = []
        try:
            for port in range(first, first + count):
                s = socket.socket()
                s.bind(("127.0.0.1", port))
                taken.append(s)
            return first
        except OSError:
            continue
        finally:
            for s in taken:
                s.close()
    raise Failure("no %d free ports in a row" % count)


def read_lines(pipe, count, seconds, keep_rest=False):
    """Up to count lines of a pipe within the time, read from its descriptor: a buffered
    reader's lines would wait in its buffer where select does not see them."""
    fd, text, deadline = pipe.fileno(), b"", time.monotonic() + seconds
    while text.count(b"\n") < count and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.1, deadline - time.monotonic()))
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            text += chunk
    pieces = text.split(b"\n")
    whole = pieces[:-1]  # the last piece has no line end yet
    taken = [l + b"\n" for l in whole[:count]]
    rest = b"".join(l + b"\n" for l in whole[count:]) + pieces[-1]
    return (taken, rest) if keep_rest else taken


def exchange_station():
    """korrin-exchange.exe tests a line of ten units that korrin-device.exe plays on ports of
    127.0.0.1, one of them answering with the wrong serial number: a line per unit, the station
    summary, exit 4, and a JUnit suite per serial number. Then a line where most units never
    answer, ended by Ctrl+C part-way: no further unit starts, the running ones end as on Ctrl+C
    with their records whole, and the report holds the units done."""
    write("station-answer.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE><SN>{{SN}}</SN></RESPONSE>')
    write("station-wrong.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE><SN>KS999999</SN></RESPONSE>')
    request = write("station-status.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST><TD/><CMD>STATUS</CMD></REQUEST>\n')
    from xml.etree import ElementTree

    def fleet(table, *faults):
        base = free_port_range(10)
        device = peer([WINE, os.path.join(WINDOWS, "korrin-device.exe"), "--quiet", "--fleet", "10", "--fleet-ports",
                       "--listen", "127.0.0.1:%d" % base, "--reply", windows_path(os.path.join(WORK, "station-answer.xml")),
                       "--fleet-csv", windows_path(table), *faults],
                      env=dict(os.environ, WINEDEBUG="-all"))
        listening = read_lines(device.stdout, 10, 60)
        check(len(listening) == 10 and all(l.startswith(b"listening on 127.0.0.1:") for l in listening),
              "korrin-device.exe plays ten units: %r" % listening)
        return device

    table = os.path.join(WORK, "station-units.csv")
    fleet(table, "--fleet-reply", "3=" + windows_path(os.path.join(WORK, "station-wrong.xml")))
    report = os.path.join(WORK, "station.xml")
    code, out, err = exchange("--units", windows_path(table), "--jobs", "4", "--junit", windows_path(report),
                              "--send", windows_path(request), "--check", "/RESPONSE/SN = '{{SN}}'", "--timeout", "20000")
    check(code == 4, "a unit with a false check makes the station exit with 4, not %r: %s" % (code, err))
    units = [l for l in out.splitlines() if " unit " in l]
    check(len(units) == 10, "a line per unit: %r" % out)
    wrong = [l for l in units if " unit KS100003 127.0.0.1 failed " in l]
    check(len(wrong) == 1 and wrong[0].endswith("(/RESPONSE/SN is \"KS999999\")"), "the wrong unit's line: %r" % units)
    check(sum(" passed " in l for l in units) == 9, "the other units passed: %r" % units)
    check("station units 10 passed 9 failed 1 missing 0 error 0 in " in out, "the station's summary: " + out)
    suites = ElementTree.parse(report).getroot().findall("testsuite")
    check(sorted(s.get("name") for s in suites) == ["KS1000%02d" % i for i in range(10)], "a suite per serial number")
    failed = [s for s in suites if s.get("failures") == "1"]
    check(len(failed) == 1 and failed[0].get("name") == "KS100003", "the failed unit's suite")
    properties = {p.get("name"): p.get("value") for p in failed[0].find("properties")}
    check(properties.get("SN") == "KS100003" and properties.get("ADDRESS") == "127.0.0.1", "its properties: %r" % properties)

    # Units 4 to 9 never answer: Ctrl+C while they wait.
    table = os.path.join(WORK, "station-mute.csv")
    fleet(table, "--fleet-mute", "4-9")
    report = os.path.join(WORK, "station-cut.xml")
    records = os.path.join(WORK, "station-records")
    station = subprocess.Popen([WINE, EXCHANGE, "--units", windows_path(table), "--jobs", "4", "--junit",
                                windows_path(report), "--record", windows_path(records), "--send", windows_path(request),
                                "--check", "/RESPONSE/SN = '{{SN}}'", "--timeout", "60000"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, WINEDEBUG="-all"))
    peers.append(station)
    lines, rest = read_lines(station.stdout, 4, 60, keep_rest=True)
    check(len(lines) == 4, "the four answering units end first: %r" % lines)
    # The mute units have started and wait for their answers.
    wait_for("the waiting units' records", lambda: os.path.isdir(records) and len(os.listdir(records)) >= 8)
    station.send_signal(2)
    out, err = station.communicate(timeout=60)
    out = rest + out
    check(station.returncode == 130, "Ctrl+C ends the station with 130, not %r: %r" % (station.returncode, err))
    check(b"station units 4 passed 4 failed 0 missing 0 error 0 in " in out, "the summary holds the units done: %r" % out)
    check(b"4 units cut short" in err, "a line counts the units cut short: %r" % err)
    suites = ElementTree.parse(report).getroot().findall("testsuite")
    check(sorted(s.get("name") for s in suites) == ["KS1000%02d" % i for i in range(4)], "the report holds the units done")
    for name in sorted(os.listdir(records)):
        with open(os.path.join(records, name), encoding="utf-8") as f:
            last = [json.loads(l) for l in f][-1]
        check(last.get("event") == "summary", "%s ends with its summary" % name)


def long_send():
    """A 16 MiB request to a device that reads about 2 MB a second: it takes longer than the send
    time limit, yet goes out whole because it keeps moving; the window answers a screen reader's
    WM_GETTEXT throughout, and the device's answer shows."""
    text, arrived_whole = long_request(16 << 20)
    request = write("long.xml", text)
    reader = SlowReader(2_000_000, '<?xml version="1.0"?><ANSWER><GOT>whole</GOT></ANSWER>', WORK, peer, check)
    with Console() as console:
        console.point_at(reader.port)
        console.click(IDC_START)
        wait_for("Stop to show", lambda: console.shown(IDC_STOP))
        console.click(IDC_SELECT_FILE1)
        console.choose_file(request)
        wait_for("the slot's Send", lambda: console.shown(IDC_SEND1))
        clicked = time.monotonic()
        console.click(IDC_SEND1)
        wait_for("the first bytes at the device", lambda: reader.poll() or reader.first is not None, 60)
        # A screen reader reads the pane every 10 ms while the request goes out (about 8 s).
        longest, questions = console.ask("answers %d 6000" % IDC_RESPONSE, 60).split()
        wait_for("the whole request at the device", reader.poll, 60)
        wait_for("the answer in the pane", lambda: "<GOT>whole</GOT>" in console.text(IDC_RESPONSE), 20)
        sent = reader.received()
        check(arrived_whole(sent), "the device got the stamped request whole: %d bytes" % len(sent))
        check(reader.seconds > 5, "the send took longer than the time limit: %.1f s" % reader.seconds)
        check(console.ask("boxes") == "0", "no box")
        # A bound that proves the window never waited for the socket (which takes seconds here);
        # the figure itself (target 100 ms) is printed below.
        check(float(longest) < 1000, "the window answered WM_GETTEXT within a second: %s ms" % longest)
        print("      long_send: %d bytes in %.1f s (%.0f bytes a second), %.1f s from the click to the "
              "first byte; longest WM_GETTEXT wait %s ms over %s questions"
              % (len(sent), reader.seconds, len(sent) / reader.seconds, reader.first - clicked, longest,
                 questions), flush=True)
        check(console.close() == 0, "the console exits with 0")


def send_stall():
    """A device that never reads: the send ends in the stall box with Winsock's time-out code after
    5 s without a byte taken, and the half-written connection is shut down."""
    request = write("stall.xml", '<?xml version="1.0"?>\n<REQUEST>\n' + ("  <D>" + "s" * 1000 + "</D>\n") * 16384
                    + "</REQUEST>\n")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        with Console() as console:
            console.point_at(listener.getsockname()[1])
            console.click(IDC_START)
            device, _ = listener.accept()
            with device:
                wait_for("Stop to show", lambda: console.shown(IDC_STOP))
                console.click(IDC_SELECT_FILE1)
                console.choose_file(request)
                wait_for("the slot's Send", lambda: console.shown(IDC_SEND1))
                clicked = time.monotonic()
                console.click(IDC_SEND1)
                caption, _, text = console.ask("box 40000", 50).partition("|")
                waited = time.monotonic() - clicked
                check(caption == "ERROR" and text == "Send error 10060!", "the stall box: %r %r" % (caption, text))
                check(waited >= 5, "the box came after the time limit: %.1f s" % waited)
                console.ask("boxok")
                trace = console.traced()
                check('send error 10060\\r\\n' in trace, "the stall is traced with its code")
                check("SendData: connection shut down after a partial send" in trace, "the cut connection is shut down")
                device.settimeout(10)
                try:
                    while device.recv(1 << 20):
                        pass
                except socket.timeout:
                    raise Failure("the device never saw the end of the connection")
                console.click(IDC_STOP)
                wait_for("Start to show again", lambda: console.shown(IDC_START))
            check(console.close() == 0, "the console exits with 0")


JOURNEYS = [first_start, client_run, server_run_over_tls, refused_connect, discovery, flood,
            dialog_from_resource, notice_after_stop, stamp_in_tokyo, tls_cyrillic_paths,
            screenshot, exchange_run, exchange_refused_connect, exchange_scenario_replay, exchange_station, long_send, send_stall]


def main():
    failed = 0
    began = time.monotonic()
    ran = 0
    for journey in JOURNEYS:
        if ONLY and journey.__name__ not in ONLY:
            continue
        ran += 1
        start = time.monotonic()
        try:
            journey()
            print("PASS  %-22s %.1f s" % (journey.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL  %s" % journey.__name__, flush=True)
            traceback.print_exc()
            logs = sorted((os.path.join(WORK, n) for n in os.listdir(WORK) if n.startswith("trace-")),
                          key=os.path.getmtime)
            if logs:
                print("--- the console's trace (last lines) ---")
                print(open(logs[-1], "rb").read()[-3000:].decode("utf-8", "replace"))
        finally:
            for p in peers:
                if p.poll() is None:
                    p.kill()
                p.wait()
            peers.clear()
    print("%d journeys, %d failed, %.1f s" % (ran, failed, time.monotonic() - began))
    return 1 if failed or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
