"""Receipts composed into ESC/POS bytes by the OrvanPrint library.

    from orvannetprn import Receipt
    with Receipt() as r:                       # 576 dots: 80 mm paper
        r.align("center"); r.style(bold=True); r.text("Corner Cafe\\n")
        r.style(); r.align("left"); r.line("Tea", "2.50")
        r.barcode("ean13", "400638133393"); r.cut()
        r.print("192.0.2.10")                  # or bytes(r)

Each method adds one element (or changes a setting for the ones after it)
as the C function of the same name does, with the arguments in the same
order, and returns the receipt, so that calls may be chained. A refused
element adds no byte and raises ValueError with the composer's own text,
such as "EAN-13 check digit is 1, not 2".
"""

import ctypes
import errno
import os
import threading

from . import E_ARGUMENT, E_FILE, OK, _library, print_raw

__all__ = [
    "Receipt",
    "STYLE_BOLD", "STYLE_UNDERLINE", "STYLE_INVERT", "STYLE_FONT_B",
    "ALIGN_LEFT", "ALIGN_CENTER", "ALIGN_RIGHT",
    "BARCODE_UPCA", "BARCODE_UPCE", "BARCODE_EAN13", "BARCODE_EAN8", "BARCODE_CODE39", "BARCODE_ITF",
    "BARCODE_CODABAR", "BARCODE_CODE93", "BARCODE_CODE128",
    "TEXT_NONE", "TEXT_ABOVE", "TEXT_BELOW", "TEXT_BOTH",
    "QR_L", "QR_M", "QR_Q", "QR_H",
    "IMAGE_THRESHOLD", "IMAGE_COLUMNS",
]

STYLE_BOLD = 0x01
STYLE_UNDERLINE = 0x02
STYLE_INVERT = 0x04   # white on black
STYLE_FONT_B = 0x08   # 9 x 17 dot cells instead of 12 x 24

ALIGN_LEFT, ALIGN_CENTER, ALIGN_RIGHT = 0, 1, 2

BARCODE_UPCA = 1
BARCODE_UPCE = 2
BARCODE_EAN13 = 3
BARCODE_EAN8 = 4
BARCODE_CODE39 = 5
BARCODE_ITF = 6
BARCODE_CODABAR = 7
BARCODE_CODE93 = 8
BARCODE_CODE128 = 9

TEXT_NONE, TEXT_ABOVE, TEXT_BELOW, TEXT_BOTH = 1, 2, 3, 4

QR_L, QR_M, QR_Q, QR_H = 1, 2, 3, 4

IMAGE_THRESHOLD = 0x01  # black below 128 instead of dithering
IMAGE_COLUMNS = 0x02    # ESC * columns instead of GS v 0

_ALIGNS = {"left": ALIGN_LEFT, "center": ALIGN_CENTER, "right": ALIGN_RIGHT}
_SYMBOLOGIES = {"upca": BARCODE_UPCA, "upce": BARCODE_UPCE, "ean13": BARCODE_EAN13, "ean8": BARCODE_EAN8,
                "code39": BARCODE_CODE39, "itf": BARCODE_ITF, "codabar": BARCODE_CODABAR,
                "code93": BARCODE_CODE93, "code128": BARCODE_CODE128}
_TEXT_POSITIONS = {"none": TEXT_NONE, "above": TEXT_ABOVE, "below": TEXT_BELOW, "both": TEXT_BOTH}
_QR_LEVELS = {"l": QR_L, "m": QR_M, "q": QR_Q, "h": QR_H}

# Room for the longest refusal of a document: it names a path.
_ERROR_SIZE = 4096

_lock = threading.Lock()
_ready = None


