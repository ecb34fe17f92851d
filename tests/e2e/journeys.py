"""The console as a user meets it: the real program in a real window, driven through AT-SPI.

Run by run.sh inside a virtual X server and a private D-Bus session, with a fresh HOME. Every
peer (korrin-device, openssl, socat) talks to the console on loopback only.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import traceback


from atspi_driver import Console, Failure, start_registry, wait_for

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
        console.press("push button", "Stop", "Stop connection")
        wait_for("Start to show again", lambda: console.showing("push button", "Start", "Start connection"))
        check(console.close() == 0, "the console exits with 0")


def make_pki():
    """A CA, the console's server certificate and the device's client certificate."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=WORK, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=E2E CA")
    for name in ("console", "device"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", name + ".pem", "-days", "2")
    return {n: os.path.join(WORK, n) for n in ("ca.pem", "console.pem", "console.key", "device.pem", "device.key")}


def server_run_over_tls():
    pki = make_pki()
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
              "--sn", "000123", "--version", "2.1", "--every", "100", "--count", "50", "--quiet"])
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


JOURNEYS = [first_start, client_run, server_run_over_tls, refused_connect, discovery]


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
