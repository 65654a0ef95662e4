// OrvanNetPrn and OrvanPrint for C#: add this one file to a project.
//
// NativeMethods declares the sixteen OrvanNetPrn exports as they are, for
// programs that already call them. NetPrinter is the way for new code: it
// runs over OrvanPrint, sends bytes exactly as given, shares no state between
// calls (any number of threads may use it at once) and throws
// NetPrinterException with the library's error code and text.
//
// The same file is right for a 32-bit Windows process (the libraries export
// stdcall functions there) and for 64-bit Windows, Linux and Mono, which know
// one calling convention only. The libraries are loaded by name:
// OrvanNetPrn.dll / OrvanPrint.dll on Windows, libOrvanNetPrn.so /
// libOrvanPrint.so elsewhere (the loader's search path, LD_LIBRARY_PATH
// included).
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Orvan.NetPrn
{
    /// <summary>
    /// The sixteen exports of OrvanNetPrn. Limits are whole seconds and must
    /// not be negative; results are 1 (done) or 0 (failed), except
    /// NetGetPrinterIP. Buffers are the caller's and no size is passed: each
    /// method says how large its buffer must be. The print channel and the last
    /// status reply are shared by the whole process without a lock.
    /// </summary>
    public static class NativeMethods
    {
        const string Library = "OrvanNetPrn";

        /// <summary>Opens the raw print channel to address:9100. 1 open, 0 failed.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int KasoNetWriteOpen(string address, int connectSeconds, int sendSeconds);

        /// <summary>
        /// Replaces the last byte before text's first NUL by a line feed, in
        /// text itself, then sends length + 1 bytes from text on the channel.
        /// text must contain a NUL and hold at least length + 1 bytes.
        /// 1 sent or nothing to send, 0 failed (the channel is then closed).
        /// </summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int KasoNetWrite([In, Out] byte[] text, int length);

        /// <summary>Closes the print channel if open. Always 1.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int KasoNetWriteClose();

        /// <summary>
        /// Asks address:4000 for its status and writes two upper-case hex
        /// characters per reply byte to statusHex, without a NUL: give it 2048
        /// bytes. Keeps the reply for the ten flag methods. 1 reply received
        /// (possibly empty), 0 failed.
        /// </summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int KasoNetGetStatus(string address, [In, Out] byte[] statusHex,
                                                  int connectSeconds, int receiveSeconds);

        // The flags of the last status reply, 1 or 0; the argument is ignored.

        /// <summary>1 when the status does not look sound.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int IsSingularity(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int IsPaperEnd(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int IsPaperNearEnd(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int IsCoverOpen(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int IsCashdrawerOpen(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int IsCuterError(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int PrinterBusy(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int RunFeedKey(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int ExistRestoreError(int unused);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int ExistAutoRestoreError(int unused);

        /// <summary>
        /// Asks address:3000 for its device information and copies the two
        /// manufacturer texts, each with its NUL, to first (give it 811 bytes)
        /// and second (779 bytes). 1 copied, 0 failed with both untouched.
        /// </summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int GetManufacturerInfo(string address, [In, Out] byte[] first,
                                                     [In, Out] byte[] second, int connectSeconds);

        /// <summary>
        /// Broadcasts for printers and lists each reply's address text followed
        /// by '@', then a NUL, in list: give it 1024 bytes. The number listed;
        /// 0 also when a receive failed; -1 when the request could not be sent.
        /// </summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int NetGetPrinterIP([In, Out] byte[] list);
    }

    /// <summary>The library's error codes, as NetPrinterException.Code gives them.</summary>
    public static class OrvanError
    {
        public const int Ok = 0;
        public const int Argument = 1;     // a null pointer, or a size that cannot be
        public const int Address = 2;      // not dotted-decimal IPv4 with an optional ":port"
        public const int Refused = 3;      // nothing listens on that port
        public const int Unreachable = 4;  // no route to the printer
        public const int Timeout = 5;      // the connect or send limit ran out
        public const int Closed = 6;       // the printer closed or reset the connection
        public const int NoReply = 7;      // connected and asked, but no reply in time
        public const int System = 8;       // anything else the platform reported
        public const int Protocol = 9;     // the printer's reply breaks the protocol
        public const int File = 10;        // a local file could not be read

        /// <summary>The library's text for a code, such as "connection refused".</summary>
        public static string Text(int code)
        {
            return Native.FromCString(OrvanPrintNative.orvan_error_text(code));
        }
    }

    /// <summary>A failure of OrvanPrint: its code (OrvanError) and text.</summary>
    public sealed class NetPrinterException : Exception
    {
        public NetPrinterException(int code, string address)
            : base(address == null ? OrvanError.Text(code) : address + ": " + OrvanError.Text(code))
        {
            Code = code;
            Text = OrvanError.Text(code);
            Address = address;
        }

        /// <summary>One of the OrvanError codes.</summary>
        public int Code { get; private set; }

        /// <summary>The library's text for Code, such as "connection refused".</summary>
        public string Text { get; private set; }

        /// <summary>The address the call was for, or null.</summary>
        public string Address { get; private set; }
    }

    /// <summary>
    /// One status reply: its bytes as hex and the ten flags, each set exactly
    /// when the NativeMethods flag of the same meaning answers 1 for it.
    /// </summary>
    public sealed class PrinterStatus
    {
        readonly byte[] reply;
        readonly uint flags;

        internal PrinterStatus(OrvanStatus s)
        {
            flags = s.Flags;
            int n = Math.Max(0, Math.Min(s.ReplySize, s.Reply.Length));
            reply = new byte[n];
            Array.Copy(s.Reply, reply, n);
            Hex = Native.FromBytes(s.Hex, 2 * n);
        }

        /// <summary>The reply as upper-case hex, two characters a byte.</summary>
        public string Hex { get; private set; }

        /// <summary>A copy of the reply's bytes.</summary>
        public byte[] Reply { get { return (byte[])reply.Clone(); } }

        /// <summary>The status does not look sound (IsSingularity).</summary>
        public bool Unusual { get { return Has(1u << 0); } }
        public bool PaperEnd { get { return Has(1u << 1); } }
        public bool PaperNearEnd { get { return Has(1u << 2); } }
        public bool CoverOpen { get { return Has(1u << 3); } }
        public bool CashDrawerOpen { get { return Has(1u << 4); } }
        public bool CutterError { get { return Has(1u << 5); } }
        public bool Busy { get { return Has(1u << 6); } }
        /// <summary>Paper is being fed with the feed key.</summary>
        public bool FeedKey { get { return Has(1u << 7); } }
        public bool RecoverableError { get { return Has(1u << 8); } }
        public bool AutoRecoverableError { get { return Has(1u << 9); } }

        bool Has(uint bit) { return (flags & bit) != 0; }

        public override string ToString() { return Hex; }
    }

    /// <summary>The two manufacturer texts of a printer's device information.</summary>
    public sealed class DeviceInfo
    {
        internal DeviceInfo(string first, string second)
        {
            First = first;
            Second = second;
        }

        public string First { get; private set; }
        public string Second { get; private set; }
    }

    /// <summary>
    /// A printer at an IPv4 address, "192.0.2.10" or with a port,
    /// "192.0.2.10:9101" (without one, each service's own: 9100, 4000, 3000).
    /// Every call is a complete exchange of its own; limits in seconds, 0 or
    /// less meaning the library's default. Every failure throws
    /// NetPrinterException.
    /// </summary>
    public sealed class NetPrinter
    {
        public NetPrinter(string address)
        {
            if (address == null) throw new NetPrinterException(OrvanError.Argument, null);
            Address = address;
        }

        public string Address { get; private set; }

        /// <summary>Asks the printer for its status (TCP 4000).</summary>
        public PrinterStatus GetStatus(int connectSeconds = 3, int replySeconds = 3)
        {
            OrvanStatus s;
            Check(OrvanPrintNative.orvan_status(Address, Native.Ms(connectSeconds), Native.Ms(replySeconds), out s),
                  Address);
            return new PrinterStatus(s);
        }

        /// <summary>Sends data to the raw print port (TCP 9100) exactly as it is.</summary>
        public void Print(byte[] data, int connectSeconds = 3, int sendSeconds = 10)
        {
            if (data == null) throw new NetPrinterException(OrvanError.Argument, Address);
            Check(OrvanPrintNative.orvan_print(Address, data, new UIntPtr((uint)data.Length),
                                               Native.Ms(connectSeconds), Native.Ms(sendSeconds)),
                  Address);
        }

        /// <summary>Asks the printer for its device information (UDP 3000).</summary>
        public DeviceInfo GetInfo(int seconds = 3)
        {
            // Room for the longest texts a reply can carry.
            var first = new byte[811];
            var second = new byte[779];
            Check(OrvanPrintNative.orvan_info(Address, Native.Ms(seconds), first, new UIntPtr((uint)first.Length),
                                              second, new UIntPtr((uint)second.Length)),
                  Address);
            return new DeviceInfo(Native.FromBytes(first, first.Length), Native.FromBytes(second, second.Length));
        }

        /// <summary>
        /// Broadcasts for printers (UDP 3000) and returns the address texts
        /// they report, each once, in the order they answered. broadcast null
        /// means 255.255.255.255; a subnet's broadcast address, or
        /// 127.255.255.255 for simulators on loopback, also serve.
        /// </summary>
        public static IReadOnlyList<string> Discover(string broadcast = null, int waitSeconds = 3)
        {
            var found = new List<string>();
            OrvanFound callback = delegate(IntPtr address, IntPtr context) { found.Add(Native.FromCString(address)); };
            int count;
            int error = OrvanPrintNative.orvan_discover(broadcast, Native.Ms(waitSeconds), callback, IntPtr.Zero,
                                                        out count);
            // The library holds the delegate's function pointer until it returns.
            GC.KeepAlive(callback);
            Check(error, broadcast);
            return found.AsReadOnly();
        }

        public override string ToString() { return Address; }

        static void Check(int error, string address)
        {
            if (error != OrvanError.Ok) throw new NetPrinterException(error, address);
        }
    }

    // OrvanPrint's struct, as the C compiler lays it out on every target
    // (members of four and one byte aligned to their size): 3084 bytes, the
    // reply size at 1028 and the hex at 1032.
    [StructLayout(LayoutKind.Sequential)]
    internal struct OrvanStatus
    {
#pragma warning disable 0649 // filled by the marshaller
        internal uint Flags;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 1024)]
        internal byte[] Reply;
        internal int ReplySize;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2049)]
        internal byte[] Hex;
