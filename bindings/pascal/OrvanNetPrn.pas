{ OrvanNetPrn for Delphi and Free Pascal: the sixteen exports as they are.

  Addresses are dotted-decimal IPv4 text; limits are whole seconds and must
  not be negative; results are 1 (done) or 0 (failed), except NetGetPrinterIP.
  Buffers belong to the caller and no size is passed, so each function says
  how large its buffer must be. The print channel and the last status reply
  are shared by the whole process without a lock.

  stdcall is the library's convention on 32-bit Windows; 64-bit targets have
  one convention only and take the directive for it. For new programs,
  OrvanPrint (OrvanPrint.pas) sends bytes exactly and says why a call
  failed. }
unit OrvanNetPrn;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  OrvanNetPrnLibrary = 'OrvanNetPrn.dll';
{$ELSE}
  OrvanNetPrnLibrary = 'OrvanNetPrn';
{$ENDIF}

{ Opens the raw print channel to Address:9100. 1 open, 0 failed. }
function KasoNetWriteOpen(Address: PAnsiChar; ConnectSeconds, SendSeconds: Int32): Int32;
  stdcall; external OrvanNetPrnLibrary;

{ Replaces the last character before Text's NUL by a line feed, in Text
  itself, then sends Length + 1 bytes from Text on the channel: Text is a
  writable, NUL-terminated buffer of at least Length + 1 bytes. 1 sent or
  nothing to send, 0 failed (the channel is then closed). }
function KasoNetWrite(Text: PAnsiChar; Length: Int32): Int32;
  stdcall; external OrvanNetPrnLibrary;

{ Closes the print channel if open. Always 1. Waits for the printer to end
  the connection (one round trip when it reads the job and closes), at most
  the send limit after the last write (10 seconds when that was 0). }
function KasoNetWriteClose: Int32;
  stdcall; external OrvanNetPrnLibrary;

{ Asks Address:4000 for its status and writes two upper-case hex characters
  per reply byte to StatusHex, without a NUL: give it 2048 bytes. Keeps the
  reply for the ten flag functions. 1 reply received (possibly empty),
  0 failed. }
function KasoNetGetStatus(Address: PAnsiChar; StatusHex: PAnsiChar;
  ConnectSeconds, ReceiveSeconds: Int32): Int32;
  stdcall; external OrvanNetPrnLibrary;

{ The flags of the last status reply, 1 or 0; the argument is ignored. }
function IsSingularity(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;         { status unusual }
function IsPaperEnd(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;
function IsPaperNearEnd(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;
function IsCoverOpen(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;
function IsCashdrawerOpen(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;
function IsCuterError(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;          { cutter error }
function PrinterBusy(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;
function RunFeedKey(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;            { feeding by feed key }
function ExistRestoreError(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary;     { recoverable error }
function ExistAutoRestoreError(Unused: Int32): Int32; stdcall; external OrvanNetPrnLibrary; { auto-recoverable }

{ Asks Address:3000 for its device information and copies the two
  manufacturer texts, each with its NUL, to First (give it 811 bytes) and
  Second (779 bytes). 1 copied, 0 failed with both untouched. }
function GetManufacturerInfo(Address: PAnsiChar; First, Second: PAnsiChar;
  ConnectSeconds: Int32): Int32;
  stdcall; external OrvanNetPrnLibrary;

{ Broadcasts for printers and lists each reply's address text followed by
  '@', then a NUL, in List: give it 1024 bytes. The number listed; 0 also
  when a receive failed; -1 when the request could not be sent. }
function NetGetPrinterIP(List: PAnsiChar): Int32;
  stdcall; external OrvanNetPrnLibrary;

implementation

end.
