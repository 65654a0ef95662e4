{ OrvanPrint for Delphi and Free Pascal: the handle-based interface for new
  programs.

  Bytes are sent exactly as given; no state is shared between calls, so every
  function may run on any number of threads at once (a channel is used by
  one thread at a time); every function returns ORVAN_OK or an error code,
  and orvan_error_text turns a code into words. Limits are milliseconds,
  0 or less meaning the default (connect 3000, send 10000, reply 5000,
  real-time reply 1000, device information 3000, discovery 3000).

  An address is strict dotted-decimal IPv4 ('192.0.2.10'), optionally with
  ':port'; without a port, the service's own (9100, 4000, 3000). Memory that
  a function writes into belongs to the caller, whose sizes are passed in.
  OrvanReceipt.pas composes the bytes of a receipt to send. }
unit OrvanPrint;

{$IFDEF FPC}
  {$MODE DELPHI}
  {$PACKRECORDS C}
{$ELSE}
  {$ALIGN 8}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  OrvanPrintLibrary = 'OrvanPrint.dll';
{$ELSE}
  OrvanPrintLibrary = 'OrvanPrint';
{$ENDIF}

  ORVAN_OK = 0;
  ORVAN_E_ARGUMENT = 1;    { a null pointer, or a size that cannot be }
  ORVAN_E_ADDRESS = 2;     { not dotted-decimal IPv4 with an optional ':port' }
  ORVAN_E_REFUSED = 3;     { nothing listens on that port }
  ORVAN_E_UNREACHABLE = 4; { no route to the printer }
  ORVAN_E_TIMEOUT = 5;     { the connect or send limit ran out }
  ORVAN_E_CLOSED = 6;      { the printer closed or reset the connection }
  ORVAN_E_NO_REPLY = 7;    { connected and asked, but no reply within the reply limit }
  ORVAN_E_SYSTEM = 8;      { anything else the platform reported }
  ORVAN_E_PROTOCOL = 9;    { the printer's reply breaks the protocol }
  ORVAN_E_FILE = 10;       { a local file could not be read }

  { TOrvanStatus.Flags: one bit each. For a port-4000 reply each of the first
    ten is set exactly when the OrvanNetPrn flag function named beside it
    answers 1 for the same reply; real-time status reads the same ten from
    its own bytes, and only it reports the last. }
  ORVAN_FLAG_UNUSUAL = $001;          { IsSingularity }
  ORVAN_FLAG_PAPER_END = $002;        { IsPaperEnd }
  ORVAN_FLAG_PAPER_NEAR_END = $004;   { IsPaperNearEnd }
  ORVAN_FLAG_COVER_OPEN = $008;       { IsCoverOpen }
  ORVAN_FLAG_DRAWER_OPEN = $010;      { IsCashdrawerOpen }
  ORVAN_FLAG_CUTTER_ERROR = $020;     { IsCuterError }
  ORVAN_FLAG_BUSY = $040;             { PrinterBusy }
  ORVAN_FLAG_FEED_KEY = $080;         { RunFeedKey }
  ORVAN_FLAG_RECOVERABLE = $100;      { ExistRestoreError }
  ORVAN_FLAG_AUTO_RECOVERABLE = $200; { ExistAutoRestoreError }
  ORVAN_FLAG_UNRECOVERABLE = $400;    { an error that needs the printer switched off or repaired }

type
  { A raw print connection; the library's until orvan_close frees it. }
  POrvanChannel = Pointer;

  { The C struct OrvanStatus: 3084 bytes, ReplySize at 1028, Hex at 1032. }
  TOrvanStatus = record
    Flags: UInt32;                    { ORVAN_FLAG_* bits }
    Reply: array[0..1023] of Byte;    { the reply bytes; zero after ReplySize }
    ReplySize: Int32;                 { 1 to 1024 }
    Hex: array[0..2048] of AnsiChar;  { the reply as upper-case hex, then a NUL }
  end;
  POrvanStatus = ^TOrvanStatus;

  POrvanCount = ^Int32;

  { Called once for each printer found, with the address text it reports
    (valid only during the call) and the caller's Context. }
  TOrvanFound = procedure(Address: PAnsiChar; Context: Pointer); stdcall;

{ A short English text for an error code, such as 'connection refused'.
  Never nil, also for unknown codes; static, not to be freed. }
function orvan_error_text(Error: Int32): PAnsiChar;
  stdcall; external OrvanPrintLibrary;

{ The library's version as text, such as '1.2.0'; static, never nil. }
function orvan_version: PAnsiChar;
  stdcall; external OrvanPrintLibrary;

{ Opens a raw print connection to Address (port 9100 by default). On
  ORVAN_OK Channel is a new channel for orvan_close; on an error, nil. }
function orvan_open(Address: PAnsiChar; ConnectMs, SendMs: Int32;
  out Channel: POrvanChannel): Int32;
  stdcall; external OrvanPrintLibrary;

{ Sends all Size bytes from Data exactly as they are, or fails; after an
  error later sends give ORVAN_E_CLOSED and the channel still needs
  orvan_close. }
function orvan_send(Channel: POrvanChannel; Data: Pointer; Size: NativeUInt): Int32;
  stdcall; external OrvanPrintLibrary;

{ Ends the connection, if still open, and frees Channel, also after an
  error. Ends it without losing the end of the job: our side is shut, what
  the printer sends is read and thrown away until it closes its side, then
  the socket is closed; bounded by the send limit counted from the last
  send (0 or less: 10000 ms). ORVAN_OK: the printer read every byte and
  closed. ORVAN_E_TIMEOUT: every byte was sent but the printer did not
  confirm the end of the job in time. ORVAN_E_CLOSED: the printer reset the
  connection, so the job may not have printed whole. A channel that an
  earlier error closed gives ORVAN_OK (that error was the answer). }
function orvan_close(Channel: POrvanChannel): Int32;
  stdcall; external OrvanPrintLibrary;

{ orvan_open, orvan_send and orvan_close in one call: ORVAN_OK only when
  the printer confirmed the end of the job (see orvan_close). }
function orvan_print(Address: PAnsiChar; Data: Pointer; Size: NativeUInt;
  ConnectMs, SendMs: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ Asks Address (port 4000 by default) for its status. Fills Status on
  ORVAN_OK; on an error it is all zero. }
function orvan_status(Address: PAnsiChar; ConnectMs, ReplyMs: Int32;
  var Status: TOrvanStatus): Int32;
  stdcall; external OrvanPrintLibrary;

{ Real-time status of any ESC/POS printer over its print port: DLE EOT 1 to
  4 in one write, four reply bytes back (Reply, ReplySize 4, Hex) and the
  ORVAN_FLAG_* bits read from them. What was waiting before the query is
  thrown away; flow control and automatic status frames are passed over.
  Fewer than four replies within ReplyMs (default 1000) is ORVAN_E_NO_REPLY,
  any other byte ORVAN_E_PROTOCOL, a close ORVAN_E_CLOSED; on an error Status
  is all zero. A printer whose receive buffer is full cannot take the query
  in: ORVAN_E_TIMEOUT on the send or ORVAN_E_NO_REPLY. }

{ Connects to Address (port 9100 by default), asks, and closes. }
function orvan_realtime_status(Address: PAnsiChar; ConnectMs, ReplyMs: Int32;
  var Status: TOrvanStatus): Int32;
  stdcall; external OrvanPrintLibrary;

{ Asks on an open channel, between sends. After ORVAN_E_NO_REPLY with nothing
  of the answer read the channel stays usable; after any other error, or
  with part of the answer read, it is closed and later calls give
  ORVAN_E_CLOSED. }
function orvan_channel_status(Channel: POrvanChannel; ReplyMs: Int32;
  var Status: TOrvanStatus): Int32;
  stdcall; external OrvanPrintLibrary;

{ Asks Address (port 3000 by default) for its device information and copies
  the two manufacturer texts into First and Second, each cut to its size and
  always ending with a NUL; both sizes at least 1. }
function orvan_info(Address: PAnsiChar; LimitMs: Int32;
  First: PAnsiChar; FirstSize: NativeUInt;
  Second: PAnsiChar; SecondSize: NativeUInt): Int32;
  stdcall; external OrvanPrintLibrary;

{ Broadcasts the device-information request to Broadcast (nil:
  255.255.255.255) and listens for WaitMs; Found (may be nil) is called on
  the calling thread once per distinct address text. Count (may be nil)
  gets the number found. }
function orvan_discover(Broadcast: PAnsiChar; WaitMs: Int32; Found: TOrvanFound;
  Context: Pointer; Count: POrvanCount): Int32;
  stdcall; external OrvanPrintLibrary;

implementation

end.
