"""Just enough of Xlib, through ctypes, to find a top-level window by its title, read
its size and icon, and ask it to close as a window manager would."""

import ctypes
import ctypes.util
import os
import select
import socket
import subprocess
import time
from ctypes import POINTER, Structure, byref, c_char_p, c_int, c_long, c_ubyte, c_uint, c_ulong, c_void_p

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XOpenDisplay.restype = c_void_p
_x11.XOpenDisplay.argtypes = [c_char_p]
_x11.XCloseDisplay.argtypes = [c_void_p]
_x11.XDefaultRootWindow.restype = c_ulong
_x11.XDefaultRootWindow.argtypes = [c_void_p]
_x11.XInternAtom.restype = c_ulong
_x11.XInternAtom.argtypes = [c_void_p, c_char_p, c_int]
_x11.XQueryTree.argtypes = [c_void_p, c_ulong, POINTER(c_ulong), POINTER(c_ulong),
                            POINTER(POINTER(c_ulong)), POINTER(c_uint)]
_x11.XFree.argtypes = [c_void_p]
_x11.XGetWindowProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_long, c_long, c_int, c_ulong,
                                    POINTER(c_ulong), POINTER(c_int), POINTER(c_ulong),
                                    POINTER(c_ulong), POINTER(POINTER(c_ubyte))]
_x11.XGetGeometry.argtypes = [c_void_p, c_ulong, POINTER(c_ulong), POINTER(c_int), POINTER(c_int),
                              POINTER(c_uint), POINTER(c_uint), POINTER(c_uint), POINTER(c_uint)]
_x11.XSendEvent.argtypes = [c_void_p, c_ulong, c_int, c_long, c_void_p]
_x11.XFlush.argtypes = [c_void_p]
_x11.XSync.argtypes = [c_void_p, c_int]
_x11.XSetInputFocus.argtypes = [c_void_p, c_ulong, c_int, c_ulong]
_x11.XStringToKeysym.restype = c_ulong
_x11.XStringToKeysym.argtypes = [c_char_p]
_x11.XKeysymToKeycode.restype = c_ubyte
_x11.XKeysymToKeycode.argtypes = [c_void_p, c_ulong]
_x11.XGetWindowAttributes.argtypes = [c_void_p, c_ulong, c_void_p]
_ERROR_HANDLER = ctypes.CFUNCTYPE(c_int, c_void_p, c_void_p)
_x11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_x11.XSetErrorHandler.restype = c_void_p
# A window can vanish between listing it and reading its properties (a program that
# ends); Xlib's default handler would end the test for that, so errors are ignored and
# the failed read gives no property.
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_x11.XSetErrorHandler(_ignore_errors)
_x11.XCreateSimpleWindow.restype = c_ulong
_x11.XCreateSimpleWindow.argtypes = [c_void_p, c_ulong, c_int, c_int, c_uint, c_uint, c_uint,
                                     c_ulong, c_ulong]
_x11.XChangeProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong, c_int, c_int, c_void_p, c_int]

ANY_PROPERTY_TYPE = 0
CLIENT_MESSAGE = 33
IS_VIEWABLE = 2
REVERT_TO_PARENT = 2
# Key names of the characters that type_text can type (letters and digits are their own).
_KEY_NAMES = {"/": "slash", "-": "minus", ".": "period", " ": "space"}


class _WindowAttributes(Structure):
    _fields_ = [("x", c_int), ("y", c_int), ("width", c_int), ("height", c_int),
                ("border_width", c_int), ("depth", c_int), ("visual", c_void_p),
                ("root", c_ulong), ("c_class", c_int), ("bit_gravity", c_int),
                ("win_gravity", c_int), ("backing_store", c_int), ("backing_planes", c_ulong),
                ("backing_pixel", c_ulong), ("save_under", c_int), ("colormap", c_ulong),
                ("map_installed", c_int), ("map_state", c_int), ("all_event_masks", c_long),
                ("your_event_mask", c_long), ("do_not_propagate_mask", c_long),
                ("override_redirect", c_int), ("screen", c_void_p)]


class _ClientMessage(Structure):
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int), ("display", c_void_p),
                ("window", c_ulong), ("message_type", c_ulong), ("format", c_int),
                ("data", c_long * 5), ("pad", c_long * 12)]


