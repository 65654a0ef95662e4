"""orvannetprn.Receipt, installed, against the C functions it wraps and the
receipt printer of the simulated fleet (run.sh installs the package and
runs this)."""

import ctypes
import os
import struct
import subprocess
import sys
import unittest
import zlib

import orvannetprn as op
from test_orvannetprn import env, printed

try:
    from PIL import Image
except ImportError:
    Image = None

ESC, GS, FS = b"\x1b", b"\x1d", b"\x1c"

# An 8 x 2 picture in rows 10 bytes apart: the padding is white in the first
# row and black in the second, so a binding that ignored the stride would
# read the second row two pixels early and print it differently.
STRIDED = bytes([0, 255] * 4 + [255, 255]) + bytes(10)

QR_DATA = "https://example.com/r/7"

# Every kind of element: what the binding is called with, the C call it
# must amount to, and the bytes that the element adds. Those bytes follow
# from the header's rules (settings written just before the first element
# that they change, code page and Chinese mode only before a character that
# needs them) and the printer commands themselves.
STEPS = [
    ("encoding", ("cp858",), {}, "orvan_receipt_encoding", (b"cp858",), b""),
    ("style", (), {"bold": True}, "orvan_receipt_style", (0x01,), b""),
    ("text", ("Total \u20ac5\n",), {}, "orvan_receipt_text", ("Total \u20ac5\n".encode(),),
     ESC + b"E\x01Total " + ESC + b"t\x13" + "\u20ac".encode("cp858") + b"5\n"),
    ("style", (op.STYLE_UNDERLINE | op.STYLE_INVERT,), {"font_b": True}, "orvan_receipt_style", (0x0E,), b""),
    ("size", (2, 2), {}, "orvan_receipt_size", (2, 2), b""),
    ("align", ("center",), {}, "orvan_receipt_align", (1,), b""),
    ("text", ("BIG\n",), {}, "orvan_receipt_text", (b"BIG\n",),
     ESC + b"E\x00" + ESC + b"-\x01" + GS + b"B\x01" + ESC + b"M\x01" + GS + b"!\x11" + ESC + b"a\x01BIG\n"),
    ("style", (), {}, "orvan_receipt_style", (0,), b""),
    ("size", (1,), {}, "orvan_receipt_size", (1, 1), b""),
    ("align", (op.ALIGN_LEFT,), {}, "orvan_receipt_align", (0,), b""),
    # 576 dots of 12-dot cells: 48 characters, "Tea" and "2.50" at the ends.
    ("line", ("Tea", "2.50"), {}, "orvan_receipt_line", (b"Tea", b"2.50"),
     ESC + b"-\x00" + GS + b"B\x00" + ESC + b"M\x00" + GS + b"!\x00" + ESC + b"a\x00Tea" + b" " * 41 + b"2.50\n"),
    ("rule", ("=",), {}, "orvan_receipt_rule", (b"=",), b"=" * 48 + b"\n"),
    ("feed", (2,), {}, "orvan_receipt_feed", (2,), ESC + b"d\x02"),
    # The check digit of 400638133393 is 1.
    ("barcode", ("ean13", "400638133393"), {}, "orvan_receipt_barcode", (3, b"400638133393", 0, 0, 0),
     GS + b"h\x50" + GS + b"w\x02" + GS + b"H\x02" + GS + b"k\x43\x0d4006381333931"),
    ("barcode", ("CODE39", "CODE39 1"), {"height": 50, "module": 1, "text": "above"}, "orvan_receipt_barcode",
     (5, b"CODE39 1", 50, 1, 2),
     GS + b"h\x32" + GS + b"w\x01" + GS + b"H\x01" + GS + b"k\x45\x08CODE39 1"),
    ("qr", (QR_DATA,), {"module": 4, "level": "q"}, "orvan_receipt_qr", (QR_DATA.encode(), len(QR_DATA), 4, 3),
     GS + b"(k\x04\x001A2\x00" + GS + b"(k\x03\x001C\x04" + GS + b"(k\x03\x001E\x32"
     + GS + b"(k" + bytes([len(QR_DATA) + 3, 0]) + b"1P0" + QR_DATA.encode() + GS + b"(k\x03\x001Q0"),
    ("image", (STRIDED,), {"width": 8, "height": 2, "stride": 10, "threshold": True}, "orvan_receipt_image",
     (STRIDED, 8, 2, 10, 0x01), GS + b"v0\x00\x01\x00\x02\x00\xaa\xff"),
    ("encoding", ("gb18030",), {}, "orvan_receipt_encoding", (b"gb18030",), b""),
    ("text", ("\u4e2d\u6587\n",), {}, "orvan_receipt_text", ("\u4e2d\u6587\n".encode(),),
     FS + b"&" + "\u4e2d\u6587".encode("gb18030") + b"\n"),
    # Back to the code page: Chinese mode ends, and ESC t 19 still holds.
    ("encoding", ("cp858",), {}, "orvan_receipt_encoding", (b"cp858",), b""),
    ("text", ("\u20ac\n",), {}, "orvan_receipt_text", ("\u20ac\n".encode(),), FS + b".\xd5\n"),
    ("cut", (), {"partial": True}, "orvan_receipt_cut", (1,), GS + b"V\x42\x00"),
    ("drawer", (2, 100), {}, "orvan_receipt_drawer", (2, 100), ESC + b"p\x00\x32\x32"),
    ("raw", (b"\x00\xff\x1b@",), {}, "orvan_receipt_raw", (b"\x00\xff\x1b@", 4), b"\x00\xff\x1b@"),
]