def _receipt_library():
    global _ready
    with _lock:
        if _ready is None:
            lib = _library()
            c_int, c_uint, c_char_p, c_size_t, c_void_p = (ctypes.c_int, ctypes.c_uint, ctypes.c_char_p,
                                                          ctypes.c_size_t, ctypes.c_void_p)
            signatures = {
                # The handle stays a c_void_p: an int restype would cut a 64-bit pointer.
                "orvan_receipt_new": (c_void_p, [c_int]),
                "orvan_receipt_free": (None, [c_void_p]),
                "orvan_receipt_error": (c_char_p, [c_void_p]),
                "orvan_receipt_encoding": (c_int, [c_void_p, c_char_p]),
                "orvan_receipt_style": (c_int, [c_void_p, c_uint]),
                "orvan_receipt_size": (c_int, [c_void_p, c_int, c_int]),
                "orvan_receipt_align": (c_int, [c_void_p, c_int]),
                "orvan_receipt_text": (c_int, [c_void_p, c_char_p]),
                "orvan_receipt_line": (c_int, [c_void_p, c_char_p, c_char_p]),
                "orvan_receipt_rule": (c_int, [c_void_p, c_char_p]),
                "orvan_receipt_feed": (c_int, [c_void_p, c_int]),
                "orvan_receipt_barcode": (c_int, [c_void_p, c_int, c_char_p, c_int, c_int, c_int]),
                "orvan_receipt_qr": (c_int, [c_void_p, c_char_p, c_size_t, c_int, c_int]),
                "orvan_receipt_image": (c_int, [c_void_p, c_char_p, c_int, c_int, c_int, c_uint]),
                "orvan_receipt_cut": (c_int, [c_void_p, c_int]),
                "orvan_receipt_drawer": (c_int, [c_void_p, c_int, c_int]),
                "orvan_receipt_raw": (c_int, [c_void_p, c_char_p, c_size_t]),
                "orvan_receipt_bytes": (c_void_p, [c_void_p, ctypes.POINTER(c_size_t)]),
                "orvan_receipt_unmapped": (c_uint, [c_void_p]),
                "orvan_receipt_from_json": (c_int, [c_char_p, c_size_t, c_char_p, ctypes.POINTER(c_void_p),
                                                    c_char_p, c_size_t]),
            }
            for name, (restype, argtypes) in signatures.items():
                f = getattr(lib, name)
                f.restype = restype
                f.argtypes = argtypes
            _ready = lib
        return _ready


def _decode(raw):
    # The composer's texts are UTF-8; one cut to fit a buffer may end inside
    # a character.
    return raw.decode("utf-8", errors="replace")


def _c_text(s, what):
    """S as the NUL-terminated UTF-8 that the library takes."""
    if not isinstance(s, str):
        raise TypeError("%s must be a str, not %s" % (what, type(s).__name__))
    data = s.encode("utf-8")
    at = data.find(b"\0")
    if at >= 0:
        # The library would see the text end here; say it as the composer
        # says of any other control character.
        raise ValueError("%s holds the control character U+0000 at byte %d" % (what, at))
    return data


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    # ctypes would cut a larger one to its low 32 bits without a word.
    if not -2**31 <= value < 2**31:
        raise ValueError("%s %d is out of range" % (what, value))
    return value


def _choice(value, names, what):
    if isinstance(value, str):
        try:
            return names[value.lower()]
        except KeyError:
            raise ValueError("unknown %s %r: %s" % (what, value, ", ".join(sorted(names, key=names.get))))
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be a str or an int, not %s" % (what, type(value).__name__))
    return _int(value, what)


def _buffer(data, what):
    if isinstance(data, str):
        raise TypeError("%s takes bytes; encode the text first" % what)
    return bytes(memoryview(data))


def _is_pillow_image(img):
    # Looked at by type name, so that PIL is imported only for its images.
    return any(t.__module__.startswith("PIL.") and t.__name__ == "Image" for t in type(img).__mro__)


def _pillow_grey(img):
    """A Pillow image as (bytes, width, height) of grey pixels, transparent
    parts white as the paper."""
    from PIL import Image

    has_alpha = img.mode in ("RGBA", "LA", "PA", "RGBa", "La") or (
        img.mode == "P" and "transparency" in img.info)
    if has_alpha:
        rgba = img.convert("RGBA")
        paper = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
        img = Image.alpha_composite(paper, rgba)
    grey = img.convert("L")
    return grey.tobytes(), grey.width, grey.height


