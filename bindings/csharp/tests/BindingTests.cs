// Drives both libraries through OrvanNetPrn.cs against the simulated fleet
// that bindings/tests/run_binding_test.sh starts (its environment describes
// the fleet). Arguments: the groups to run, "legacy" and/or "print"; all when
// none are given. Exit status 1 when any check fails.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Orvan.NetPrn;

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

    static List<StatusCase> StatusTable()
    {
        return Env("ORVAN_TEST_STATUS").Split(' ').Select(e => e.Split(','))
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

    static int Main(string[] args)
    {
        var groups = new Dictionary<string, Action[]> {
            { "legacy", new Action[] { LegacyStatusAndFlags, LegacyPrintWritesItsLineFeedIntoTheText, LegacyInfo,
                                       LegacyRefused, LegacyDiscovery } },
            { "print", new Action[] { StatusLayoutMatchesC, StatusAndFlags, PrintSendsTheBytesExactly, Info,
                                      FailuresThrowWithCodeAndText, Discovery } },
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