def compose(steps):
    r = op.Receipt()
    for method, args, kwargs, _, _, _ in steps:
        getattr(r, method)(*args, **kwargs)
    return r


class CReceipt:
    """The C functions called directly, to hold the binding against."""

    def __init__(self, paper=576):
        self.lib = op.receipt._receipt_library()
        self.handle = self.lib.orvan_receipt_new(paper)
        assert self.handle

    def call(self, name, *args):
        return getattr(self.lib, name)(self.handle, *args)

    def error(self):
        return self.lib.orvan_receipt_error(self.handle).decode("utf-8")

    def bytes(self):
        size = ctypes.c_size_t()
        p = self.lib.orvan_receipt_bytes(self.handle, ctypes.byref(size))
        return ctypes.string_at(p, size.value)

    def close(self):
        self.lib.orvan_receipt_free(self.handle)


def grey_png(width, height, pixels):
    """A grey 8-bit PNG, written here so that the test needs no imaging
    library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + pixels[y * width:(y + 1) * width] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Compose(unittest.TestCase):
    def test_every_element_gives_its_bytes(self):
        with compose(STEPS) as r:
            self.assertEqual(r.bytes(), b"\x1b@" + b"".join(step[5] for step in STEPS))
            self.assertEqual(bytes(r), r.bytes())
            self.assertEqual(r.unmapped, 0)

    def test_same_bytes_as_the_c_functions(self):
        c = CReceipt()
        try:
            for _, _, _, name, c_args, _ in STEPS:
                self.assertEqual(c.call(name, *c_args), op.OK, (name, c_args, c.error()))
            with compose(STEPS) as r:
                self.assertEqual(r.bytes(), c.bytes())
        finally:
            c.close()

    def test_printed_exactly(self):
        path = env("ORVAN_TEST_RECEIPT_PRINT_OUTPUT")
        before = os.path.getsize(path)
        with compose(STEPS) as r:
            data = r.bytes()
            r.print(env("ORVAN_TEST_RECEIPT_PRINTER"))
        self.assertEqual(printed(path, before + len(data))[before:], data)

    def test_refused_ean13_check_digit_adds_no_byte(self):
        with op.Receipt() as r:
            r.text("x")
            before = r.bytes()
            with self.assertRaises(ValueError) as caught:
                r.barcode("ean13", "4006381333932")
            self.assertEqual(str(caught.exception), "EAN-13 check digit is 1, not 2")
            self.assertEqual(r.bytes(), before)
            # The open line is still open: the refusal did not end it.
            r.text("y\n")
            self.assertEqual(r.bytes(), b"\x1b@xy\n")

    def test_refusals_carry_the_composers_text(self):
        cases = [
            ("encoding", ("latin9",), "orvan_receipt_encoding", (b"latin9",)),
            ("style", (0x10,), "orvan_receipt_style", (0x10,)),
            ("size", (9, 1), "orvan_receipt_size", (9, 1)),
            ("align", (3,), "orvan_receipt_align", (3,)),
            ("text", ("a\x01",), "orvan_receipt_text", (b"a\x01",)),
            ("text", ("\x85",), "orvan_receipt_text", ("\x85".encode(),)),
            ("rule", ("ab",), "orvan_receipt_rule", (b"ab",)),
            ("line", ("a\tb", ""), "orvan_receipt_line", (b"a\tb", b"")),
            ("feed", (256,), "orvan_receipt_feed", (256,)),
            ("barcode", ("itf", "123"), "orvan_receipt_barcode", (6, b"123", 0, 0, 0)),
            ("barcode", ("ean8", "1234567", 256), "orvan_receipt_barcode", (4, b"1234567", 256, 0, 0)),
            ("qr", (b"",), "orvan_receipt_qr", (b"", 0, 0, 0)),
            ("qr", ("1" * 8000,), "orvan_receipt_qr", (b"1" * 8000, 8000, 0, 0)),
            ("image", (b"\x00" * 4, 0, 4), "orvan_receipt_image", (b"\x00" * 4, 0, 4, 0, 0)),
            ("image", (b"\x00" * 4, 2, 2, 1), "orvan_receipt_image", (b"\x00" * 4, 2, 2, 1, 0)),
            ("drawer", (3,), "orvan_receipt_drawer", (3, 100)),
            ("drawer", (5, 511), "orvan_receipt_drawer", (5, 511)),
            ("raw", (b"",), "orvan_receipt_raw", (b"", 0)),
        ]
        for method, args, name, c_args in cases:
            with self.subTest(method=method, args=args):
                c = CReceipt()
                try:
                    self.assertEqual(c.call(name, *c_args), op.E_ARGUMENT)
                    expected = c.error()
                finally:
                    c.close()
                self.assertTrue(expected)
                with op.Receipt() as r:
                    with self.assertRaises(ValueError) as caught:
                        getattr(r, method)(*args)
                    self.assertEqual(str(caught.exception), expected)
                    self.assertEqual(r.bytes(), b"\x1b@")

    def test_refusals_of_the_binding_itself(self):
        cases = [
            ("a NUL the library would not see", lambda r: r.text("a\0b"), ValueError,
             "text holds the control character U+0000 at byte 1"),
            ("unknown alignment", lambda r: r.align("middle"), ValueError, None),
            ("unknown symbology", lambda r: r.barcode("qr", "1"), ValueError, None),
            ("unknown text position", lambda r: r.barcode("ean8", "1234567", text="under"), ValueError, None),
            ("unknown QR level", lambda r: r.qr("x", level="x"), ValueError, None),
            ("fewer pixels than the size", lambda r: r.image(b"\x00" * 15, 4, 4), ValueError,
             "image of 4 x 4 pixels, rows 4 bytes apart, needs 16 bytes, not 15"),
            ("rows short of the stride", lambda r: r.image(b"\x00" * 9, 2, 2, 8), ValueError,
             "image of 2 x 2 pixels, rows 8 bytes apart, needs 10 bytes, not 9"),
            ("pixels that are not whole rows", lambda r: r.image(b"\x00" * 7, 2), ValueError, None),
            ("an int past 32 bits", lambda r: r.feed(2**32 + 1), ValueError, None),
            ("raw text", lambda r: r.raw("text"), TypeError, None),
            ("bytes as text", lambda r: r.text(b"x"), TypeError, None),
            ("raw pixels without a width", lambda r: r.image(b"\x00"), TypeError, None),
        ]
        for name, call, error, text in cases:
            with self.subTest(name):
                with op.Receipt() as r:
                    with self.assertRaises(error) as caught:
                        call(r)
                    if text is not None:
                        self.assertEqual(str(caught.exception), text)
                    self.assertEqual(r.bytes(), b"\x1b@")

    def test_choices_by_name_and_number(self):
        for method, by_name, by_number in [
            ("align", ("RIGHT",), (op.ALIGN_RIGHT,)),
            ("barcode", ("upca", "03600029145", 0, 0, "none"), (op.BARCODE_UPCA, "03600029145", 0, 0, op.TEXT_NONE)),
            ("barcode", ("code128", "AB-12", 0, 0, "both"), (op.BARCODE_CODE128, "AB-12", 0, 0, op.TEXT_BOTH)),
            ("qr", ("HELLO", 3, "h"), ("HELLO", 3, op.QR_H)),
        ]:
            with self.subTest(method=method, by_name=by_name):
                with op.Receipt() as a, op.Receipt() as b:
                    getattr(a, method)(*by_name)
                    getattr(b, method)(*by_number)
                    a.text("x\n")
                    b.text("x\n")
                    self.assertEqual(a.bytes(), b.bytes())
                    self.assertGreater(len(a.bytes()), len(b"\x1b@x\n"))

    def test_image_commands_and_dithering(self):
        with op.Receipt() as r:
            # ESC * 33: three bytes a column, top dot in the high bit; only
            # the first column's top dot is black.
            r.image(bytes([0, 255]), 2, 1, threshold=True, columns=True)
            self.assertEqual(r.bytes(), b"\x1b@" + ESC + b"3\x18" + ESC + b"*\x21\x02\x00"
                             + b"\x80\x00\x00" + b"\x00\x00\x00" + b"\n" + ESC + b"2")
        flat = bytes([160] * 8)
        with op.Receipt() as threshold, op.Receipt() as dithered:
            threshold.image(flat, 8, threshold=True)
            dithered.image(flat, 8)
            head = b"\x1b@" + GS + b"v0\x00\x01\x00\x01\x00"
            self.assertEqual(threshold.bytes(), head + b"\x00")
            # A light grey still prints some dots when dithered.
            self.assertTrue(dithered.bytes().startswith(head))
            self.assertNotEqual(dithered.bytes()[-1], 0)

    def test_unmapped_characters(self):
        with op.Receipt() as r:
            r.text("\u20ac \u4e2d\n")  # neither is in code page 437
            self.assertEqual(r.bytes(), b"\x1b@? ?\n")
            self.assertEqual(r.unmapped, 2)
            r.encoding("cp858").text("\u20ac\n")
            self.assertEqual(r.unmapped, 2)

    def test_paper_width(self):
        with op.Receipt(384) as r:
            r.rule()
            # 384 dots of 12-dot cells.
            self.assertEqual(r.bytes(), b"\x1b@" + b"-" * 32 + b"\n")
        for bad in (100, 580, 1032, -8):
            with self.subTest(paper=bad):
                with self.assertRaises(ValueError):
                    op.Receipt(bad)

    def test_close_and_context(self):
        r = op.Receipt()
        with r as same:
            self.assertIs(same, r)
            self.assertFalse(r.closed)
        self.assertTrue(r.closed)
        with self.assertRaises(ValueError):
            r.text("x")
        with self.assertRaises(ValueError):
            r.bytes()
        r.close()  # twice is harmless

    def test_pillow_is_not_imported_on_load(self):
        code = "import sys, orvannetprn; sys.exit(1 if 'PIL' in sys.modules else 0)"
        self.assertEqual(subprocess.run([sys.executable, "-c", code], timeout=30).returncode, 0)


class FromJson(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(env("ORVAN_TEST_TMP"), "json-%s" % self._testMethodName)
        os.makedirs(self.folder, exist_ok=True)
        # Black and white columns, then a black row: AA FF, as in STEPS.
        self.pixels = bytes([0, 255] * 4) + bytes(8)
        with open(os.path.join(self.folder, "logo.png"), "wb") as f:
            f.write(grey_png(8, 2, self.pixels))
        self.doc = (
            '{"paper": 576, "encoding": "cp858", "elements": ['
            '{"text": "Total \u20ac5", "bold": true},'
            '{"line": ["Tea", "2.50"]},'
            '{"barcode": "400638133393", "type": "ean13"},'
            '{"image": "logo.png", "dither": "threshold"},'
            '{"cut": "partial"}, {"drawer": {"pin": 2, "ms": 100}}, {"raw": "1b 42 00"}]}')

    def by_methods(self):
        r = op.Receipt()
        r.encoding("cp858").style(bold=True).text("Total \u20ac5\n").style()
        r.line("Tea", "2.50").barcode("ean13", "400638133393")
        r.image(self.pixels, 8, 2, threshold=True).cut(partial=True).drawer(2, 100).raw(b"\x1bB\x00")
        return r

    def test_document_as_text(self):
        with op.Receipt.from_json(self.doc, self.folder) as r, self.by_methods() as expected:
            data = r.bytes()
            self.assertEqual(data, expected.bytes())
            self.assertTrue(data.startswith(b"\x1b@" + ESC + b"E\x01Total " + ESC + b"t\x13\xd55\n"))
            self.assertIn(GS + b"v0\x00\x01\x00\x02\x00\xaa\xff", data)
            self.assertTrue(data.endswith(GS + b"V\x42\x00" + ESC + b"p\x00\x32\x32" + b"\x1bB\x00"))

    def test_document_file_finds_its_images_beside_it(self):
        path = os.path.join(self.folder, "receipt.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.doc)
        elsewhere = os.getcwd()
        os.chdir(env("ORVAN_TEST_TMP"))
        try:
            with op.Receipt.from_json(path) as a, op.Receipt.from_json(self.doc.encode("utf-8"), self.folder) as b:
                self.assertEqual(a.bytes(), b.bytes())
        finally:
            os.chdir(elsewhere)

    def test_missing_image_is_a_file_error(self):
        doc = '{"elements": [{"text": "x"}, {"image": "missing.png"}]}'
        with self.assertRaises(FileNotFoundError) as caught:
            op.Receipt.from_json(doc, self.folder)
        self.assertEqual(str(caught.exception), 'elements[1].image: cannot read "%s/missing.png": %s'
                         % (self.folder, os.strerror(2)))

    def test_unreadable_image_is_an_os_error(self):
        with open(os.path.join(self.folder, "not.png"), "wb") as f:
            f.write(b"not a picture")
        with self.assertRaises(OSError) as caught:
            op.Receipt.from_json('{"elements": [{"image": "not.png"}]}', self.folder)
        self.assertNotIsInstance(caught.exception, FileNotFoundError)
        self.assertTrue(str(caught.exception).startswith('elements[0].image: "%s/not.png" is not a PNG'
                                                         % self.folder), str(caught.exception))

    def test_bad_documents_are_value_errors(self):
        cases = [
            ('{"elements": [{"text": "x"}, {"barcode": "4006381333932", "type": "ean13"}]}',
             "elements[1].barcode: EAN-13 check digit is 1, not 2"),
            ('{"elements": [{"txet": "x"}]}', None),
            ('{"elements": [', None),
            ('{"paper": 100, "elements": []}', None),
        ]
        for doc, text in cases:
            with self.subTest(doc=doc):
                with self.assertRaises(ValueError) as caught:
                    op.Receipt.from_json(doc)
                self.assertNotIsInstance(caught.exception, UnicodeError)
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
                self.assertTrue(str(caught.exception))


@unittest.skipUnless(Image is not None, "Pillow is not installed")
class Pillow(unittest.TestCase):
    def test_transparency_prints_as_paper(self):
        img = Image.new("RGBA", (8, 1))
        img.putdata([(0, 0, 0, 255), (0, 0, 0, 0), (0, 0, 0, 192), (0, 0, 0, 64),
                     (255, 255, 255, 255), (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)])
        # Over white: black, white, dark, light, white; then red and blue
        # are darker than middle grey, green lighter.
        with op.Receipt() as r:
            r.image(img, threshold=True)
            self.assertEqual(r.bytes(), b"\x1b@" + GS + b"v0\x00\x01\x00\x01\x00" + bytes([0b10100101]))

    def test_grey_and_palette_images_as_their_pixels(self):
        grey = Image.frombytes("L", (8, 2), STRIDED[:8] + STRIDED[10:18])
        palette = grey.convert("P")
        with op.Receipt() as raw, op.Receipt() as a, op.Receipt() as b:
            raw.image(STRIDED, 8, 2, 10)
            a.image(grey)
            b.image(palette)
            self.assertEqual(a.bytes(), raw.bytes())
            self.assertEqual(b.bytes(), raw.bytes())

    def test_a_pillow_image_has_its_own_size(self):
        with op.Receipt() as r:
            with self.assertRaises(TypeError):
                r.image(Image.new("L", (8, 8)), 4, 4)


if __name__ == "__main__":
    unittest.main()