class Receipt:
    """A receipt for paper PAPER dots wide (a multiple of 8 from 256 to 1024;
    576 is 80 mm paper at 203 dpi, 384 is 58 mm), holding ESC @.

    Settings (encoding, style, size, align) hold for every element after
    them until changed. Close it, or use it as a context manager, to free
    the library's memory at once; otherwise it is freed with the object.
    One receipt is for one thread at a time."""

    def __init__(self, paper=576):
        self._lib = _receipt_library()
        self._handle = None
        handle = self._lib.orvan_receipt_new(_int(paper, "paper"))
        if not handle:
            raise ValueError("paper is a multiple of 8 from 256 to 1024 dots, not %d" % paper)
        self._handle = handle

    @classmethod
    def _adopt(cls, lib, handle):
        r = cls.__new__(cls)
        r._lib = lib
        r._handle = handle
        return r

    # ------------------------------------------------------------ lifetime

    def close(self):
        """Frees the receipt; any later call but close() raises ValueError."""
        handle, self._handle = self._handle, None
        if handle:
            self._lib.orvan_receipt_free(handle)

    @property
    def closed(self):
        return not self._handle

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        # At interpreter exit the attributes may already be gone.
        if getattr(self, "_handle", None):
            self.close()

    def _live(self):
        if not self._handle:
            raise ValueError("the receipt is closed")
        return self._handle

    def _run(self, name, *args):
        handle = self._live()
        if getattr(self._lib, name)(handle, *args) != OK:
            raise ValueError(_decode(self._lib.orvan_receipt_error(handle)))
        return self

    # ------------------------------------------------------------ settings

    def encoding(self, name):
        """The encoding of the text after it: "cp437" (the default), "cp858"
        (with the euro sign), "cp1252", "cp866" or "gb18030"."""
        return self._run("orvan_receipt_encoding", _c_text(name, "encoding name"))

    def style(self, flags=0, *, bold=False, underline=False, invert=False, font_b=False):
        """The style of the text after it: STYLE_* bits, or the keywords, or
        both together; style() is plain text."""
        if isinstance(flags, bool) or not isinstance(flags, int):
            raise TypeError("flags must be an int of STYLE_* bits, not %s" % type(flags).__name__)
        if not 0 <= flags < 2**32:
            raise ValueError("unknown style bits %#x" % flags)
        bits = (flags | (STYLE_BOLD if bold else 0) | (STYLE_UNDERLINE if underline else 0)
                | (STYLE_INVERT if invert else 0) | (STYLE_FONT_B if font_b else 0))
        return self._run("orvan_receipt_style", bits)

    def size(self, width, height=None):
        """The character size, 1 to 8 times in each direction (HEIGHT None:
        the same as WIDTH)."""
        return self._run("orvan_receipt_size", _int(width, "width"),
                         _int(width if height is None else height, "height"))

    def align(self, align):
        """"left", "center" or "right" (or ALIGN_*), from the next line on."""
        return self._run("orvan_receipt_align", _choice(align, _ALIGNS, "alignment"))

    # ------------------------------------------------------------ elements

    def text(self, s):
        """Text, wrapped to the paper; "\\n" ends a line, "\\t" moves to the
        next tab stop. Text without a final "\\n" leaves its line open."""
        return self._run("orvan_receipt_text", _c_text(s, "text"))

    def line(self, left, right):
        """One line with LEFT at the left and RIGHT flush right."""
        return self._run("orvan_receipt_line", _c_text(left, "line's left text"), _c_text(right, "line's right text"))

    def rule(self, char="-"):
        """A line filled with the one character CHAR."""
        return self._run("orvan_receipt_rule", _c_text(char, "rule character"))

    def feed(self, lines=1):
        """Prints the open line, if any, and feeds LINES lines (0 to 255)."""
        return self._run("orvan_receipt_feed", _int(lines, "lines"))

    def barcode(self, symbology, data, height=0, module=0, text="below"):
        """A barcode: SYMBOLOGY "upca", "upce", "ean13", "ean8", "code39",
        "itf", "codabar", "code93" or "code128" (or BARCODE_*); HEIGHT dots
        (0: 80), MODULE dots a module (0: 2); its TEXT "none", "above",
        "below" or "both" (or TEXT_*)."""
        return self._run("orvan_receipt_barcode", _choice(symbology, _SYMBOLOGIES, "barcode symbology"),
                         _c_text(data, "barcode data"), _int(height, "height"), _int(module, "module"),
                         _choice(text, _TEXT_POSITIONS, "barcode text position"))

    def qr(self, data, module=0, level="m"):
        """A QR code holding DATA (a str is sent as UTF-8), MODULE dots a
        module (0: 6), at LEVEL "l", "m", "q" or "h" (or QR_*)."""
        payload = data.encode("utf-8") if isinstance(data, str) else _buffer(data, "qr")
        return self._run("orvan_receipt_qr", payload, len(payload), _int(module, "module"),
                         _choice(level, _QR_LEVELS, "QR level"))

    def image(self, img, width=None, height=None, stride=0, threshold=False, columns=False):
        """A picture, scaled down to the paper when wider. IMG is a Pillow
        image (made grey, transparency over white), or bytes of grey pixels
        (0 black, 255 white) WIDTH across, rows STRIDE bytes apart (0:
        WIDTH), HEIGHT rows (None: as many as IMG holds). THRESHOLD: black
        below 128 instead of dithering. COLUMNS: ESC * instead of GS v 0."""
        if _is_pillow_image(img):
            if width is not None or height is not None or stride:
                raise TypeError("a Pillow image has its own size: resize it instead of passing width or height")
            pixels, width, height = _pillow_grey(img)
        else:
            if width is None:
                raise TypeError("image() takes width with raw grey pixels")
            pixels = _buffer(img, "image")
            width, stride = _int(width, "width"), _int(stride, "stride")
            row = stride if stride > 0 else width
            if height is None:
                if row <= 0 or len(pixels) % row:
                    raise ValueError("%d bytes are not whole rows of %d" % (len(pixels), row))
                height = len(pixels) // row
            height = _int(height, "height")
            if width > 0 and height > 0 and row >= width and row * (height - 1) + width > len(pixels):
                raise ValueError("image of %d x %d pixels, rows %d bytes apart, needs %d bytes, not %d"
                                 % (width, height, row, row * (height - 1) + width, len(pixels)))
        flags = (IMAGE_THRESHOLD if threshold else 0) | (IMAGE_COLUMNS if columns else 0)
        return self._run("orvan_receipt_image", pixels, width, height, stride, flags)

    def cut(self, partial=False):
        """Feeds the paper to the cutter and cuts it, fully or leaving a point."""
        return self._run("orvan_receipt_cut", 1 if partial else 0)

    def drawer(self, pin=2, ms=100):
        """Pulses the cash drawer at pin 2 or 5 for MS milliseconds (1-510)."""
        return self._run("orvan_receipt_drawer", _int(pin, "pin"), _int(ms, "ms"))

    def raw(self, data):
        """DATA (bytes-like) exactly as it is; the composer does not read it."""
        payload = _buffer(data, "raw")
        return self._run("orvan_receipt_raw", payload, len(payload))

    # ------------------------------------------------------------ results

    def bytes(self):
        """The receipt's bytes so far."""
        handle = self._live()
        size = ctypes.c_size_t(0)
        p = self._lib.orvan_receipt_bytes(handle, ctypes.byref(size))
        return ctypes.string_at(p, size.value) if p and size.value else b""

    __bytes__ = bytes

    @property
    def unmapped(self):
        """How many characters have been sent as '?' so far."""
        return self._lib.orvan_receipt_unmapped(self._live())

    def print(self, address, connect_s=3, send_s=10):
        """Sends the bytes to the printer at ADDRESS, as print_raw does."""
        print_raw(address, self.bytes(), connect_s, send_s)

    # ------------------------------------------------------------ documents

    @classmethod
    def from_json(cls, text_or_path, folder=None):
        """The receipt that a JSON document describes. A str whose first
        character other than white space is "{", or bytes, is the document
        itself; any other str, or a path object, names its file. Image paths
        are relative to FOLDER (None: the document file's folder, or the
        current folder for a document given as text).

        Raises ValueError for a document that is not right, OSError
        (FileNotFoundError for a missing one) for an image that cannot be
        read, each with the library's text, such as
        "elements[3].barcode: EAN-13 takes 12 or 13 digits"."""
        if isinstance(text_or_path, (bytes, bytearray, memoryview)):
            doc = bytes(text_or_path)
        elif isinstance(text_or_path, str) and text_or_path.lstrip().startswith("{"):
            doc = text_or_path.encode("utf-8")
        else:
            path = os.fspath(text_or_path)
            with open(path, "rb") as f:
                doc = f.read()
            if folder is None:
                folder = os.path.dirname(os.path.abspath(path))
        folder_c = None if folder is None else os.fsencode(folder)
        lib = _receipt_library()
        handle = ctypes.c_void_p()
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        code = lib.orvan_receipt_from_json(doc, len(doc), folder_c, ctypes.byref(handle), error, len(error))
        if code == OK and handle.value:
            return cls._adopt(lib, handle.value)
        message = _decode(error.value)
        if code == E_FILE:
            if message.endswith(os.strerror(errno.ENOENT)):
                raise FileNotFoundError(message)
            raise OSError(message)
        if code == E_ARGUMENT:
            raise ValueError(message)
        raise RuntimeError("orvan_receipt_from_json gave %d: %s" % (code, message))
