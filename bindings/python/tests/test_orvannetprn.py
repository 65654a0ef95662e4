"""The installed orvannetprn package against the simulated fleet that
bindings/tests/run_binding_test.sh starts (its environment describes the
fleet); run.sh installs the package and runs this."""

import ctypes
import os
import random
import subprocess
import sys
import time
import unittest

import orvannetprn as op


def env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set: run me under run_binding_test.sh" % name)
    return value


def status_table(name="ORVAN_TEST_STATUS"):
    for entry in env(name).split():
        address, hex_, flags = entry.split(",")
        yield address, hex_, [c == "1" for c in flags]


def printed(path, size):
    # The simulator writes what it receives as it arrives; wait, bounded,
    # for as many bytes as were sent.
    deadline = time.monotonic() + 10
    while True:
        with open(path, "rb") as f:
            data = f.read()
        if len(data) >= size or time.monotonic() > deadline:
            return data
        time.sleep(0.02)


class Installed(unittest.TestCase):
    def test_imported_from_the_installed_copy(self):
        site = env("ORVAN_PY_SITE")
        self.assertTrue(os.path.abspath(op.__file__).startswith(os.path.abspath(site) + os.sep), op.__file__)

    def test_status_struct_matches_c(self):
        self.assertEqual(ctypes.sizeof(op._OrvanStatus), 3084)
        self.assertEqual(op._OrvanStatus.reply_size.offset, 1028)
        self.assertEqual(op._OrvanStatus.hex.offset, 1032)

    def _load_in_child(self, environment):
        code = "import orvannetprn as op; print(op.library_version())"
        return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                              timeout=30)

    def test_loads_by_name_without_the_variable(self):
        environment = dict(os.environ)
        environment.pop("ORVANPRINT_LIBRARY")
        environment["LD_LIBRARY_PATH"] = os.path.dirname(env("ORVANPRINT_LIBRARY"))
        r = self._load_in_child(environment)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), op.library_version())

    def test_a_wrong_path_names_itself(self):
        missing = os.path.join(env("ORVAN_TEST_TMP"), "no-such-library.so")
        r = self._load_in_child(dict(os.environ, ORVANPRINT_LIBRARY=missing))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(missing, r.stderr)


class Status(unittest.TestCase):
    def test_hex_and_flags(self):
        for address, hex_, flags in status_table():
            with self.subTest(address=address):
                s = op.status(address)
                self.assertEqual(s.hex, hex_)
                self.assertEqual(s.reply, bytes.fromhex(hex_))
                got = [s.unusual, s.paper_end, s.paper_near_end, s.cover_open, s.drawer_open,
                       s.cutter_error, s.busy, s.feed_key, s.recoverable_error, s.auto_recoverable_error]
                self.assertEqual(got, flags)
                self.assertTrue(all(type(f) is bool for f in got))


QUERY = bytes.fromhex("100401100402100403100404")


def flag_list(s):
    return [s.unusual, s.paper_end, s.paper_near_end, s.cover_open, s.drawer_open,
            s.cutter_error, s.busy, s.feed_key, s.recoverable_error, s.auto_recoverable_error]


