// OrvanNetPrn and OrvanPrint for C#: add this one file to a project.
//
// NativeMethods declares the sixteen OrvanNetPrn exports as they are, for
// programs that already call them. NetPrinter is the way for new code: it
// runs over OrvanPrint, sends bytes exactly as given, shares no state between
// calls (any number of threads may use it at once) and throws
// NetPrinterException with the library's error code and text; PrintChannel
// holds one print connection for a job sent in parts and the status asked
// between them. Receipt
// composes what to print (text, lines, barcodes, QR codes, pictures, the cut
// and the cash drawer) as the library's receipt composer encodes it.
//
// The same file is right for a 32-bit Windows process (the libraries export
// stdcall functions there) and for 64-bit Windows, Linux and Mono, which know
// one calling convention only. The libraries are loaded by name:
// OrvanNetPrn.dll / OrvanPrint.dll on Windows, libOrvanNetPrn.so /
// libOrvanPrint.so elsewhere (the loader's search path, LD_LIBRARY_PATH
// included).
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using Microsoft.Win32.SafeHandles;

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

        /// <summary>
        /// Closes the print channel if open. Always 1. Waits for the printer to
        /// end the connection (one round trip when it reads the job and
        /// closes), at most the send limit after the last write (10 s when 0).
        /// </summary>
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
            : this(code, address, OrvanError.Text(code))
        {
        }

        /// <summary>With words that say more than the code's own text.</summary>
        public NetPrinterException(int code, string address, string text)
            : base(address == null ? text : address + ": " + text)
        {
            Code = code;
            Text = text;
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
    /// when the NativeMethods flag of the same meaning answers 1 for it. Over
    /// the print port (real-time status) the reply is the four real-time
    /// status bytes, the same ten flags are read from them, and
    /// Unrecoverable, which port 4000 cannot report, may be set too.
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
        /// <summary>An error that needs the printer switched off or repaired (real-time status only).</summary>
        public bool Unrecoverable { get { return Has(1u << 10); } }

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

        /// <summary>
        /// Asks any ESC/POS printer for its status over its print port (TCP
        /// 9100): connects, sends DLE EOT 1 to 4, reads the four replies and
        /// closes.
        /// </summary>
        public PrinterStatus GetRealtimeStatus(int connectSeconds = 3, int replySeconds = 1)
        {
            OrvanStatus s;
            Check(OrvanPrintNative.orvan_realtime_status(Address, Native.Ms(connectSeconds), Native.Ms(replySeconds),
                                                         out s),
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

        internal static void Check(int error, string address)
        {
            if (error != OrvanError.Ok) throw new NetPrinterException(error, address);
        }
    }

    /// <summary>
    /// A raw print connection (TCP 9100), for a job sent in parts and for
    /// real-time status asked between them on the same connection, as a
    /// printer that takes one connection at a time needs. Dispose closes it.
    /// After a failed send, or a status that failed with part of its answer
    /// read, the connection is closed and every later call throws with
    /// OrvanError.Closed; a status that got no answer at all leaves it usable.
    /// One thread at a time.
    /// </summary>
    public sealed class PrintChannel : IDisposable
    {
        readonly ChannelHandle handle;

        PrintChannel(string address, ChannelHandle handle)
        {
            Address = address;
            this.handle = handle;
        }

        public string Address { get; private set; }

        /// <summary>Opens a connection to the print port; limits in seconds, 0 or less the library's default.</summary>
        public static PrintChannel Open(string address, int connectSeconds = 3, int sendSeconds = 10)
        {
            if (address == null) throw new NetPrinterException(OrvanError.Argument, null);
            ChannelHandle h;
            int error = OrvanPrintNative.orvan_open(address, Native.Ms(connectSeconds), Native.Ms(sendSeconds), out h);
            if (error != OrvanError.Ok)
            {
                h.Dispose();
                throw new NetPrinterException(error, address);
            }
            return new PrintChannel(address, h);
        }

        /// <summary>Sends data exactly as it is.</summary>
        public void Send(byte[] data)
        {
            if (data == null) throw new NetPrinterException(OrvanError.Argument, Address);
            NetPrinter.Check(OrvanPrintNative.orvan_send(Live(), data, new UIntPtr((uint)data.Length)), Address);
        }

        /// <summary>
        /// Real-time status on this connection: what was waiting is thrown
        /// away, DLE EOT 1 to 4 go out and the four replies come back within
        /// replySeconds.
        /// </summary>
        public PrinterStatus GetStatus(int replySeconds = 1)
        {
            OrvanStatus s;
            NetPrinter.Check(OrvanPrintNative.orvan_channel_status(Live(), Native.Ms(replySeconds), out s), Address);
            return new PrinterStatus(s);
        }

        /// <summary>
        /// Ends the job: shuts our side, reads and throws away what the
        /// printer sends until it closes its side, then closes, within the
        /// send limit counted from the last send. Throws with
        /// OrvanError.Timeout when the printer did not confirm the end of the
        /// job in time (every byte was sent), OrvanError.Closed when it reset
        /// the connection (the job may not have printed whole). Closing again,
        /// or after an error closed the connection, does nothing.
        /// </summary>
        public void Close()
        {
            if (handle.IsClosed) return;
            handle.Dispose();
            if (handle.EndError == OrvanError.Timeout)
                throw new NetPrinterException(OrvanError.Timeout, Address,
                                              "the printer did not confirm the end of the job");
            NetPrinter.Check(handle.EndError, Address);
        }

        /// <summary>Ends the connection as Close does, reporting nothing.</summary>
        public void Dispose() { handle.Dispose(); }

        ChannelHandle Live()
        {
            if (handle.IsClosed) throw new NetPrinterException(OrvanError.Closed, Address);
            return handle;
        }

        public override string ToString() { return Address; }
    }

    internal sealed class ChannelHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        ChannelHandle() : base(true) { }

        // What orvan_close answered, for Close to report.
        internal int EndError;

        protected override bool ReleaseHandle()
        {
            EndError = OrvanPrintNative.orvan_close(handle);
            return true;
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
        internal static extern int orvan_realtime_status(string address, int connectMs, int replyMs,
                                                         out OrvanStatus status);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_open(string address, int connectMs, int sendMs, out ChannelHandle channel);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_send(ChannelHandle channel, byte[] data, UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_channel_status(ChannelHandle channel, int replyMs, out OrvanStatus status);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_close(IntPtr channel);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_info(string address, int limitMs, [Out] byte[] first, UIntPtr firstSize,
                                              [Out] byte[] second, UIntPtr secondSize);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_discover(string broadcast, int waitMs, OrvanFound found, IntPtr context,
                                                  out int count);
    }

    /// <summary>Receipt.Style: any of these together, or Plain.</summary>
    [Flags]
    public enum ReceiptStyle : uint
    {
        Plain = 0,
        Bold = 0x01,
        Underline = 0x02,
        /// <summary>White on black.</summary>
        Invert = 0x04,
        /// <summary>9 x 17 dot cells instead of 12 x 24.</summary>
        FontB = 0x08,
    }

    /// <summary>Receipt.Align: where lines, barcodes, QR codes and pictures stand.</summary>
    public enum ReceiptAlign
    {
        Left = 0,
        Center = 1,
        Right = 2,
    }

    /// <summary>Receipt.Barcode: the symbologies and the data each holds.</summary>
    public enum BarcodeSymbology
    {
        /// <summary>11 digits, or 12 with the check digit.</summary>
        UpcA = 1,
        /// <summary>6 digits (number system 0), 7 (0 or 1 first), or 8 with the check digit.</summary>
        UpcE = 2,
        /// <summary>12 digits, or 13 with the check digit.</summary>
        Ean13 = 3,
        /// <summary>7 digits, or 8 with the check digit.</summary>
        Ean8 = 4,
        /// <summary>0-9 A-Z space $ % + - . / (the printer adds the * at each end).</summary>
        Code39 = 5,
        /// <summary>An even number of digits.</summary>
        Itf = 6,
        /// <summary>A-D, then 0-9 - $ : / . +, then A-D.</summary>
        Codabar = 7,
        /// <summary>Any text of ASCII 0-127.</summary>
        Code93 = 8,
        /// <summary>Any text of ASCII 0-127.</summary>
        Code128 = 9,
    }

    /// <summary>Where a barcode's text is printed.</summary>
    public enum BarcodeText
    {
        None = 1,
        Above = 2,
        Below = 3,
        Both = 4,
    }

    /// <summary>QR error correction: how much of the symbol may be lost.</summary>
    public enum QrLevel
    {
        /// <summary>7%</summary>
        L = 1,
        /// <summary>15%</summary>
        M = 2,
        /// <summary>25%</summary>
        Q = 3,
        /// <summary>30%</summary>
        H = 4,
    }

    /// <summary>Receipt.Image: Dither (Floyd-Steinberg, sent as GS v 0), or any of the others.</summary>
    [Flags]
    public enum ImageOptions : uint
    {
        Dither = 0,
        /// <summary>Black where a pixel is below 128, instead of dithering.</summary>
        Threshold = 0x01,
        /// <summary>ESC * columns, for printers that print GS v 0 as garbage.</summary>
        Columns = 0x02,
    }

    /// <summary>
    /// An element or a document that the receipt composer refused; Message
    /// and Text are the composer's own words, such as "EAN-13 check digit is
    /// 1, not 2". A refused element added no byte.
    /// </summary>
    public sealed class ReceiptException : ArgumentException
    {
        public ReceiptException(string text) : base(text)
        {
            Text = text;
        }

        public string Text { get; private set; }
    }

    /// <summary>
    /// A receipt composed into ESC/POS bytes for paper of a width in dots (a
    /// multiple of 8 from 256 to 1024; 576 is 80 mm paper at 203 dpi, 384 is
    /// 58 mm), starting with ESC @. Each method adds one element, or changes a
    /// setting (encoding, style, size, alignment) for the elements after it,
    /// as the C function of the same name does, and throws ReceiptException
    /// when the composer refuses it. Strings are sent as UTF-8. One receipt is
    /// for one thread at a time; Dispose frees the library's memory at once.
    /// </summary>
    public sealed class Receipt : IDisposable
    {
        readonly ReceiptHandle handle;

        public Receipt(int paperDots = 576)
        {
            handle = OrvanReceiptNative.orvan_receipt_new(paperDots);
            if (handle.IsInvalid)
            {
                handle.Dispose();
                throw new ReceiptException("paper is a multiple of 8 from 256 to 1024 dots, not " + paperDots);
            }
        }

        Receipt(ReceiptHandle adopted)
        {
            handle = adopted;
        }

        /// <summary>
        /// The receipt that a JSON document describes; image paths in it are
        /// relative to folder (null: the current folder). Throws
        /// ReceiptException for a document that is not right and IOException
        /// for an image that cannot be read, each with the library's text, such
        /// as "elements[3].barcode: EAN-13 takes 12 or 13 digits".
        /// </summary>
        public static Receipt FromJson(string json, string folder = null)
        {
            if (json == null) throw new ArgumentNullException("json");
            byte[] doc = Utf8.GetBytes(json);
            // Room for the longest refusal: it may name a path.
            var error = new byte[4096];
            ReceiptHandle receipt;
            int code = OrvanReceiptNative.orvan_receipt_from_json(doc, new UIntPtr((uint)doc.Length), Utf8.Z(folder),
                                                                  out receipt, error, new UIntPtr((uint)error.Length));
            if (code == OrvanError.Ok && !receipt.IsInvalid) return new Receipt(receipt);
            receipt.Dispose();
            string text = Utf8.FromBytes(error);
            if (code == OrvanError.File) throw new IOException(text);
            throw new ReceiptException(text);
        }

        /// <summary>"cp437" (the default), "cp858" (with the euro sign), "cp1252", "cp866" or "gb18030".</summary>
        public Receipt Encoding(string name)
        {
            return Check(OrvanReceiptNative.orvan_receipt_encoding(handle, Utf8Text(name, "encoding name")));
        }

        public Receipt Style(ReceiptStyle style)
        {
            return Check(OrvanReceiptNative.orvan_receipt_style(handle, (uint)style));
        }

        /// <summary>The character size, 1 to 8 times in each direction.</summary>
        public Receipt Size(int width, int height)
        {
            return Check(OrvanReceiptNative.orvan_receipt_size(handle, width, height));
        }

        /// <summary>Takes effect at the start of the next line.</summary>
        public Receipt Align(ReceiptAlign align)
        {
            return Check(OrvanReceiptNative.orvan_receipt_align(handle, (int)align));
        }

        /// <summary>
        /// Text wrapped to the paper; '\n' ends a line, '\t' moves to the next
        /// tab stop. Text without a final '\n' leaves its line open.
        /// </summary>
        public Receipt Text(string text)
        {
            return Check(OrvanReceiptNative.orvan_receipt_text(handle, Utf8Text(text, "text")));
        }

        /// <summary>One line with left at the left and right flush right.</summary>
        public Receipt Line(string left, string right)
        {
            return Check(OrvanReceiptNative.orvan_receipt_line(handle, Utf8Text(left, "line's left text"),
                                                              Utf8Text(right, "line's right text")));
        }

        /// <summary>A line filled with the one character ch.</summary>
        public Receipt Rule(string ch = "-")
        {
            return Check(OrvanReceiptNative.orvan_receipt_rule(handle, Utf8Text(ch, "rule character")));
        }

        /// <summary>Prints the open line, if any, and feeds 0 to 255 lines.</summary>
        public Receipt Feed(int lines = 1)
        {
            return Check(OrvanReceiptNative.orvan_receipt_feed(handle, lines));
        }

        /// <summary>A barcode heightDots high (0: 80), moduleDots a module (0: 2).</summary>
        public Receipt Barcode(BarcodeSymbology symbology, string data, int heightDots = 0, int moduleDots = 0,
                               BarcodeText text = BarcodeText.Below)
        {
            byte[] z = Utf8Text(data, "barcode data");
            return Check(OrvanReceiptNative.orvan_receipt_barcode(handle, (int)symbology, z, heightDots, moduleDots,
                                                                 (int)text));
        }

        /// <summary>A QR code holding data as UTF-8, moduleDots a module (0: 6).</summary>
        public Receipt Qr(string data, int moduleDots = 0, QrLevel level = QrLevel.M)
        {
            return Qr(data == null ? null : Utf8.GetBytes(data), moduleDots, level);
        }

        /// <summary>A QR code holding the bytes of data, moduleDots a module (0: 6).</summary>
        public Receipt Qr(byte[] data, int moduleDots = 0, QrLevel level = QrLevel.M)
        {
            return Check(OrvanReceiptNative.orvan_receipt_qr(handle, data, Length(data), moduleDots, (int)level));
        }

        /// <summary>
        /// A picture of width x height grey pixels (0 black, 255 white), rows
        /// stride bytes apart (0: width), scaled down to the paper when wider.
        /// </summary>
        public Receipt Image(byte[] grey, int width, int height, int stride = 0,
                             ImageOptions options = ImageOptions.Dither)
        {
            long row = stride == 0 ? width : stride;
            // The library reads as many bytes as the sizes say: an array too
            // short for them must not reach it.
            if (grey != null && width > 0 && height > 0 && row >= width && row * (height - 1) + width > grey.Length)
            {
                throw new ReceiptException("image of " + width + " x " + height + " pixels, rows " + row +
                                           " bytes apart, needs " + (row * (height - 1) + width) + " bytes, not " +
                                           grey.Length);
            }
            return Check(OrvanReceiptNative.orvan_receipt_image(handle, grey, width, height, stride, (uint)options));
        }

        /// <summary>Feeds the paper to the cutter and cuts it, fully or leaving a point.</summary>
        public Receipt Cut(bool partial = false)
        {
            return Check(OrvanReceiptNative.orvan_receipt_cut(handle, partial ? 1 : 0));
        }

        /// <summary>Pulses the cash drawer at pin 2 or 5 for 1 to 510 ms.</summary>
        public Receipt Drawer(int pin = 2, int ms = 100)
        {
            return Check(OrvanReceiptNative.orvan_receipt_drawer(handle, pin, ms));
        }

        /// <summary>Bytes exactly as they are; the composer does not read them.</summary>
        public Receipt Raw(byte[] bytes)
        {
            return Check(OrvanReceiptNative.orvan_receipt_raw(handle, bytes, Length(bytes)));
        }

        /// <summary>A copy of the receipt's bytes so far.</summary>
        public byte[] ToArray()
        {
            UIntPtr size;
            IntPtr bytes = OrvanReceiptNative.orvan_receipt_bytes(handle, out size);
            var copy = new byte[(int)size.ToUInt64()];
            if (bytes != IntPtr.Zero && copy.Length > 0) Marshal.Copy(bytes, copy, 0, copy.Length);
            return copy;
        }

        /// <summary>How many characters have been sent as '?' so far.</summary>
        public uint Unmapped
        {
            get { return OrvanReceiptNative.orvan_receipt_unmapped(handle); }
        }

        /// <summary>Sends the bytes to the printer at address, as NetPrinter.Print does.</summary>
        public void Print(string address, int connectSeconds = 3, int sendSeconds = 10)
        {
            new NetPrinter(address).Print(ToArray(), connectSeconds, sendSeconds);
        }

        public void Dispose()
        {
            handle.Dispose();
        }

        Receipt Check(int error)
        {
            if (error != OrvanError.Ok)
                throw new ReceiptException(Utf8.FromCString(OrvanReceiptNative.orvan_receipt_error(handle)));
            return this;
        }

        static UIntPtr Length(byte[] bytes)
        {
            return new UIntPtr(bytes == null ? 0u : (uint)bytes.Length);
        }

        // A NUL would end the text where the library reads it: refused as
        // the composer refuses any other control character.
        static byte[] Utf8Text(string s, string what)
        {
            byte[] z = Utf8.Z(s);
            if (z != null)
            {
                int nul = Array.IndexOf(z, (byte)0);
                if (nul < z.Length - 1)
                    throw new ReceiptException(what + " holds the control character U+0000 at byte " + nul);
            }
            return z;
        }
    }

    // The library's receipt, freed once, also when the Receipt is left to the
    // finalizer; the marshaller holds it open for the length of each call.
    internal sealed class ReceiptHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        ReceiptHandle() : base(true) { }

        protected override bool ReleaseHandle()
        {
            OrvanReceiptNative.orvan_receipt_free(handle);
            return true;
        }
    }

    // UTF-8 by hand: the marshaller's strings are the system's ANSI code page
    // on Windows, and Mono's decoding of a bad sequence differs from .NET's.
    internal static class Utf8
    {
        static readonly System.Text.Encoding Strict = new System.Text.UTF8Encoding(false, true);
        static readonly System.Text.Encoding Lenient = new System.Text.UTF8Encoding(false, false);

        internal static byte[] GetBytes(string s)
        {
            return Strict.GetBytes(s);
        }

        // S with a terminating NUL, or null for null (which the library
        // refuses with its own text).
        internal static byte[] Z(string s)
        {
            if (s == null) return null;
            byte[] body = Strict.GetBytes(s);
            var z = new byte[body.Length + 1];
            Array.Copy(body, z, body.Length);
            return z;
        }

        // Up to the first NUL; a text cut to fit a buffer may end inside a
        // character.
        internal static string FromBytes(byte[] bytes)
        {
            int n = Array.IndexOf(bytes, (byte)0);
            return Lenient.GetString(bytes, 0, n < 0 ? bytes.Length : n);
        }

        internal static string FromCString(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) n++;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Lenient.GetString(bytes);
        }
    }

    // OrvanReceipt.h. Strings are byte[] of UTF-8 with their NUL (Utf8.Z).
    internal static class OrvanReceiptNative
    {
        const string Library = "OrvanPrint";

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern ReceiptHandle orvan_receipt_new(int dots);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern void orvan_receipt_free(IntPtr r);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern IntPtr orvan_receipt_error(ReceiptHandle r);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_encoding(ReceiptHandle r, byte[] name);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_style(ReceiptHandle r, uint style);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_size(ReceiptHandle r, int width, int height);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_align(ReceiptHandle r, int align);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_text(ReceiptHandle r, byte[] utf8);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_line(ReceiptHandle r, byte[] left, byte[] right);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_rule(ReceiptHandle r, byte[] utf8Char);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_feed(ReceiptHandle r, int lines);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_barcode(ReceiptHandle r, int symbology, byte[] data, int heightDots,
                                                         int moduleDots, int textPosition);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_qr(ReceiptHandle r, byte[] data, UIntPtr size, int moduleDots,
                                                    int level);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_image(ReceiptHandle r, byte[] grey, int width, int height,
                                                       int stride, uint flags);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_cut(ReceiptHandle r, int partial);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_drawer(ReceiptHandle r, int pin, int onMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_raw(ReceiptHandle r, byte[] bytes, UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern IntPtr orvan_receipt_bytes(ReceiptHandle r, out UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern uint orvan_receipt_unmapped(ReceiptHandle r);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int orvan_receipt_from_json(byte[] json, UIntPtr size, byte[] folder,
                                                           out ReceiptHandle receipt, [Out] byte[] error,
                                                           UIntPtr errorSize);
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
