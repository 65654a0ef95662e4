{ OrvanReceipt for Delphi and Free Pascal: receipts composed into ESC/POS
  bytes by the OrvanPrint library, to send with orvan_print (OrvanPrint.pas).

  A receipt is made for a paper width in dots (a multiple of 8 from 256 to
  1024; 576 is 80 mm paper at 203 dpi, 384 is 58 mm) and holds ESC @; each
  function adds one element, or changes a setting (encoding, style, size,
  alignment) for the elements after it. Every function but the constructors
  returns ORVAN_OK or ORVAN_E_ARGUMENT; a refused element adds no byte and
  orvan_receipt_error says why. Texts are UTF-8 (PAnsiChar of a UTF8String
  or RawByteString, never of a string in the system's code page). A receipt
  is used by one thread at a time and freed with orvan_receipt_free.

  stdcall is the library's convention on 32-bit Windows; 64-bit targets have
  one convention only and take the directive for it. }
unit OrvanReceipt;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

uses
  OrvanPrint;

const
  { orvan_receipt_style: any of these, or 0 for plain text. }
  ORVAN_STYLE_BOLD = $01;
  ORVAN_STYLE_UNDERLINE = $02;
  ORVAN_STYLE_INVERT = $04;    { white on black }
  ORVAN_STYLE_FONT_B = $08;    { 9 x 17 dot cells instead of 12 x 24 }

  { orvan_receipt_align: for text, barcodes, QR codes and images. }
  ORVAN_ALIGN_LEFT = 0;
  ORVAN_ALIGN_CENTER = 1;
  ORVAN_ALIGN_RIGHT = 2;

  { orvan_receipt_barcode: the symbologies. }
  ORVAN_BARCODE_UPCA = 1;      { 11 digits, or 12 with the check digit }
  ORVAN_BARCODE_UPCE = 2;      { 6 digits, 7 (0 or 1 first), or 8 with the check digit }
  ORVAN_BARCODE_EAN13 = 3;     { 12 digits, or 13 with the check digit }
  ORVAN_BARCODE_EAN8 = 4;      { 7 digits, or 8 with the check digit }
  ORVAN_BARCODE_CODE39 = 5;    { 0-9 A-Z space $ % + - . / }
  ORVAN_BARCODE_ITF = 6;       { an even number of digits }
  ORVAN_BARCODE_CODABAR = 7;   { A-D, then 0-9 - $ : / . +, then A-D }
  ORVAN_BARCODE_CODE93 = 8;    { any text of ASCII 0-127 }
  ORVAN_BARCODE_CODE128 = 9;   { any text of ASCII 0-127 }

  { Where a barcode's text is printed; 0 means ORVAN_TEXT_BELOW. }
  ORVAN_TEXT_NONE = 1;
  ORVAN_TEXT_ABOVE = 2;
  ORVAN_TEXT_BELOW = 3;
  ORVAN_TEXT_BOTH = 4;

  { QR error correction levels; 0 means ORVAN_QR_M. }
  ORVAN_QR_L = 1;              { 7% of the symbol may be lost }
  ORVAN_QR_M = 2;              { 15% }
  ORVAN_QR_Q = 3;              { 25% }
  ORVAN_QR_H = 4;              { 30% }

  { orvan_receipt_image flags; 0: Floyd-Steinberg dithering, sent as GS v 0. }
  ORVAN_IMAGE_THRESHOLD = $01; { black where a pixel is below 128 }
  ORVAN_IMAGE_COLUMNS = $02;   { ESC * columns, for printers that print GS v 0 as garbage }

type
  { A receipt; the caller's until orvan_receipt_free. }
  POrvanReceipt = Pointer;

  POrvanSize = ^NativeUInt;

{ A new receipt for paper Dots wide (0: 576); nil for another width. }
function orvan_receipt_new(Dots: Int32): POrvanReceipt;
  stdcall; external OrvanPrintLibrary;

{ Frees R; nil does nothing. }
procedure orvan_receipt_free(R: POrvanReceipt);
  stdcall; external OrvanPrintLibrary;

{ Why the last call on R failed, '' after a success, as UTF-8; valid until
  the next call on R. Never nil. }
function orvan_receipt_error(R: POrvanReceipt): PAnsiChar;
  stdcall; external OrvanPrintLibrary;

{ 'cp437' (the default), 'cp858' (with the euro sign), 'cp1252', 'cp866' or
  'gb18030' for the text after it. }
function orvan_receipt_encoding(R: POrvanReceipt; Name: PAnsiChar): Int32;
  stdcall; external OrvanPrintLibrary;

{ The ORVAN_STYLE_* bits of the text after it; 0 is plain. }
function orvan_receipt_style(R: POrvanReceipt; Style: UInt32): Int32;
  stdcall; external OrvanPrintLibrary;

{ The character size, 1 to 8 times in each direction. }
function orvan_receipt_size(R: POrvanReceipt; Width, Height: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ ORVAN_ALIGN_*, from the start of the next line. }
function orvan_receipt_align(R: POrvanReceipt; Align: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ UTF-8 text, wrapped to the paper; #10 ends a line, #9 moves to the next
  tab stop. Text without a final #10 leaves its line open. }
function orvan_receipt_text(R: POrvanReceipt; Utf8: PAnsiChar): Int32;
  stdcall; external OrvanPrintLibrary;

{ One line with Left at the left and Right flush right. }
function orvan_receipt_line(R: POrvanReceipt; Left, Right: PAnsiChar): Int32;
  stdcall; external OrvanPrintLibrary;

{ A line filled with the one character Utf8Char. }
function orvan_receipt_rule(R: POrvanReceipt; Utf8Char: PAnsiChar): Int32;
  stdcall; external OrvanPrintLibrary;

{ Prints the open line, if any, and feeds Lines lines (0 to 255). }
function orvan_receipt_feed(R: POrvanReceipt; Lines: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ A barcode of Symbology (ORVAN_BARCODE_*) HeightDots high (1-255, 0: 80),
  modules ModuleDots wide (1-6, 0: 2), its text at TextPosition
  (ORVAN_TEXT_*, 0: below). }
function orvan_receipt_barcode(R: POrvanReceipt; Symbology: Int32; Data: PAnsiChar;
  HeightDots, ModuleDots, TextPosition: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ A QR code holding Size bytes of Data, modules ModuleDots wide (1-16, 0: 6),
  at Level (ORVAN_QR_*, 0: M). }
function orvan_receipt_qr(R: POrvanReceipt; Data: Pointer; Size: NativeUInt;
  ModuleDots, Level: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ A picture of Width x Height grey pixels (0 black, 255 white), rows Stride
  bytes apart (0: Width), scaled down to the paper when wider; Flags: any of
  ORVAN_IMAGE_*. }
function orvan_receipt_image(R: POrvanReceipt; Grey: PByte; Width, Height, Stride: Int32;
  Flags: UInt32): Int32;
  stdcall; external OrvanPrintLibrary;

{ Feeds the paper to the cutter and cuts it: fully (Partial 0) or leaving a
  point uncut (otherwise). }
function orvan_receipt_cut(R: POrvanReceipt; Partial: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ Pulses the cash drawer at pin Pin (2 or 5) for OnMs milliseconds (1-510). }
function orvan_receipt_drawer(R: POrvanReceipt; Pin, OnMs: Int32): Int32;
  stdcall; external OrvanPrintLibrary;

{ Size bytes exactly as they are; the composer does not read them. }
function orvan_receipt_raw(R: POrvanReceipt; Bytes: Pointer; Size: NativeUInt): Int32;
  stdcall; external OrvanPrintLibrary;

{ The receipt's bytes so far, Size^ of them (when Size is not nil); valid
  until the next call on R. }
function orvan_receipt_bytes(R: POrvanReceipt; Size: POrvanSize): PByte;
  stdcall; external OrvanPrintLibrary;

{ How many characters have been sent as '?' so far. }
function orvan_receipt_unmapped(R: POrvanReceipt): UInt32;
  stdcall; external OrvanPrintLibrary;

{ Composes the receipt that Json (Size bytes of UTF-8) describes; image paths
  are relative to Folder (nil or '': the current folder). On ORVAN_OK Receipt
  is a new receipt for orvan_receipt_free; otherwise it is nil and Error
  (ErrorSize bytes, cut to fit, NUL-terminated, when not nil) says where and
  why. ORVAN_E_ARGUMENT: the document is not right; ORVAN_E_FILE: an image
  file cannot be read. }
function orvan_receipt_from_json(Json: PAnsiChar; Size: NativeUInt; Folder: PAnsiChar;
  out Receipt: POrvanReceipt; Error: PAnsiChar; ErrorSize: NativeUInt): Int32;
  stdcall; external OrvanPrintLibrary;

implementation

end.
