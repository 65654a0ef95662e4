"""Network receipt printers over IPv4, through the OrvanPrint library.

    import orvannetprn as op
    op.print_raw("192.0.2.10", b"\\x1b@Hello\\n")   # the bytes exactly
    s = op.status("192.0.2.10")                     # s.hex, s.paper_end, ...
    s = op.realtime_status("192.0.2.10")            # the same over the print port
    with op.Channel("192.0.2.10") as ch:            # a job and its questions on one
        ch.send(b"\x1b@Hello\n"); s = ch.status()  # connection
    first, second = op.info("192.0.2.10")
    printers = op.discover("192.0.2.255")
    with op.Receipt() as r:                         # ESC/POS composed for you
        r.text("Hello\\n"); r.cut(); r.print("192.0.2.10")

An address is strict dotted-decimal IPv4, optionally with ":port" (without
one, each service's own: print 9100, status 4000, information 3000;
real-time status goes to the print port). Limits
are seconds (fractions allowed); 0 or less means the library's default.
Every failure raises PrinterError with the library's code and text. The
functions share no state and may be called from any number of threads.

Receipt composes the bytes to print: text in the printer's code pages or
GB18030, lines, rules, barcodes, QR codes and pictures, the cut and the
cash drawer (see orvannetprn.receipt). An element that the composer refuses
raises ValueError with its text.

The library is loaded on first use: from the path in ORVANPRINT_LIBRARY
when that is set, else by name from the system's search path.
"""

import ctypes
import ctypes.util
import dataclasses
import os
import sys
import threading

__version__ = "1.2.0"

__all__ = [
    "PrinterError", "Status", "status", "realtime_status", "Channel", "print_raw", "info", "discover",
    "error_text", "library_version",
    "OK", "E_ARGUMENT", "E_ADDRESS", "E_REFUSED", "E_UNREACHABLE", "E_TIMEOUT",
    "E_CLOSED", "E_NO_REPLY", "E_SYSTEM", "E_PROTOCOL", "E_FILE",
]

OK = 0
E_ARGUMENT = 1     # a null pointer, or a size that cannot be
E_ADDRESS = 2      # not dotted-decimal IPv4 with an optional ":port"
E_REFUSED = 3      # nothing listens on that port
E_UNREACHABLE = 4  # no route to the printer
E_TIMEOUT = 5      # the connect or send limit ran out
E_CLOSED = 6       # the printer closed or reset the connection
E_NO_REPLY = 7     # connected and asked, but no reply within the reply limit
E_SYSTEM = 8       # anything else the platform reported
E_PROTOCOL = 9     # the printer's reply breaks the protocol
E_FILE = 10        # a local file could not be read

_WINDOWS = os.name == "nt"


class PrinterError(Exception):
    """A failure that the library reported: .code (E_*), .text, .address."""

    def __init__(self, code, address=None, text=None):
        self.code = code
        self.text = text if text is not None else error_text(code)
        self.address = address
        super().__init__("%s: %s" % (address, self.text) if address is not None else self.text)


@dataclasses.dataclass(frozen=True)
class Status:
    """One status reply: its bytes, as hex, and the ten flags, each set exactly
    when the OrvanNetPrn flag function of the same meaning answers 1. Over
    the print port (realtime_status, Channel.status) the reply is the four
    real-time status bytes, the same ten flags are read from them, and
    unrecoverable_error, which port 4000 cannot report, may be set too."""

    hex: str
    reply: bytes
    unusual: bool
    paper_end: bool
    paper_near_end: bool
    cover_open: bool
    drawer_open: bool
    cutter_error: bool
    busy: bool
    feed_key: bool
    recoverable_error: bool
    auto_recoverable_error: bool
    unrecoverable_error: bool = False


# The flags in OrvanStatus.flags, bit 0 first, in the order of Status's fields.
_FLAG_FIELDS = ("unusual", "paper_end", "paper_near_end", "cover_open", "drawer_open",
                "cutter_error", "busy", "feed_key", "recoverable_error", "auto_recoverable_error",
                "unrecoverable_error")


class _OrvanStatus(ctypes.Structure):
    # The C struct, laid out by ctypes as the C compiler does: 3084 bytes.
    _fields_ = [
        ("flags", ctypes.c_uint),
        ("reply", ctypes.c_ubyte * 1024),
        ("reply_size", ctypes.c_int),
        ("hex", ctypes.c_char * 2049),
    ]


# ORVAN_CALL: stdcall on 32-bit Windows, the platform's one convention elsewhere.
_FUNCTYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE
_Found = _FUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