class RealtimeStatus(unittest.TestCase):
    def test_same_flags_as_port_4000(self):
        for address, _, flags in status_table("ORVAN_TEST_REALTIME"):
            with self.subTest(address=address):
                s = op.realtime_status(address)
                self.assertEqual(len(s.reply), 4)
                self.assertEqual(s.hex, s.reply.hex().upper())
                self.assertTrue(all(b & 0x93 == 0x12 for b in s.reply), s.hex)
                self.assertEqual(flag_list(s), flags)
                self.assertIs(s.unrecoverable_error, False)

    def test_on_a_channel_between_sends(self):
        _, _, flags = next(status_table())
        first, second = b"\x1b@one\n", b"two\n\x00"
        with op.Channel(env("ORVAN_TEST_CHANNEL_PRINTER")) as ch:
            ch.send(first)
            self.assertEqual(flag_list(ch.status()), flags)
            ch.send(second)
            self.assertEqual(flag_list(ch.status(reply_s=2)), flags)
        want = first + QUERY + second + QUERY
        self.assertEqual(printed(env("ORVAN_TEST_CHANNEL_PRINT_OUTPUT"), len(want)), want)
        ch.close()  # a second close does nothing
        with self.assertRaises(op.PrinterError) as caught:
            ch.status()
        self.assertEqual(caught.exception.code, op.E_CLOSED)
        with self.assertRaises(op.PrinterError) as caught:
            ch.send(b"x")
        self.assertEqual(caught.exception.code, op.E_CLOSED)

    def test_an_end_the_printer_never_confirms(self):
        address = env("ORVAN_TEST_UNENDING_PRINTER")
        ch = op.Channel(address, send_s=1)
        ch.send(b"\x10\x04\x01Total 12.50\n")
        started = time.monotonic()
        with self.assertRaises(op.PrinterError) as caught:
            ch.close()
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertEqual(caught.exception.code, op.E_TIMEOUT)
        self.assertEqual(caught.exception.text, "the printer did not confirm the end of the job")
        ch.close()  # a second close does nothing
        with self.assertRaises(op.PrinterError) as caught:
            op.print_raw(address, b"Total 12.50\n", send_s=1)
        self.assertEqual(caught.exception.code, op.E_TIMEOUT)
        # An error already on its way out of the block is the one raised.
        with self.assertRaises(ZeroDivisionError):
            with op.Channel(address, send_s=1) as ch:
                ch.send(b"x")
                1 / 0

    def test_failures(self):
        refused = env("ORVAN_TEST_REFUSED")
        for name, call, code in [
            ("refused", lambda: op.realtime_status(refused, 1, 1), op.E_REFUSED),
            ("channel refused", lambda: op.Channel(refused, 1, 1), op.E_REFUSED),
            ("not an address", lambda: op.realtime_status("127.0.0.1:0"), op.E_ADDRESS),
        ]:
            with self.subTest(name):
                with self.assertRaises(op.PrinterError) as caught:
                    call()
                self.assertEqual(caught.exception.code, code)


class Print(unittest.TestCase):
    def test_bytes_exactly(self):
        rng = random.Random(13)
        data = (b"\x00\x1b@Total 12.50\n" + bytes(rng.randrange(256) for _ in range(300000))
                + b"\x1dV\x00\n\x00")
        op.print_raw(env("ORVAN_TEST_PRINTER"), bytearray(data))
        self.assertEqual(printed(env("ORVAN_TEST_PRINT_OUTPUT"), len(data)), data)

    def test_text_must_be_encoded_first(self):
        with self.assertRaises(TypeError):
            op.print_raw(env("ORVAN_TEST_PRINTER"), "text")


class Info(unittest.TestCase):
    def test_two_texts(self):
        self.assertEqual(op.info(env("ORVAN_TEST_PRINTER")), (env("ORVAN_TEST_MAKER1"), env("ORVAN_TEST_MAKER2")))


class Failures(unittest.TestCase):
    def test_code_text_and_address(self):
        refused = env("ORVAN_TEST_REFUSED")
        cases = [
            ("print, refused", lambda: op.print_raw(refused, b"\x00", 1, 1), op.E_REFUSED, refused),
            ("status, refused", lambda: op.status(refused, 1, 1), op.E_REFUSED, refused),
            ("not strict dotted decimal", lambda: op.info("127.1", 1), op.E_ADDRESS, "127.1"),
            ("not ASCII", lambda: op.status("127.0.0.\u0661"), op.E_ADDRESS, "127.0.0.\u0661"),
        ]
        for name, call, code, address in cases:
            with self.subTest(name):
                with self.assertRaises(op.PrinterError) as caught:
                    call()
                e = caught.exception
                self.assertEqual(e.code, code)
                self.assertEqual(e.text, op.error_text(code))
                self.assertEqual(e.address, address)
                self.assertEqual(str(e), "%s: %s" % (address, e.text))

    def test_texts(self):
        self.assertEqual(op.error_text(op.E_REFUSED), "connection refused")
        codes = [op.OK, op.E_ARGUMENT, op.E_ADDRESS, op.E_REFUSED, op.E_UNREACHABLE, op.E_TIMEOUT,
                 op.E_CLOSED, op.E_NO_REPLY, op.E_SYSTEM]
        self.assertEqual(codes, list(range(9)))
        self.assertEqual(len({op.error_text(c) for c in codes}), 9)
        self.assertTrue(op.error_text(12345))

    def test_address_must_be_text(self):
        with self.assertRaises(TypeError):
            op.status(b"127.0.0.1")


class Discover(unittest.TestCase):
    def test_finds_the_fleet_once_each(self):
        found = op.discover(env("ORVAN_TEST_BROADCAST"), wait_s=1.5)
        self.assertEqual(sorted(found), sorted(env("ORVAN_TEST_FLEET").split()))


if __name__ == "__main__":
    unittest.main()
