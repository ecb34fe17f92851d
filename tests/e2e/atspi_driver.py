"""Drives the console's real window through the desktop accessibility interface (AT-SPI)."""
import ctypes
import os
import subprocess
import time

import pyatspi

# The bound of a wait for what the window shows: far beyond what a busy machine takes.
TIMEOUT = 30.0


class Failure(AssertionError):
    pass


def wait_for(what, probe, timeout=TIMEOUT):
    """Polls probe until it returns something true; fails with what after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Exception as e:  # a stale accessible while the window changes: try again
            if os.environ.get("E2E_DEBUG"): print("wait_for", what, repr(e))
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def walk(node, depth=0):
    if depth > 12:
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        yield from walk(child, depth + 1)


def start_registry():
    """Brings up the accessibility bus and its registry before the first console starts: an
    application that starts while the registry is still coming up is never listed."""
    wait_for("the accessibility registry", lambda: pyatspi.Registry.getDesktop(0) is not None, 20)


class Console:
    """One run of the console: started by the constructor, driven through its accessibles."""

    def __init__(self, program, env, trace_path, stderr=None):
        """stderr: where standard error goes instead of the trace file (a pipe, say)."""
        self.trace = open(trace_path, "ab")
        self.process = subprocess.Popen([program], env=env, stderr=stderr if stderr is not None else self.trace,
                                        stdout=self.trace)
        self.app = wait_for("the console on the accessibility bus", self._find_app)
        self.main = wait_for("the main window", lambda: self.window("Korrin Form Test"))

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def window(self, caption_start):
        for i in range(self.app.childCount):
            w = self.app.getChildAtIndex(i)
            if w is not None and w.name.startswith(caption_start):
                return w
        return None

    def find(self, role, name, description=None, within=None):
        root = within or self.main
        for node in walk(root):
            if node.getRoleName() == role and node.name == name and (
                description is None or node.description == description
            ):
                return node
        return None

    def control(self, role, name, description=None, within=None):
        return wait_for(
            "%s %r %s" % (role, name, description or ""),
            lambda: self.find(role, name, description, within),
        )

    # --- what a user does ---
    def press(self, role, name, description=None, within=None):
        # A window that is still being built may replace an accessible between finding and
        # pressing it: find it again then.
        def found_and_pressed():
            node = self.find(role, name, description, within)
            return node is not None and (node.queryAction().doAction(0) or True)
        wait_for("to press %s %r %s" % (role, name, description or ""), found_and_pressed)

    def set_text(self, name, text, description=None, within=None):
        node = self.control("text", name, description, within)
        node.queryEditableText().setTextContents(text)
        wait_for("%r to read %r" % (name, text), lambda: self.text(name, description, within) == text)

    def text(self, name, description=None, within=None):
        node = self.control("text", name, description, within)
        t = node.queryText()
        return t.getText(0, t.characterCount)

    def showing(self, role, name, description=None):
        node = self.find(role, name, description)
        return node is not None and node.getState().contains(pyatspi.STATE_SHOWING)

    def checked(self, role, name):
        return self.control(role, name).getState().contains(pyatspi.STATE_CHECKED)

    def choose(self, description, item):
        """Selects an item of the combo box with this description."""
        combo = wait_for("combo box " + description,
                         lambda: next((n for n in walk(self.main) if n.getRoleName() == "combo box"
                                       and n.description == description), None))
        items = [n for n in walk(combo) if n.getRoleName() == "list item"]
        index = [n.name for n in items].index(item)
        # Qt's combo box takes no selection through AT-SPI: open its list and click the item, as a
        # user would.
        target = items[index]

        def shown():
            x, y, w, h = target.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return (x + w // 2, y + h // 2) if w > 0 and h > 0 and target.getState().contains(pyatspi.STATE_SHOWING) else None

        # A popup takes clicks only once it has grabbed the pointer, a moment after it shows.
        for _ in range(20):
            if combo.name == item:
                break
            combo.queryAction().doAction(0)  # ShowMenu
            x, y = wait_for("the list of " + description, shown)
            time.sleep(0.1)
            pyatspi.Registry.generateMouseEvent(x, y, pyatspi.MOUSE_B1C)
            try:
                wait_for("the choice", lambda: combo.name == item, 2)
            except Failure:
                pass  # the click came before the grab: open the list again
        wait_for("the combo box to show " + item, lambda: combo.name == item)

    def answer_box(self, caption, button="OK"):
        """Waits for a message box with this caption, returns its text, and presses its button."""
        box = wait_for("a box captioned %r" % caption, lambda: self.window(caption))
        texts = [n.name for n in walk(box) if n.getRoleName() == "label" and n.name]
        self.press("push button", button, within=box)
        wait_for("the box to go", lambda: self.window(caption) is None)
        return texts

    def answer_file_dialog(self, path, button):
        """Types a full path into the open file dialog and presses its Open or Save button."""
        self.fill_file_dialog(path, button)
        wait_for("the file dialog to go", lambda: self._file_dialog() is None)

    def fill_file_dialog(self, path, button):
        """Types a path into the file dialog and presses its button; returns the dialog, which may
        stay open when it refuses the name."""
        dialog = wait_for("a file dialog", lambda: self._file_dialog())
        edit = wait_for(
            "the file name box",
            lambda: next(
                (n for n in walk(dialog) if n.getRoleName() == "text" and "name" in n.name.lower()),
                None,
            ),
        )
        edit.queryEditableText().setTextContents(path)
        self.press("push button", button, within=dialog)
        return dialog

    def alerts(self):
        """The texts of the alert boxes that are open, one list of label texts per box."""
        found = []
        for i in range(self.app.childCount):
            w = self.app.getChildAtIndex(i)
            if w is not None and w.getRoleName() == "alert":
                found.append([n.name for n in walk(w) if n.getRoleName() == "label" and n.name])
        return found

    def answer_alert(self, fragment, button="OK"):
        """Waits for an alert box with a text that holds fragment, presses its button and returns
        its texts."""
        def box():
            for i in range(self.app.childCount):
                w = self.app.getChildAtIndex(i)
                if w is not None and w.getRoleName() == "alert":
                    texts = [n.name for n in walk(w) if n.getRoleName() == "label" and n.name]
                    if any(fragment in t for t in texts):
                        return w, texts
            return None
        w, texts = wait_for("an alert saying %r" % fragment, box)
        self.press("push button", button, within=w)
        wait_for("the alert to go", lambda: box() is None)
        return texts

    def _file_dialog(self):
        for i in range(self.app.childCount):
            w = self.app.getChildAtIndex(i)
            if w is not None and w.getRoleName() in ("dialog", "file chooser") and not w.name.startswith(
                "Korrin Form Test"
            ):
                if any(n.getRoleName() == "text" and "name" in n.name.lower() for n in walk(w)):
                    return w
        return None

    def close(self, timeout=10):
        """Closes the window as a window manager does, and returns the exit code."""
        send_delete_window(self.process.pid)
        try:
            return self.process.wait(timeout)
        finally:
            self.trace.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()  # a journey that failed leaves no console behind
        return False

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.trace.close()


# --- WM_DELETE_WINDOW through Xlib, as a window manager sends it ---
class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _x11():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint),
    ]
    x.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
        ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
    ]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    return x


def _windows_of(x, display, pid, caption):
    """Top-level windows whose _NET_WM_PID is pid and whose title starts with caption."""
    pid_atom = x.XInternAtom(display, b"_NET_WM_PID", 0)
    root = x.XDefaultRootWindow(display)
    root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(display, root, ctypes.byref(root_ret), ctypes.byref(parent_ret), ctypes.byref(children), ctypes.byref(count))
    found = []
    for i in range(count.value):
        w = children[i]
        type_ret, format_ret = ctypes.c_ulong(), ctypes.c_int()
        items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x.XGetWindowProperty(display, w, pid_atom, 0, 1, 0, 6, ctypes.byref(type_ret), ctypes.byref(format_ret),
                                ctypes.byref(items), ctypes.byref(after), ctypes.byref(data)) == 0 and data.value:
            if items.value == 1 and ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] == pid:
                name = ctypes.c_char_p()
                if x.XFetchName(display, w, ctypes.byref(name)) and name.value:
                    if name.value.decode("utf-8", "replace").startswith(caption):
                        found.append(w)
                    x.XFree(ctypes.cast(name, ctypes.c_void_p))
            x.XFree(data)
    if children:
        x.XFree(children)
    return found


def window_ids(pid, caption="Korrin Form Test"):
    """The X window ids of the process's top-level windows whose title starts with caption."""
    x = _x11()
    display = x.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        raise Failure("cannot open the X display")
    try:
        return _windows_of(x, display, pid, caption)
    finally:
        x.XCloseDisplay(display)


def send_delete_window(pid, caption="Korrin Form Test"):
    x = _x11()
    display = x.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        raise Failure("cannot open the X display")
    try:
        protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        windows = _windows_of(x, display, pid, caption)
        if not windows:
            raise Failure("no window of process %d" % pid)
        for w in windows:
            event = XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = w
            event.xclient.message_type = protocols
            event.xclient.format = 32
            event.xclient.data[0] = delete
            event.xclient.data[1] = 0  # CurrentTime
            x.XSendEvent(display, w, 0, 0, ctypes.byref(event))
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)