_lock = threading.Lock()
_lib = None


def _load():
    path = os.environ.get("ORVANPRINT_LIBRARY")
    loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL
    if path:
        return loader(path)
    if _WINDOWS:
        names = ["OrvanPrint"]
    elif sys.platform == "darwin":
        names = ["libOrvanPrint.dylib"]
    else:
        # The runtime package has the versioned name only.
        names = ["libOrvanPrint.so.1", "libOrvanPrint.so"]
    found = ctypes.util.find_library("OrvanPrint")
    if found:
        names.append(found)
    errors = []
    for name in names:
        try:
            return loader(name)
        except OSError as e:
            errors.append(str(e))
    raise OSError("cannot load the OrvanPrint library (set ORVANPRINT_LIBRARY to its path): "
                  + "; ".join(errors))


def _library():
    global _lib
    with _lock:
        if _lib is None:
            lib = _load()
            c_int, c_char_p, c_size_t = ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t
            lib.orvan_error_text.argtypes = [c_int]
            lib.orvan_error_text.restype = c_char_p
            lib.orvan_version.argtypes = []
            lib.orvan_version.restype = c_char_p
            lib.orvan_print.argtypes = [c_char_p, c_char_p, c_size_t, c_int, c_int]
            lib.orvan_print.restype = c_int
            lib.orvan_status.argtypes = [c_char_p, c_int, c_int, ctypes.POINTER(_OrvanStatus)]
            lib.orvan_status.restype = c_int
            lib.orvan_realtime_status.argtypes = [c_char_p, c_int, c_int, ctypes.POINTER(_OrvanStatus)]
            lib.orvan_realtime_status.restype = c_int
            lib.orvan_open.argtypes = [c_char_p, c_int, c_int, ctypes.POINTER(ctypes.c_void_p)]
            lib.orvan_open.restype = c_int
            lib.orvan_send.argtypes = [ctypes.c_void_p, c_char_p, c_size_t]
            lib.orvan_send.restype = c_int
            lib.orvan_channel_status.argtypes = [ctypes.c_void_p, c_int, ctypes.POINTER(_OrvanStatus)]
            lib.orvan_channel_status.restype = c_int
            lib.orvan_close.argtypes = [ctypes.c_void_p]
            lib.orvan_close.restype = c_int
            lib.orvan_info.argtypes = [c_char_p, c_int, ctypes.c_char_p, c_size_t, ctypes.c_char_p, c_size_t]
            lib.orvan_info.restype = c_int
            lib.orvan_discover.argtypes = [c_char_p, c_int, _Found, ctypes.c_void_p, ctypes.POINTER(c_int)]
            lib.orvan_discover.restype = c_int
            _lib = lib
        return _lib


def _ms(seconds):
    ms = int(round(seconds * 1000))
    return max(0, min(ms, 2**31 - 1))


def _address(address):
    if not isinstance(address, str):
        raise TypeError("the address must be a str, not %s" % type(address).__name__)
    # Anything that is not ASCII is no dotted-decimal address; the library
    # says so with E_ADDRESS.
    return address.encode("utf-8")


def _text(raw):
    # Printers' texts are bytes with no stated encoding: one character per
    # byte keeps every byte as it came.
    return raw.decode("latin-1")


def _check(error, address):
    if error != OK:
        raise PrinterError(error, address)


def error_text(code):
    """The library's text for an error code, such as "connection refused"."""
    return _text(_library().orvan_error_text(code))


def library_version():
    """The OrvanPrint library's version, such as "1.2.0"."""
    return _text(_library().orvan_version())


def _status(s):
    n = max(0, min(s.reply_size, 1024))
    flags = {name: bool(s.flags & (1 << bit)) for bit, name in enumerate(_FLAG_FIELDS)}
    return Status(hex=s.hex[:2 * n].decode("ascii"), reply=bytes(s.reply[:n]), **flags)


def status(address, connect_s=3, reply_s=3):
    """Asks the printer for its status (TCP 4000) and returns a Status."""
    lib = _library()
    s = _OrvanStatus()
    _check(lib.orvan_status(_address(address), _ms(connect_s), _ms(reply_s), ctypes.byref(s)), address)
    return _status(s)


def realtime_status(address, connect_s=3, reply_s=1):
    """Asks any ESC/POS printer for its status over its print port (TCP
    9100): connects, sends DLE EOT 1 to 4, reads the four replies within
    REPLY_S and closes. Returns a Status."""
    lib = _library()
    s = _OrvanStatus()
    _check(lib.orvan_realtime_status(_address(address), _ms(connect_s), _ms(reply_s), ctypes.byref(s)), address)
    return _status(s)