#pragma warning restore 0649
    }

    // ORVAN_CALL: stdcall on 32-bit Windows, the platform's one convention
    // elsewhere, which is what Winapi means.
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    internal delegate void OrvanFound(IntPtr address, IntPtr context);

    internal static class OrvanPrintNative
    {
        const string Library = "OrvanPrint";

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern IntPtr orvan_error_text(int error);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern IntPtr orvan_version();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_print(string address, byte[] data, UIntPtr size, int connectMs, int sendMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_status(string address, int connectMs, int replyMs, out OrvanStatus status);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_info(string address, int limitMs, [Out] byte[] first, UIntPtr firstSize,
                                              [Out] byte[] second, UIntPtr secondSize);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_discover(string broadcast, int waitMs, OrvanFound found, IntPtr context,
                                                  out int count);
    }

    internal static class Native
    {
        // Seconds to the library's milliseconds; 0 or less stays 0 or less,
        // which the library reads as its default.
        internal static int Ms(int seconds)
        {
            if (seconds <= 0) return 0;
            return seconds > int.MaxValue / 1000 ? int.MaxValue : seconds * 1000;
        }

        // Printers' texts are bytes with no stated encoding: one character
        // per byte (Latin-1) keeps every byte as it came.
        internal static string FromBytes(byte[] bytes, int limit)
        {
            int n = 0;
            while (n < limit && n < bytes.Length && bytes[n] != 0) n++;
            var chars = new char[n];
            for (int i = 0; i < n; i++) chars[i] = (char)bytes[i];
            return new string(chars);
        }

        internal static string FromCString(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) n++;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return FromBytes(bytes, n);
        }
    }
}
