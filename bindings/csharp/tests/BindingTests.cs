// Drives both libraries through OrvanNetPrn.cs against the simulated fleet
// that bindings/tests/run_binding_test.sh starts (its environment describes
// the fleet). Arguments: the groups to run, "legacy", "print" and/or
// "receipt"; all when none are given. Exit status 1 when any check fails.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Orvan.NetPrn;
// The C functions, to hold Receipt against.
using ReceiptC = Orvan.NetPrn.OrvanReceiptNative;

static class BindingTests
{
    sealed class StatusCase
    {
        public string Address, Hex, Flags;
    }

    static string Env(string name)
    {
        string v = Environment.GetEnvironmentVariable(name);
        if (string.IsNullOrEmpty(v)) throw new Exception(name + " is not set: run me under run_binding_test.sh");
        return v;
    }

    static List<StatusCase> StatusTable(string name = "ORVAN_TEST_STATUS")
    {
        return Env(name).Split(' ').Select(e => e.Split(','))
            .Select(f => new StatusCase { Address = f[0], Hex = f[1], Flags = f[2] }).ToList();
    }

    static void Expect(bool ok, string what)
    {
        if (!ok) throw new Exception(what);
    }

    static void ExpectEqual<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected <" + expected + ">, got <" + actual + ">");
    }

    static string Show(byte[] b, int n)
    {
        return BitConverter.ToString(b, 0, Math.Min(n, b.Length));
    }

    static void ExpectBytes(byte[] expected, byte[] actual, string what)
    {
        if (expected.Length == actual.Length && expected.SequenceEqual(actual)) return;
        int at = 0;
        while (at < expected.Length && at < actual.Length && expected[at] == actual[at]) at++;
        throw new Exception(what + ": " + actual.Length + " bytes where " + expected.Length +
                            " were expected, first difference at " + at + "; got " + Show(actual, 40));
    }

    static byte[] Filled(int size, char c)
    {
        return Enumerable.Repeat((byte)c, size).ToArray();
    }

    static string Text(byte[] b)
    {
        int n = Array.IndexOf(b, (byte)0);
        return Encoding.ASCII.GetString(b, 0, n < 0 ? b.Length : n);
    }

    static byte[] FromHex(string hex)
    {
        var b = new byte[hex.Length / 2];
        for (int i = 0; i < b.Length; i++) b[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
        return b;
    }

    // The simulator writes what it receives as it arrives; wait, bounded,
    // for as many bytes as were sent.
    static byte[] Printed(string path, int size)
    {
        var watch = Stopwatch.StartNew();
        byte[] b = new byte[0];
        while (watch.ElapsedMilliseconds < 10000)
        {
            b = File.ReadAllBytes(path);
            if (b.Length >= size) break;
            Thread.Sleep(20);
        }
        return b;
    }

    static T Throws<T>(Action a, string what) where T : Exception
    {
        try
        {
            a();
        }
        catch (T e)
        {
            return e;
        }
        throw new Exception(what + ": no " + typeof(T).Name);
    }

    // ------------------------------------------------------------ legacy

    static void LegacyStatusAndFlags()
    {
        foreach (var c in StatusTable())
        {
            byte[] hex = Filled(2049, '#');
            ExpectEqual(1, NativeMethods.KasoNetGetStatus(c.Address, hex, 3, 3), c.Address + " status");
            ExpectEqual(c.Hex, Encoding.ASCII.GetString(hex, 0, c.Hex.Length), c.Address + " hex");
            ExpectEqual((byte)'#', hex[c.Hex.Length], c.Address + " byte after the hex (no NUL is written)");
            int[] answers = {
                NativeMethods.IsSingularity(0), NativeMethods.IsPaperEnd(1), NativeMethods.IsPaperNearEnd(-1),
                NativeMethods.IsCoverOpen(7), NativeMethods.IsCashdrawerOpen(int.MaxValue),
                NativeMethods.IsCuterError(int.MinValue), NativeMethods.PrinterBusy(2), NativeMethods.RunFeedKey(3),
                NativeMethods.ExistRestoreError(4), NativeMethods.ExistAutoRestoreError(5),
            };
            ExpectEqual(c.Flags, string.Concat(answers.Select(a => a.ToString())), c.Address + " flags");
        }
    }

    static void LegacyPrintWritesItsLineFeedIntoTheText()
    {
        string printer = Env("ORVAN_TEST_LEGACY_PRINTER");
        ExpectEqual(1, NativeMethods.KasoNetWriteOpen(printer, 3, 3), "open");
        byte[] first = { (byte)'A', (byte)'B', 0, (byte)'#' };
        ExpectEqual(1, NativeMethods.KasoNetWrite(first, 2), "first write");
        ExpectBytes(new byte[] { (byte)'A', 10, 0, (byte)'#' }, first, "the first text afterwards");
        byte[] second = { 0x1B, 0x40, (byte)'x', (byte)'y', (byte)'z', 0 };
        ExpectEqual(1, NativeMethods.KasoNetWrite(second, 5), "second write");
        ExpectEqual(1, NativeMethods.KasoNetWriteClose(), "close");
        // Each write sends its length + 1 bytes: the text's NUL goes too.
        byte[] expected = { (byte)'A', 10, 0, 0x1B, 0x40, (byte)'x', (byte)'y', 10, 0 };
        ExpectBytes(expected, Printed(Env("ORVAN_TEST_LEGACY_PRINT_OUTPUT"), expected.Length), "printed");
    }

    static void LegacyInfo()
    {
        byte[] first = Filled(811, '#'), second = Filled(779, '#');
        ExpectEqual(1, NativeMethods.GetManufacturerInfo(Env("ORVAN_TEST_PRINTER"), first, second, 3), "info");
        ExpectEqual(Env("ORVAN_TEST_MAKER1"), Text(first), "first");
        ExpectEqual(Env("ORVAN_TEST_MAKER2"), Text(second), "second");
    }

    static void LegacyRefused()
    {
        string refused = Env("ORVAN_TEST_REFUSED");
        ExpectEqual(0, NativeMethods.KasoNetWriteOpen(refused, 1, 1), "open");
        byte[] text = { (byte)'o', (byte)'k', 0 };
        ExpectEqual(0, NativeMethods.KasoNetWrite(text, 2), "write without a channel");
        ExpectBytes(new byte[] { (byte)'o', 10, 0 }, text, "the text, changed all the same");
        byte[] hex = Filled(2049, '#');
        ExpectEqual(0, NativeMethods.KasoNetGetStatus(refused, hex, 1, 1), "status");
        ExpectBytes(Filled(2049, '#'), hex, "the hex buffer after a failure");
    }

    static void LegacyDiscovery()
    {
        byte[] list = Filled(1024, '#');
        string expected = Env("ORVAN_TEST_LEGACY_LIST");
        int n = NativeMethods.NetGetPrinterIP(list);
        ExpectEqual(expected.Count(ch => ch == '@'), n, "printers listed");
        ExpectEqual(expected, Text(list), "list");
    }

    // ---------------------------------------------------------- OrvanPrint

    static void StatusLayoutMatchesC()
    {
        ExpectEqual(3084, Marshal.SizeOf(typeof(OrvanStatus)), "size");
        ExpectEqual(1028L, Marshal.OffsetOf(typeof(OrvanStatus), "ReplySize").ToInt64(), "offset of reply_size");
        ExpectEqual(1032L, Marshal.OffsetOf(typeof(OrvanStatus), "Hex").ToInt64(), "offset of hex");
    }

    static void StatusAndFlags()
    {
        foreach (var c in StatusTable())
        {
            PrinterStatus s = new NetPrinter(c.Address).GetStatus();
            ExpectEqual(c.Hex, s.Hex, c.Address + " hex");
            ExpectBytes(FromHex(c.Hex), s.Reply, c.Address + " reply");
            bool[] flags = {
                s.Unusual, s.PaperEnd, s.PaperNearEnd, s.CoverOpen, s.CashDrawerOpen,
                s.CutterError, s.Busy, s.FeedKey, s.RecoverableError, s.AutoRecoverableError,
            };
            ExpectEqual(c.Flags, string.Concat(flags.Select(f => f ? "1" : "0")), c.Address + " flags");
        }
    }

    static string FlagText(PrinterStatus s)
    {
        bool[] flags = {
            s.Unusual, s.PaperEnd, s.PaperNearEnd, s.CoverOpen, s.CashDrawerOpen,
            s.CutterError, s.Busy, s.FeedKey, s.RecoverableError, s.AutoRecoverableError,
        };
        return string.Concat(flags.Select(f => f ? "1" : "0"));
    }

    static readonly byte[] RealtimeQuery = FromHex("100401100402100403100404");

    // Over the print port, the same state reads as the same ten flags.
    static void RealtimeStatusSameFlagsAsPort4000()
    {
        foreach (var c in StatusTable("ORVAN_TEST_REALTIME"))
        {
            PrinterStatus s = new NetPrinter(c.Address).GetRealtimeStatus();
            ExpectEqual(4, s.Reply.Length, c.Address + " replies");
            Expect(s.Reply.All(b => (b & 0x93) == 0x12), c.Address + " fixed bits of " + s.Hex);
            ExpectEqual(BitConverter.ToString(s.Reply).Replace("-", ""), s.Hex, c.Address + " hex");
            ExpectEqual(c.Flags, FlagText(s), c.Address + " flags");
            ExpectEqual(false, s.Unrecoverable, c.Address + " unrecoverable");
        }
    }

    // A job and its questions on one connection; the questions are bytes of
    // the connection like the job's.
    static void ChannelAsksBetweenSends()
    {
        var c = StatusTable()[0];
        byte[] first = { 0x1B, 0x40, (byte)'o', (byte)'n', (byte)'e', 0x0A };
        byte[] second = { (byte)'t', (byte)'w', (byte)'o', 0x0A, 0x00 };
        PrintChannel ch = PrintChannel.Open(Env("ORVAN_TEST_CHANNEL_PRINTER"));
        using (ch)
        {
            ch.Send(first);
            ExpectEqual(c.Flags, FlagText(ch.GetStatus()), "flags after the first part");
            ch.Send(second);
            ExpectEqual(c.Flags, FlagText(ch.GetStatus(2)), "flags after the second part");
        }
        byte[] want = first.Concat(RealtimeQuery).Concat(second).Concat(RealtimeQuery).ToArray();
        ExpectBytes(want, Printed(Env("ORVAN_TEST_CHANNEL_PRINT_OUTPUT"), want.Length), "printed on the channel");
        ch.Dispose();
        ExpectEqual(OrvanError.Closed, Throws<NetPrinterException>(() => ch.GetStatus(), "status after Dispose").Code,
                    "status after Dispose");
        ExpectEqual(OrvanError.Closed, Throws<NetPrinterException>(() => ch.Send(first), "send after Dispose").Code,
                    "send after Dispose");
        string refused = Env("ORVAN_TEST_REFUSED");
        ExpectEqual(OrvanError.Refused, Throws<NetPrinterException>(() => PrintChannel.Open(refused, 1, 1),
                                                                     "open, refused").Code, "open, refused");
    }

    static void AnEndThePrinterNeverConfirms()
    {
        string address = Env("ORVAN_TEST_UNENDING_PRINTER");
        PrintChannel ch = PrintChannel.Open(address, 3, 1);
        ch.Send(new byte[] { 0x10, 0x04, 0x01, (byte)'x', 0x0A });
        var clock = System.Diagnostics.Stopwatch.StartNew();
        var e = Throws<NetPrinterException>(() => ch.Close(), "close, the end not confirmed");
        if (clock.ElapsedMilliseconds < 900) throw new Exception("close returned before the send limit");
        ExpectEqual(OrvanError.Timeout, e.Code, "close, the end not confirmed");
        ExpectEqual("the printer did not confirm the end of the job", e.Text, "its reason");
        ch.Close();  // again: nothing
        ExpectEqual(OrvanError.Timeout,
                    Throws<NetPrinterException>(() => new NetPrinter(address).Print(new byte[] { 0x41 }, 3, 1),
                                                "print, the end not confirmed").Code,
                    "print, the end not confirmed");
    }

    static void PrintSendsTheBytesExactly()
    {
        var data = new List<byte> { 0x00, 0x1B, 0x40 };
        data.AddRange(Encoding.ASCII.GetBytes("Total 12.50\n"));
        var random = new Random(13);
        for (int i = 0; i < 300000; i++) data.Add((byte)random.Next(256));
        data.AddRange(new byte[] { 0x1D, 0x56, 0x00, 0x0A, 0x00 });
        byte[] bytes = data.ToArray();
        new NetPrinter(Env("ORVAN_TEST_PRINTER")).Print(bytes);
        ExpectBytes(bytes, Printed(Env("ORVAN_TEST_PRINT_OUTPUT"), bytes.Length), "printed");
    }

    static void Info()
    {
        DeviceInfo info = new NetPrinter(Env("ORVAN_TEST_PRINTER")).GetInfo();
        ExpectEqual(Env("ORVAN_TEST_MAKER1"), info.First, "first");
        ExpectEqual(Env("ORVAN_TEST_MAKER2"), info.Second, "second");
    }

    static void FailuresThrowWithCodeAndText()
    {
        string refused = Env("ORVAN_TEST_REFUSED");
        var cases = new[] {
            new { Name = "print, refused", Code = OrvanError.Refused, Address = refused,
                  Call = (Action)(() => new NetPrinter(refused).Print(new byte[] { 1, 0, 2 }, 1, 1)) },
            new { Name = "status, refused", Code = OrvanError.Refused, Address = refused,
                  Call = (Action)(() => new NetPrinter(refused).GetStatus(1, 1)) },
            new { Name = "real-time status, refused", Code = OrvanError.Refused, Address = refused,
                  Call = (Action)(() => new NetPrinter(refused).GetRealtimeStatus(1, 1)) },
            new { Name = "not strict dotted decimal", Code = OrvanError.Address, Address = "127.1",
                  Call = (Action)(() => new NetPrinter("127.1").GetInfo(1)) },
            new { Name = "no data", Code = OrvanError.Argument, Address = refused,
                  Call = (Action)(() => new NetPrinter(refused).Print(null)) },
        };
        foreach (var c in cases)
        {
            var e = Throws<NetPrinterException>(c.Call, c.Name);
            ExpectEqual(c.Code, e.Code, c.Name + ": code");
            ExpectEqual(OrvanError.Text(c.Code), e.Text, c.Name + ": text");
            ExpectEqual(c.Address, e.Address, c.Name + ": address");
            ExpectEqual(c.Address + ": " + e.Text, e.Message, c.Name + ": message");
        }
        ExpectEqual("connection refused", OrvanError.Text(OrvanError.Refused), "text of the refusal");
        var texts = Enumerable.Range(0, 9).Select(OrvanError.Text).ToList();
        ExpectEqual(9, texts.Distinct().Count(), "distinct texts for the nine codes");
        Expect(OrvanError.Text(12345).Length > 0, "a text for an unknown code");
        ExpectEqual(OrvanError.Argument, Throws<NetPrinterException>(() => new NetPrinter(null), "null").Code,
                    "a null address");
    }

    static void Discovery()
    {
        IReadOnlyList<string> found = NetPrinter.Discover(Env("ORVAN_TEST_BROADCAST"), 2);
        ExpectEqual(string.Join(" ", Env("ORVAN_TEST_FLEET").Split(' ').OrderBy(a => a)),
                    string.Join(" ", found.OrderBy(a => a)), "found");
    }

    // ------------------------------------------------------------- Receipt

    static byte[] B(params object[] parts)
    {
        var all = new List<byte>();
        foreach (object part in parts)
        {
            if (part is string) all.AddRange(Encoding.ASCII.GetBytes((string)part));
            else if (part is byte[]) all.AddRange((byte[])part);
            else all.Add(Convert.ToByte(part));
        }
        return all.ToArray();
    }

    const int Esc = 0x1B, Gs = 0x1D, Fs = 0x1C;
    const string QrData = "https://example.com/r/7";

    // An 8 x 2 picture in rows 10 bytes apart: the padding is white in the
    // first row and black in the second, so that a stride ignored shows.
    static readonly byte[] Strided = {
        0, 255, 0, 255, 0, 255, 0, 255, 255, 255,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };

    // Every kind of element, and the bytes that each adds: they follow from
    // the header's rules (settings written just before the first element that
    // they change, code page and Chinese mode only before a character that
    // needs them) and the printer commands themselves.
    static Receipt ComposeEverything()
    {
        var r = new Receipt();
        r.Encoding("cp858").Style(ReceiptStyle.Bold).Text("Total \u20ac5\n");
        r.Style(ReceiptStyle.Underline | ReceiptStyle.Invert | ReceiptStyle.FontB).Size(2, 2)
            .Align(ReceiptAlign.Center).Text("BIG\n");
        r.Style(ReceiptStyle.Plain).Size(1, 1).Align(ReceiptAlign.Left).Line("Tea", "2.50").Rule("=").Feed(2);
        r.Barcode(BarcodeSymbology.Ean13, "400638133393");
        r.Barcode(BarcodeSymbology.Code39, "CODE39 1", 50, 1, BarcodeText.Above);
        r.Qr(QrData, 4, QrLevel.Q);
        r.Image(Strided, 8, 2, 10, ImageOptions.Threshold);
        r.Encoding("gb18030").Text("\u4e2d\u6587\n").Encoding("cp858").Text("\u20ac\n");
        r.Cut(true).Drawer(2, 100).Raw(new byte[] { 0x00, 0xFF, 0x1B, 0x40 });
        return r;
    }

    static byte[] Everything()
    {
        return B(Esc, "@",
                 // Bold, then ESC t 19 just before the euro sign (D5 in code page 858).
                 Esc, "E", 1, "Total ", Esc, "t", 19, 0xD5, "5\n",
                 Esc, "E", 0, Esc, "-", 1, Gs, "B", 1, Esc, "M", 1, Gs, "!", 0x11, Esc, "a", 1, "BIG\n",
                 // 576 dots of 12-dot cells: 48 characters, "Tea" and "2.50" at the ends.
                 Esc, "-", 0, Gs, "B", 0, Esc, "M", 0, Gs, "!", 0, Esc, "a", 0, "Tea", new string(' ', 41), "2.50\n",
                 new string('=', 48), "\n",
                 Esc, "d", 2,
                 // The check digit of 400638133393 is 1.
                 Gs, "h", 80, Gs, "w", 2, Gs, "H", 2, Gs, "k", 67, 13, "4006381333931",
                 Gs, "h", 50, Gs, "w", 1, Gs, "H", 1, Gs, "k", 69, 8, "CODE39 1",
                 Gs, "(k", 4, 0, "1A", 50, 0, Gs, "(k", 3, 0, "1C", 4, Gs, "(k", 3, 0, "1E", 50,
                 Gs, "(k", QrData.Length + 3, 0, "1P0", QrData, Gs, "(k", 3, 0, "1Q0",
                 Gs, "v0", 0, 1, 0, 2, 0, 0xAA, 0xFF,
                 // Chinese mode for GB18030's two-byte codes, then out of it for
                 // the euro sign, with code page 19 still selected.
                 Fs, "&", 0xD6, 0xD0, 0xCE, 0xC4, "\n",
                 Fs, ".", 0xD5, "\n",
                 Gs, "V", 66, 0,
                 Esc, "p", 0, 50, 50,
                 0x00, 0xFF, 0x1B, 0x40);
    }

    static byte[] Z(string s)
    {
        return B(Encoding.UTF8.GetBytes(s), 0);
    }

    // The same elements through the C functions themselves.
    static byte[] EverythingByTheCFunctions()
    {
        ReceiptHandle h = ReceiptC.orvan_receipt_new(576);
        try
        {
            byte[] qr = Encoding.ASCII.GetBytes(QrData), raw = { 0x00, 0xFF, 0x1B, 0x40 };
            int[] results = {
                ReceiptC.orvan_receipt_encoding(h, Z("cp858")),
                ReceiptC.orvan_receipt_style(h, 1),
                ReceiptC.orvan_receipt_text(h, Z("Total \u20ac5\n")),
                ReceiptC.orvan_receipt_style(h, 2 | 4 | 8),
                ReceiptC.orvan_receipt_size(h, 2, 2),
                ReceiptC.orvan_receipt_align(h, 1),
                ReceiptC.orvan_receipt_text(h, Z("BIG\n")),
                ReceiptC.orvan_receipt_style(h, 0),
                ReceiptC.orvan_receipt_size(h, 1, 1),
                ReceiptC.orvan_receipt_align(h, 0),
                ReceiptC.orvan_receipt_line(h, Z("Tea"), Z("2.50")),
                ReceiptC.orvan_receipt_rule(h, Z("=")),
                ReceiptC.orvan_receipt_feed(h, 2),
                ReceiptC.orvan_receipt_barcode(h, 3, Z("400638133393"), 0, 0, 0),
                ReceiptC.orvan_receipt_barcode(h, 5, Z("CODE39 1"), 50, 1, 2),
                ReceiptC.orvan_receipt_qr(h, qr, new UIntPtr((uint)qr.Length), 4, 3),
                ReceiptC.orvan_receipt_image(h, Strided, 8, 2, 10, 1),
                ReceiptC.orvan_receipt_encoding(h, Z("gb18030")),
                ReceiptC.orvan_receipt_text(h, Z("\u4e2d\u6587\n")),
                ReceiptC.orvan_receipt_encoding(h, Z("cp858")),
                ReceiptC.orvan_receipt_text(h, Z("\u20ac\n")),
                ReceiptC.orvan_receipt_cut(h, 1),
                ReceiptC.orvan_receipt_drawer(h, 2, 100),
                ReceiptC.orvan_receipt_raw(h, raw, new UIntPtr(4u)),
            };
            for (int i = 0; i < results.Length; i++) ExpectEqual(OrvanError.Ok, results[i], "C call " + i);
            UIntPtr size;
            IntPtr p = ReceiptC.orvan_receipt_bytes(h, out size);
            var bytes = new byte[(int)size.ToUInt64()];
            Marshal.Copy(p, bytes, 0, bytes.Length);
            return bytes;
        }
        finally
        {
            h.Dispose();
        }
    }

    static void ReceiptEveryElementExactly()
    {
        using (Receipt r = ComposeEverything())
        {
            ExpectBytes(Everything(), r.ToArray(), "bytes");
            ExpectEqual(0u, r.Unmapped, "unmapped");
        }
    }

    static void ReceiptSameAsTheCFunctions()
    {
        using (Receipt r = ComposeEverything()) ExpectBytes(EverythingByTheCFunctions(), r.ToArray(), "bytes");
    }

    static void ReceiptPrintedExactly()
    {
        string path = Env("ORVAN_TEST_RECEIPT_PRINT_OUTPUT");
        int before = (int)new FileInfo(path).Length;
        byte[] data;
        using (Receipt r = ComposeEverything())
        {
            data = r.ToArray();
            r.Print(Env("ORVAN_TEST_RECEIPT_PRINTER"));
        }
        byte[] all = Printed(path, before + data.Length);
        ExpectBytes(data, all.Skip(before).ToArray(), "printed");
    }

    static void ReceiptRefusalsCarryTheComposersText()
    {
        using (var r = new Receipt())
        {
            r.Text("x");
            var e = Throws<ReceiptException>(() => r.Barcode(BarcodeSymbology.Ean13, "4006381333932"), "EAN-13");
            ExpectEqual("EAN-13 check digit is 1, not 2", e.Message, "message");
            ExpectEqual(e.Message, e.Text, "text");
            ExpectBytes(B(Esc, "@x"), r.ToArray(), "no byte added");
        }
        // What the C function says for the same call, word for word.
        var cases = new[] {
            new { Name = "unknown encoding", Call = (Action<Receipt>)(r => r.Encoding("latin9")),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_encoding(h, Z("latin9"))) },
            new { Name = "size 9", Call = (Action<Receipt>)(r => r.Size(9, 1)),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_size(h, 9, 1)) },
            new { Name = "alignment 3", Call = (Action<Receipt>)(r => r.Align((ReceiptAlign)3)),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_align(h, 3)) },
            new { Name = "style bit 0x10", Call = (Action<Receipt>)(r => r.Style((ReceiptStyle)0x10)),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_style(h, 0x10)) },
            new { Name = "control character", Call = (Action<Receipt>)(r => r.Text("a\u0085")),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_text(h, Z("a\u0085"))) },
            new { Name = "null text", Call = (Action<Receipt>)(r => r.Text(null)),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_text(h, null)) },
            new { Name = "two-character rule", Call = (Action<Receipt>)(r => r.Rule("ab")),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_rule(h, Z("ab"))) },
            new { Name = "odd ITF", Call = (Action<Receipt>)(r => r.Barcode(BarcodeSymbology.Itf, "123")),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_barcode(h, 6, Z("123"), 0, 0, 0)) },
            new { Name = "QR too long", Call = (Action<Receipt>)(r => r.Qr(new string('1', 8000))),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_qr(h, Filled(8000, '1'),
                                                                                         new UIntPtr(8000u), 0, 0)) },
            new { Name = "stride below the width", Call = (Action<Receipt>)(r => r.Image(new byte[4], 2, 2, 1)),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_image(h, new byte[4], 2, 2, 1, 0)) },
            new { Name = "drawer pin 3", Call = (Action<Receipt>)(r => r.Drawer(3)),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_drawer(h, 3, 100)) },
            new { Name = "no raw bytes", Call = (Action<Receipt>)(r => r.Raw(new byte[0])),
                  C = (Func<ReceiptHandle, int>)(h => ReceiptC.orvan_receipt_raw(h, new byte[0], UIntPtr.Zero)) },
        };
        foreach (var c in cases)
        {
            string expected;
            ReceiptHandle h = ReceiptC.orvan_receipt_new(0);
            try
            {
                ExpectEqual(OrvanError.Argument, c.C(h), c.Name + ": the C function's result");
                expected = Utf8.FromCString(ReceiptC.orvan_receipt_error(h));
            }
            finally
            {
                h.Dispose();
            }
            Expect(expected.Length > 0, c.Name + ": a text from the C function");
            using (var r = new Receipt())
            {
                var e = Throws<ReceiptException>(() => c.Call(r), c.Name);
                ExpectEqual(expected, e.Message, c.Name + ": message");
                ExpectBytes(B(Esc, "@"), r.ToArray(), c.Name + ": no byte added");
            }
        }
        using (var r = new Receipt())
        {
            // A NUL that the library would take for the text's end.
            ExpectEqual("text holds the control character U+0000 at byte 1",
                        Throws<ReceiptException>(() => r.Text("a\0b"), "a NUL").Message, "a NUL");
            ExpectEqual("image of 4 x 4 pixels, rows 4 bytes apart, needs 16 bytes, not 15",
                        Throws<ReceiptException>(() => r.Image(new byte[15], 4, 4), "short").Message, "short pixels");
            ExpectBytes(B(Esc, "@"), r.ToArray(), "no byte added by the binding's refusals");
        }
        Throws<ReceiptException>(() => new Receipt(100), "paper of 100 dots");
    }

    static void ReceiptTextInEachEncoding()
    {
        using (var r = new Receipt(384))
        {
            // Neither is in code page 437: each goes as '?' and is counted.
            r.Text("\u20ac \u4e2d\n").Rule();
            ExpectBytes(B(Esc, "@? ?\n", new string('-', 32), "\n"), r.ToArray(), "cp437 and a 384-dot rule");
            ExpectEqual(2u, r.Unmapped, "unmapped");
            r.Encoding("cp866").Text("\u0416\n");  // Zhe: 0x86 in code page 866, selected as 17
            ExpectBytes(B(Esc, "@? ?\n", new string('-', 32), "\n", Esc, "t", 17, 0x86, "\n"), r.ToArray(), "cp866");
        }
    }

    static void ReceiptImageOptions()
    {
        using (var r = new Receipt())
        {
            // ESC * 33: three bytes a column, the top dot in the high bit.
            r.Image(new byte[] { 0, 255 }, 2, 1, 0, ImageOptions.Threshold | ImageOptions.Columns);
            ExpectBytes(B(Esc, "@", Esc, "3", 24, Esc, "*", 33, 2, 0, 0x80, 0, 0, 0, 0, 0, "\n", Esc, "2"), r.ToArray(),
                        "columns");
        }
        byte[] grey = Enumerable.Repeat((byte)160, 8).ToArray();
        byte[] head = B(Esc, "@", Gs, "v0", 0, 1, 0, 1, 0);
        using (var threshold = new Receipt())
        using (var dithered = new Receipt())
        {
            threshold.Image(grey, 8, 1, 0, ImageOptions.Threshold);
            dithered.Image(grey, 8, 1);
            ExpectBytes(B(head, 0), threshold.ToArray(), "a light grey under the threshold");
            byte[] d = dithered.ToArray();
            ExpectBytes(head, d.Take(head.Length).ToArray(), "dithered, its command");
            // A light grey still prints some dots when dithered.
            Expect(d.Length == head.Length + 1 && d[head.Length] != 0, "dithered, some dots");
        }
    }

    static void ReceiptFromJson()
    {
        const string doc = "{\"encoding\": \"cp858\", \"elements\": [{\"text\": \"Total \u20ac5\", \"bold\": true}, " +
                           "{\"line\": [\"Tea\", \"2.50\"]}, {\"barcode\": \"400638133393\", \"type\": \"ean13\"}, " +
                           "{\"cut\": \"partial\"}, {\"drawer\": {\"pin\": 2, \"ms\": 100}}, {\"raw\": \"00 ff\"}]}";
        using (Receipt a = Receipt.FromJson(doc))
        using (var b = new Receipt())
        {
            b.Encoding("cp858").Style(ReceiptStyle.Bold).Text("Total \u20ac5\n").Style(ReceiptStyle.Plain);
            b.Line("Tea", "2.50").Barcode(BarcodeSymbology.Ean13, "400638133393").Cut(true).Drawer()
                .Raw(new byte[] { 0, 255 });
            ExpectBytes(b.ToArray(), a.ToArray(), "the document against the same elements");
            byte[] head = B(Esc, "@", Esc, "E", 1, "Total ", Esc, "t", 19, 0xD5, "5\n");
            ExpectBytes(head, a.ToArray().Take(head.Length).ToArray(), "its start");
        }
        string folder = Env("ORVAN_TEST_TMP");
        var io = Throws<IOException>(() => Receipt.FromJson("{\"elements\": [{\"image\": \"missing.png\"}]}", folder),
                                     "a missing image");
        string prefix = "elements[0].image: cannot read \"" + folder + "/missing.png\": ";
        Expect(io.Message.StartsWith(prefix, StringComparison.Ordinal), "missing image: " + io.Message);
        var bad = Throws<ReceiptException>(
            () => Receipt.FromJson("{\"elements\": [{\"barcode\": \"4006381333932\", \"type\": \"ean13\"}]}"), "bad");
        ExpectEqual("elements[0].barcode: EAN-13 check digit is 1, not 2", bad.Message, "bad document");
        Throws<ReceiptException>(() => Receipt.FromJson("{\"elements\": ["), "malformed");
    }

    static void ReceiptDisposed()
    {
        var r = new Receipt();
        r.Dispose();
        r.Dispose();
        Throws<ObjectDisposedException>(() => r.Text("x"), "text after Dispose");
        Throws<ObjectDisposedException>(() => r.ToArray(), "bytes after Dispose");
    }

    static int Main(string[] args)
    {
        var groups = new Dictionary<string, Action[]> {
            { "legacy", new Action[] { LegacyStatusAndFlags, LegacyPrintWritesItsLineFeedIntoTheText, LegacyInfo,
                                       LegacyRefused, LegacyDiscovery } },
            { "print", new Action[] { StatusLayoutMatchesC, StatusAndFlags, RealtimeStatusSameFlagsAsPort4000,
                                      ChannelAsksBetweenSends, AnEndThePrinterNeverConfirms,
                                      PrintSendsTheBytesExactly, Info,
                                      FailuresThrowWithCodeAndText, Discovery } },
            { "receipt", new Action[] { ReceiptEveryElementExactly, ReceiptSameAsTheCFunctions, ReceiptPrintedExactly,
                                        ReceiptRefusalsCarryTheComposersText, ReceiptTextInEachEncoding,
                                        ReceiptImageOptions, ReceiptFromJson, ReceiptDisposed } },
        };
        var chosen = args.Length > 0 ? args : groups.Keys.ToArray();
        int failed = 0, passed = 0;
        foreach (string g in chosen)
        {
            if (!groups.ContainsKey(g))
            {
                Console.Error.WriteLine("unknown group " + g);
                return 2;
            }
            foreach (Action test in groups[g])
            {
                string name = g + "." + test.Method.Name;
                var watch = Stopwatch.StartNew();
                try
                {
                    test();
                    passed++;
                    Console.WriteLine("ok    " + name + " (" + watch.ElapsedMilliseconds + " ms)");
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAIL  " + name + ": " + e.Message);
                    if (!(e.GetType() == typeof(Exception))) Console.WriteLine(e);
                }
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