class Channel:
    """A raw print connection (TCP 9100), for a job sent in parts and for
    status asked between them on the same connection, as a printer that
    takes one connection at a time needs. Use it with "with", or close() it.
    After a failed send, or a status that failed with part of its answer
    read, the connection is closed and every later call raises E_CLOSED; a
    status that got no answer at all leaves it usable."""

    def __init__(self, address, connect_s=3, send_s=10):
        self.address = address
        self._lib = _library()
        self._handle = ctypes.c_void_p()
        _check(self._lib.orvan_open(_address(address), _ms(connect_s), _ms(send_s), ctypes.byref(self._handle)),
               address)

    def send(self, data):
        """Sends DATA (bytes-like) exactly as it is."""
        if isinstance(data, str):
            raise TypeError("send takes bytes; encode the text first (for instance text.encode('cp437'))")
        data = bytes(memoryview(data))
        _check(self._lib.orvan_send(self._open_handle(), data, len(data)), self.address)

    def status(self, reply_s=1):
        """Real-time status on this connection: what was waiting is thrown
        away, DLE EOT 1 to 4 go out and the four replies come back within
        REPLY_S. Returns a Status."""
        s = _OrvanStatus()
        _check(self._lib.orvan_channel_status(self._open_handle(), _ms(reply_s), ctypes.byref(s)), self.address)
        return _status(s)

    def close(self):
        """Ends the job: shuts our side, reads and throws away what the
        printer sends until it closes its side, then closes, within the send
        limit counted from the last send. Raises E_TIMEOUT when the printer
        did not confirm the end of the job in time (every byte was sent),
        E_CLOSED when it reset the connection (the job may not have printed
        whole). Closing again, or after an error closed the connection, does
        nothing."""
        if self._handle:
            handle, self._handle = self._handle, ctypes.c_void_p()
            error = self._lib.orvan_close(handle)
            if error == E_TIMEOUT:
                raise PrinterError(error, self.address, "the printer did not confirm the end of the job")
            _check(error, self.address)

    def _open_handle(self):
        if not self._handle:
            raise PrinterError(E_CLOSED, self.address)
        return self._handle

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        # An error already on its way is the one to see; the close's own
        # is raised only for a job that went without one.
        try:
            self.close()
        except PrinterError:
            if exc_type is None:
                raise

    def __del__(self):
        if getattr(self, "_handle", None):
            try:
                self.close()
            except PrinterError:
                pass


def print_raw(address, data, connect_s=3, send_s=10):
    """Sends DATA (bytes-like) to the printer's raw print port (TCP 9100)
    exactly as it is, and returns once the printer has confirmed the end of
    the job by closing its side (see Channel.close for the errors)."""
    if isinstance(data, str):
        raise TypeError("print_raw sends bytes; encode the text first (for instance text.encode('cp437'))")
    data = bytes(memoryview(data))
    lib = _library()
    _check(lib.orvan_print(_address(address), data, len(data), _ms(connect_s), _ms(send_s)), address)


def info(address, limit_s=3):
    """Asks the printer for its device information (UDP 3000) and returns
    its two manufacturer texts as (first, second)."""
    lib = _library()
    # Room for the longest texts a reply can carry.
    first = ctypes.create_string_buffer(811)
    second = ctypes.create_string_buffer(779)
    _check(lib.orvan_info(_address(address), _ms(limit_s), first, len(first), second, len(second)), address)
    return _text(first.value), _text(second.value)


def discover(broadcast=None, wait_s=3):
    """Broadcasts for printers (UDP 3000) and returns the address texts they
    report, each once, in the order they answered. BROADCAST None means
    255.255.255.255; a subnet's broadcast address, or 127.255.255.255 for
    simulators on loopback, also serve."""
    lib = _library()
    found = []

    def on_found(address, _context):
        found.append(_text(address))

    callback = _Found(on_found)  # kept alive by this frame until the call returns
    count = ctypes.c_int(0)
    target = None if broadcast is None else _address(broadcast)
    _check(lib.orvan_discover(target, _ms(wait_s), callback, None, ctypes.byref(count)), broadcast)
    return found


# Last: the composer's module takes the loader and print_raw from here.
from .receipt import *  # noqa: E402,F401,F403
from . import receipt as _receipt  # noqa: E402

__all__ += _receipt.__all__