def start_xvfb(extra=()):
    """Starts Xvfb on a free display, with the server options `extra` besides the screen;
    returns (process, ":N", pipe to close after it ends). Xvfb picks the display itself
    (-displayfd), so that screens started side by side never take the same number."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp", *extra], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    ready, _, _ = select.select([read_fd], [], [], 15)
    if not ready:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    display = os.read(read_fd, 64).decode().strip()
    for _ in range(200):
        with socket.socket(socket.AF_UNIX) as probe:
            try:
                probe.settimeout(2)
                probe.connect(f"/tmp/.X11-unix/X{display}")
                probe.sendall(b"l\0\x0b\0\0\0\0\0\0\0\0\0")
                if probe.recv(1) == b"\x01":
                    return xvfb, f":{display}", read_fd
            except OSError:
                pass
        time.sleep(0.05)
    xvfb.kill()
    raise RuntimeError("Xvfb does not accept clients")


class Display:
    def __init__(self, name):
        # A screen that has just answered its first client can still refuse the next
        # one for a moment while other screens start beside it.
        for _ in range(50):
            self.handle = _x11.XOpenDisplay(name.encode())
            if self.handle:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError(f"cannot open display {name}")
        self.root = _x11.XDefaultRootWindow(self.handle)

    def close(self):
        _x11.XCloseDisplay(self.handle)

    def atom(self, name):
        return _x11.XInternAtom(self.handle, name.encode(), 0)

    def property(self, window, name, item_size):
        """The raw items of a window property (item_size 1 for bytes, 8 for CARDINAL/32)."""
        actual_type, actual_format = c_ulong(), c_int()
        count, after = c_ulong(), c_ulong()
        data = POINTER(c_ubyte)()
        status = _x11.XGetWindowProperty(self.handle, window, self.atom(name), 0, 1 << 24, 0,
                                         ANY_PROPERTY_TYPE, byref(actual_type), byref(actual_format),
                                         byref(count), byref(after), byref(data))
        if status != 0 or not data:
            return None
        try:
            return ctypes.string_at(data, count.value * item_size)
        finally:
            _x11.XFree(data)

    def top_levels(self):
        root, parent = c_ulong(), c_ulong()
        children, count = POINTER(c_ulong)(), c_uint()
        if not _x11.XQueryTree(self.handle, self.root, byref(root), byref(parent), byref(children),
                               byref(count)):
            return []
        try:
            return [children[i] for i in range(count.value)]
        finally:
            if children:
                _x11.XFree(children)

    def windows_titled(self, title):
        found = []
        for window in self.top_levels():
            name = self.property(window, "_NET_WM_NAME", 1)
            if name is not None and name.decode("utf-8", "replace") == title:
                found.append(window)
        return found

    def find_window(self, title):
        found = self.windows_titled(title)
        return found[0] if found else None

    def size(self, window):
        root, x, y = c_ulong(), c_int(), c_int()
        width, height, border, depth = c_uint(), c_uint(), c_uint(), c_uint()
        _x11.XGetGeometry(self.handle, window, byref(root), byref(x), byref(y), byref(width),
                          byref(height), byref(border), byref(depth))
        return width.value, height.value

    def icon_sizes(self, window):
        """The (width, height) of every image in the window's _NET_WM_ICON."""
        raw = self.property(window, "_NET_WM_ICON", ctypes.sizeof(c_ulong))
        if raw is None:
            return []
        values = (c_ulong * (len(raw) // ctypes.sizeof(c_ulong))).from_buffer_copy(raw)
        sizes, at = [], 0
        while at + 2 <= len(values):
            width, height = values[at], values[at + 1]
            sizes.append((width, height))
            at += 2 + width * height
        return sizes

    def announce_window_manager(self, hints):
        """Makes the screen look managed by a window manager supporting `hints`, so that
        toolkits set the window properties they reserve for one (such as _NET_WM_ICON)."""
        check = _x11.XCreateSimpleWindow(self.handle, self.root, 0, 0, 1, 1, 0, 0, 0)
        window_atom, atom_atom = self.atom("WINDOW"), self.atom("ATOM")
        for target in (self.root, check):
            value = (c_ulong * 1)(check)
            _x11.XChangeProperty(self.handle, target, self.atom("_NET_SUPPORTING_WM_CHECK"),
                                 window_atom, 32, 0, value, 1)
        atoms = (c_ulong * len(hints))(*[self.atom(h) for h in hints])
        _x11.XChangeProperty(self.handle, self.root, self.atom("_NET_SUPPORTED"), atom_atom, 32, 0,
                             atoms, len(hints))
        _x11.XFlush(self.handle)

    def request_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user closes a window."""
        event = _ClientMessage()
        event.type = CLIENT_MESSAGE
        event.window = window
        event.message_type = self.atom("WM_PROTOCOLS")
        event.format = 32
        event.data[0] = self.atom("WM_DELETE_WINDOW")
        event.data[1] = 0
        _x11.XSendEvent(self.handle, window, 0, 0, byref(event))
        _x11.XFlush(self.handle)

    def viewable(self, window):
        attributes = _WindowAttributes()
        if not _x11.XGetWindowAttributes(self.handle, window, byref(attributes)):
            return False
        return attributes.map_state == IS_VIEWABLE

    def type_text(self, window, text):
        """Gives `window` the keyboard focus and types `text` and Return on the keyboard,
        key by key, as a user would."""
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        xtst.XTestFakeKeyEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
        _x11.XSetInputFocus(self.handle, window, REVERT_TO_PARENT, 0)
        _x11.XSync(self.handle, 0)
        shift = _x11.XKeysymToKeycode(self.handle, _x11.XStringToKeysym(b"Shift_L"))
        for char in [*text, "Return"]:
            name = _KEY_NAMES.get(char, char)
            if len(name) == 1 and not name.isalnum():
                raise ValueError(f"cannot type {char!r}")
            code = _x11.XKeysymToKeycode(self.handle, _x11.XStringToKeysym(name.encode()))
            shifted = name.isupper()
            if shifted:
                xtst.XTestFakeKeyEvent(self.handle, shift, 1, 0)
            xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
            xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
            if shifted:
                xtst.XTestFakeKeyEvent(self.handle, shift, 0, 0)
            _x11.XSync(self.handle, 0)
            # A user's pace: the chooser completes names while they are typed.
            time.sleep(0.05)


    def press_mnemonic(self, window, letter):
        """Gives `window` the keyboard focus and presses Alt with `letter`, which activates
        the button whose label has that mnemonic."""
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        xtst.XTestFakeKeyEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
        _x11.XSetInputFocus(self.handle, window, REVERT_TO_PARENT, 0)
        _x11.XSync(self.handle, 0)
        time.sleep(0.2)
        alt = _x11.XKeysymToKeycode(self.handle, _x11.XStringToKeysym(b"Alt_L"))
        code = _x11.XKeysymToKeycode(self.handle, _x11.XStringToKeysym(letter.encode()))
        xtst.XTestFakeKeyEvent(self.handle, alt, 1, 0)
        xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
        xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
        xtst.XTestFakeKeyEvent(self.handle, alt, 0, 0)
        _x11.XSync(self.handle, 0)


def _when_shown(display_name, title, timeout_s, act):
    display = Display(display_name)
    try:
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            window = display.find_window(title)
            if window is not None and display.viewable(window):
                # A user's reaction: a window that has just been mapped may not take its
                # first input yet on a loaded machine.
                time.sleep(0.3)
                act(display, window)
                return 0
            time.sleep(0.1)
        return 1
    finally:
        display.close()


if __name__ == "__main__":
    # python3 x11.py close-when-shown TITLE: waits (at most 30 s) for a top-level window
    # titled TITLE on $DISPLAY and asks it to close, as a user closing it would.
    # python3 x11.py type-when-shown TITLE TEXT: waits likewise, then types TEXT and Return
    # into that window.
    # python3 x11.py mnemonic-when-shown TITLE LETTER: waits likewise, then presses Alt and
    # LETTER in that window (a dialog's button).
    import sys

    if len(sys.argv) >= 4 and sys.argv[1] == "run" and sys.argv[3] == "--":
        # python3 x11.py run FBDIR -- COMMAND...: runs COMMAND with DISPLAY on an Xvfb of
        # its own that writes its screen into FBDIR, and ends that Xvfb after it.
        xvfb, name, pipe = start_xvfb(["-fbdir", sys.argv[2]])
        try:
            code = subprocess.run(sys.argv[4:], env={**os.environ, "DISPLAY": name}).returncode
        finally:
            xvfb.terminate()
            xvfb.wait()
            os.close(pipe)
        sys.exit(code if code >= 0 else 128 - code)
    if len(sys.argv) == 3 and sys.argv[1] == "close-when-shown":
        sys.exit(_when_shown(os.environ["DISPLAY"], sys.argv[2], 30,
                             lambda display, window: display.request_close(window)))
    if len(sys.argv) == 4 and sys.argv[1] == "type-when-shown":
        text = sys.argv[3]
        sys.exit(_when_shown(os.environ["DISPLAY"], sys.argv[2], 30,
                             lambda display, window: display.type_text(window, text)))
    if len(sys.argv) == 4 and sys.argv[1] == "mnemonic-when-shown":
        letter = sys.argv[3]
        sys.exit(_when_shown(os.environ["DISPLAY"], sys.argv[2], 30,
                             lambda display, window: display.press_mnemonic(window, letter)))
    sys.exit("usage: x11.py run FBDIR -- COMMAND... | close-when-shown TITLE | type-when-shown TITLE TEXT | "
             "mnemonic-when-shown TITLE LETTER")
