{ Drives both libraries through OrvanNetPrn.pas, OrvanPrint.pas and
  OrvanReceipt.pas against the simulated fleet that
  bindings/tests/run_binding_test.sh starts (its environment describes the
  fleet). Arguments: the groups to run, 'legacy', 'print' and/or 'receipt';
  all when none are given. Exit status 1 when any check fails. }
program binding_tests;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

uses
  SysUtils, Classes, OrvanNetPrn, OrvanPrint, OrvanReceipt;

type
  EFailed = class(Exception);
  TTest = procedure;
  TStatusCase = record
    Address, Hex, Flags: string;
  end;

var
  Passed, Failed: Integer;

function Env(const Name: string): string;
begin
  Result := GetEnvironmentVariable(Name);
  if Result = '' then
    raise EFailed.Create(Name + ' is not set: run me under run_binding_test.sh');
end;

procedure Expect(Ok: Boolean; const What: string);
begin
  if not Ok then
    raise EFailed.Create(What);
end;

procedure ExpectInt(Expected, Actual: Int64; const What: string);
begin
  if Expected <> Actual then
    raise EFailed.CreateFmt('%s: expected %d, got %d', [What, Expected, Actual]);
end;

procedure ExpectText(const Expected, Actual, What: string);
begin
  if Expected <> Actual then
    raise EFailed.CreateFmt('%s: expected <%s>, got <%s>', [What, Expected, Actual]);
end;

function Split(const Text: string; Delimiter: Char): TStringList;
begin
  Result := TStringList.Create;
  Result.Delimiter := Delimiter;
  Result.StrictDelimiter := True;
  Result.DelimitedText := Text;
end;

function StatusTable(const Name: string = 'ORVAN_TEST_STATUS'): TArray<TStatusCase>;
var
  Entries, Fields: TStringList;
  I: Integer;
begin
  Result := nil;
  Entries := Split(Env(Name), ' ');
  try
    SetLength(Result, Entries.Count);
    for I := 0 to Entries.Count - 1 do
    begin
      Fields := Split(Entries[I], ',');
      try
        Result[I].Address := Fields[0];
        Result[I].Hex := Fields[1];
        Result[I].Flags := Fields[2];
      finally
        Fields.Free;
      end;
    end;
  finally
    Entries.Free;
  end;
end;

function ReadBytes(const Path: string): TBytes;
var
  F: TFileStream;
  Size: Int64;
begin
  Result := nil;
  F := TFileStream.Create(Path, fmOpenRead or fmShareDenyNone);
  try
    { Once: the simulator may be writing to the file meanwhile. }
    Size := F.Size;
    SetLength(Result, Size);
    if Size > 0 then
      F.ReadBuffer(Result[0], Size);
  finally
    F.Free;
  end;
end;

{ The simulator writes what it receives as it arrives; wait, bounded, for as
  many bytes as were sent. }
function Printed(const Path: string; Size: Integer): TBytes;
var
  Start: QWord;
begin
  Start := GetTickCount64;
  repeat
    Result := ReadBytes(Path);
    if Length(Result) >= Size then
      Exit;
    Sleep(20);
  until GetTickCount64 - Start > 10000;
end;

procedure ExpectBytes(const Expected, Actual: TBytes; const What: string);
var
  At: Integer;
begin
  At := 0;
  while (At < Length(Expected)) and (At < Length(Actual)) and (Expected[At] = Actual[At]) do
    Inc(At);
  if (At <> Length(Expected)) or (Length(Actual) <> Length(Expected)) then
    raise EFailed.CreateFmt('%s: %d bytes where %d were expected, first difference at %d',
      [What, Length(Actual), Length(Expected), At]);
end;

function Bytes(const Values: array of Byte): TBytes;
var
  I: Integer;
begin
  Result := nil;
  SetLength(Result, Length(Values));
  for I := 0 to High(Values) do
    Result[I] := Values[I];
end;

function Concat(const A, B: TBytes): TBytes;
begin
  Result := nil;
  SetLength(Result, Length(A) + Length(B));
  if Length(A) > 0 then Move(A[0], Result[0], Length(A));
  if Length(B) > 0 then Move(B[0], Result[Length(A)], Length(B));
end;

function FlagText(const Answers: array of Boolean): string;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to High(Answers) do
    if Answers[I] then Result := Result + '1' else Result := Result + '0';
end;

{ ---------------------------------------------------------------- legacy }

procedure LegacyStatusAndFlags;
var
  Cases: TArray<TStatusCase>;
  C: TStatusCase;
  Hex: array[0..2048] of AnsiChar;
begin
  Cases := StatusTable;
  for C in Cases do
  begin
    FillChar(Hex, SizeOf(Hex), '#');
    ExpectInt(1, KasoNetGetStatus(PAnsiChar(AnsiString(C.Address)), @Hex[0], 3, 3), C.Address + ' status');
    ExpectText(C.Hex, Copy(string(Hex), 1, Length(C.Hex)), C.Address + ' hex');
    Expect(Hex[Length(C.Hex)] = '#', C.Address + ' byte after the hex (no NUL is written)');
    ExpectText(C.Flags,
      FlagText([IsSingularity(0) = 1, IsPaperEnd(1) = 1, IsPaperNearEnd(-1) = 1, IsCoverOpen(7) = 1,
                IsCashdrawerOpen(High(Int32)) = 1, IsCuterError(Low(Int32)) = 1, PrinterBusy(2) = 1,
                RunFeedKey(3) = 1, ExistRestoreError(4) = 1, ExistAutoRestoreError(5) = 1]),
      C.Address + ' flags');
  end;
end;

procedure LegacyPrintWritesItsLineFeedIntoTheText;
var
  First: array[0..3] of AnsiChar;
  Second: array[0..5] of AnsiChar;
begin
  ExpectInt(1, KasoNetWriteOpen(PAnsiChar(AnsiString(Env('ORVAN_TEST_LEGACY_PRINTER'))), 3, 3), 'open');
  First[0] := 'A'; First[1] := 'B'; First[2] := #0; First[3] := '#';
  ExpectInt(1, KasoNetWrite(@First[0], 2), 'first write');
  Expect((First[0] = 'A') and (First[1] = #10) and (First[2] = #0) and (First[3] = '#'),
    'the first text afterwards is A, line feed, NUL');
  Second[0] := #$1B; Second[1] := '@'; Second[2] := 'x'; Second[3] := 'y'; Second[4] := 'z'; Second[5] := #0;
  ExpectInt(1, KasoNetWrite(@Second[0], 5), 'second write');
  ExpectInt(1, KasoNetWriteClose, 'close');
  { Each write sends its length + 1 bytes: the text's NUL goes too. }
  ExpectBytes(Bytes([Ord('A'), 10, 0, $1B, Ord('@'), Ord('x'), Ord('y'), 10, 0]),
    Printed(Env('ORVAN_TEST_LEGACY_PRINT_OUTPUT'), 9), 'printed');
end;

procedure LegacyInfo;
var
  First: array[0..810] of AnsiChar;
  Second: array[0..778] of AnsiChar;
begin
  FillChar(First, SizeOf(First), '#');
  FillChar(Second, SizeOf(Second), '#');
  ExpectInt(1, GetManufacturerInfo(PAnsiChar(AnsiString(Env('ORVAN_TEST_PRINTER'))), @First[0], @Second[0], 3),
    'info');
  ExpectText(Env('ORVAN_TEST_MAKER1'), string(PAnsiChar(@First[0])), 'first');
  ExpectText(Env('ORVAN_TEST_MAKER2'), string(PAnsiChar(@Second[0])), 'second');
end;

procedure LegacyRefused;
var
  Refused: AnsiString;
  Text: array[0..2] of AnsiChar;
  Hex: array[0..2048] of AnsiChar;
  I: Integer;
begin
  Refused := AnsiString(Env('ORVAN_TEST_REFUSED'));
  ExpectInt(0, KasoNetWriteOpen(PAnsiChar(Refused), 1, 1), 'open');
  Text[0] := 'o'; Text[1] := 'k'; Text[2] := #0;
  ExpectInt(0, KasoNetWrite(@Text[0], 2), 'write without a channel');
  Expect((Text[0] = 'o') and (Text[1] = #10) and (Text[2] = #0), 'the text, changed all the same');
  FillChar(Hex, SizeOf(Hex), '#');
  ExpectInt(0, KasoNetGetStatus(PAnsiChar(Refused), @Hex[0], 1, 1), 'status');
  for I := 0 to High(Hex) do
    Expect(Hex[I] = '#', 'the hex buffer after a failure');
end;

procedure LegacyDiscovery;
var
  List: array[0..1023] of AnsiChar;
  Expected: string;
  I, Entries: Integer;
begin
  FillChar(List, SizeOf(List), '#');
  Expected := Env('ORVAN_TEST_LEGACY_LIST');
  Entries := 0;
  for I := 1 to Length(Expected) do
    if Expected[I] = '@' then Inc(Entries);
  ExpectInt(Entries, NetGetPrinterIP(@List[0]), 'printers listed');
  ExpectText(Expected, string(PAnsiChar(@List[0])), 'list');
end;

{ ------------------------------------------------------------ OrvanPrint }

procedure StatusLayoutMatchesC;
var
  S: TOrvanStatus;
begin
  ExpectInt(3084, SizeOf(TOrvanStatus), 'size');
  ExpectInt(1028, PtrUInt(@S.ReplySize) - PtrUInt(@S), 'offset of ReplySize');
  ExpectInt(1032, PtrUInt(@S.Hex) - PtrUInt(@S), 'offset of Hex');
end;

procedure StatusAndFlags;
var
  Cases: TArray<TStatusCase>;
  C: TStatusCase;
  S: TOrvanStatus;
  I: Integer;
begin
  Cases := StatusTable;
  for C in Cases do
  begin
    FillChar(S, SizeOf(S), $EE);
    ExpectInt(ORVAN_OK, orvan_status(PAnsiChar(AnsiString(C.Address)), 3000, 3000, S), C.Address + ' status');
    ExpectText(C.Hex, string(PAnsiChar(@S.Hex[0])), C.Address + ' hex');
    ExpectInt(Length(C.Hex) div 2, S.ReplySize, C.Address + ' reply size');
    for I := 0 to S.ReplySize - 1 do
      ExpectInt(StrToInt('$' + Copy(C.Hex, 2 * I + 1, 2)), S.Reply[I], C.Address + ' reply byte');
    ExpectText(C.Flags,
      FlagText([S.Flags and ORVAN_FLAG_UNUSUAL <> 0, S.Flags and ORVAN_FLAG_PAPER_END <> 0,
                S.Flags and ORVAN_FLAG_PAPER_NEAR_END <> 0, S.Flags and ORVAN_FLAG_COVER_OPEN <> 0,
                S.Flags and ORVAN_FLAG_DRAWER_OPEN <> 0, S.Flags and ORVAN_FLAG_CUTTER_ERROR <> 0,
                S.Flags and ORVAN_FLAG_BUSY <> 0, S.Flags and ORVAN_FLAG_FEED_KEY <> 0,
                S.Flags and ORVAN_FLAG_RECOVERABLE <> 0, S.Flags and ORVAN_FLAG_AUTO_RECOVERABLE <> 0]),
      C.Address + ' flags');
  end;
end;

function StatusFlagText(const S: TOrvanStatus): string;
begin
  Result := FlagText([S.Flags and ORVAN_FLAG_UNUSUAL <> 0, S.Flags and ORVAN_FLAG_PAPER_END <> 0,
    S.Flags and ORVAN_FLAG_PAPER_NEAR_END <> 0, S.Flags and ORVAN_FLAG_COVER_OPEN <> 0,
    S.Flags and ORVAN_FLAG_DRAWER_OPEN <> 0, S.Flags and ORVAN_FLAG_CUTTER_ERROR <> 0,
    S.Flags and ORVAN_FLAG_BUSY <> 0, S.Flags and ORVAN_FLAG_FEED_KEY <> 0,
    S.Flags and ORVAN_FLAG_RECOVERABLE <> 0, S.Flags and ORVAN_FLAG_AUTO_RECOVERABLE <> 0]);
end;

{ Over the print port the same state reads as the same ten flags, from four
  replies that keep their fixed bits. }
procedure RealtimeStatusSameFlagsAsPort4000;
var
  Cases: TArray<TStatusCase>;
  C: TStatusCase;
  S: TOrvanStatus;
  I: Integer;
begin
  Cases := StatusTable('ORVAN_TEST_REALTIME');
  for C in Cases do
  begin
    FillChar(S, SizeOf(S), $EE);
    ExpectInt(ORVAN_OK, orvan_realtime_status(PAnsiChar(AnsiString(C.Address)), 3000, 1000, S),
      C.Address + ' real-time status');
    ExpectInt(4, S.ReplySize, C.Address + ' replies');
    for I := 0 to 3 do
    begin
      ExpectInt($12, S.Reply[I] and $93, C.Address + ' fixed bits');
      ExpectInt(StrToInt('$' + Copy(string(PAnsiChar(@S.Hex[0])), 2 * I + 1, 2)), S.Reply[I], C.Address + ' hex');
    end;
    ExpectText(C.Flags, StatusFlagText(S), C.Address + ' flags');
    Expect(S.Flags and ORVAN_FLAG_UNRECOVERABLE = 0, C.Address + ' unrecoverable');
  end;
end;

{ A job and its questions on one connection, the questions kept among the
  job's bytes. }
procedure ChannelAsksBetweenSends;
var
  Cases: TArray<TStatusCase>;
  First, Second, Query: TBytes;
  Channel: POrvanChannel;
  S: TOrvanStatus;
begin
  Cases := StatusTable;
  First := Bytes([$1B, $40, Ord('o'), Ord('n'), Ord('e'), 10]);
  Second := Bytes([Ord('t'), Ord('w'), Ord('o'), 10, 0]);
  Query := Bytes([$10, $04, $01, $10, $04, $02, $10, $04, $03, $10, $04, $04]);
  ExpectInt(ORVAN_OK, orvan_open(PAnsiChar(AnsiString(Env('ORVAN_TEST_CHANNEL_PRINTER'))), 3000, 10000, Channel),
    'open');
  try
    ExpectInt(ORVAN_OK, orvan_send(Channel, @First[0], Length(First)), 'send the first part');
    ExpectInt(ORVAN_OK, orvan_channel_status(Channel, 1000, S), 'status after the first part');
    ExpectText(Cases[0].Flags, StatusFlagText(S), 'flags after the first part');
    ExpectInt(ORVAN_OK, orvan_send(Channel, @Second[0], Length(Second)), 'send the second part');
    ExpectInt(ORVAN_OK, orvan_channel_status(Channel, 0, S), 'status after the second part');
    ExpectText(Cases[0].Flags, StatusFlagText(S), 'flags after the second part');
  finally
    ExpectInt(ORVAN_OK, orvan_close(Channel), 'close');
  end;
  ExpectBytes(Concat(Concat(First, Query), Concat(Second, Query)),
    Printed(Env('ORVAN_TEST_CHANNEL_PRINT_OUTPUT'), 2 * Length(Query) + Length(First) + Length(Second)),
    'printed on the channel');
  ExpectInt(ORVAN_E_ARGUMENT, orvan_channel_status(nil, 100, S), 'status without a channel');
end;

{ A printer that never closes its side: the close waits out the send limit
  and says the end of the job was not confirmed; orvan_print says so too. }
procedure AnEndThePrinterNeverConfirms;
var
  Address: AnsiString;
  Data: TBytes;
  Channel: POrvanChannel;
  Start: QWord;
begin
  Address := AnsiString(Env('ORVAN_TEST_UNENDING_PRINTER'));
  Data := Bytes([$10, $04, $01, Ord('x'), 10]);
  ExpectInt(ORVAN_OK, orvan_open(PAnsiChar(Address), 3000, 1000, Channel), 'open');
  ExpectInt(ORVAN_OK, orvan_send(Channel, @Data[0], Length(Data)), 'send');
  Start := GetTickCount64;
  ExpectInt(ORVAN_E_TIMEOUT, orvan_close(Channel), 'close, the end not confirmed');
  if GetTickCount64 - Start < 900 then
    raise EFailed.Create('close returned before the send limit');
  ExpectInt(ORVAN_E_TIMEOUT, orvan_print(PAnsiChar(Address), @Data[0], Length(Data), 3000, 1000),
    'print, the end not confirmed');
end;

procedure PrintAndChannelSendTheBytesExactly;
var
  Address: AnsiString;
  Head, Body, Tail: TBytes;
  Channel: POrvanChannel;
  I: Integer;
  Seed: UInt32;
begin
  Address := AnsiString(Env('ORVAN_TEST_PRINTER'));
  Head := Bytes([0, $1B, $40, Ord('h'), Ord('i'), 10, 0]);
  SetLength(Body, 300000);
  Seed := 13;
  for I := 0 to High(Body) do
  begin
    Seed := Seed * 1103515245 + 12345;
    Body[I] := Byte(Seed shr 16);
  end;
  Tail := Bytes([$1D, $56, 0, 10, 0]);
  ExpectInt(ORVAN_OK, orvan_print(PAnsiChar(Address), @Head[0], Length(Head), 3000, 10000), 'print');
  { The simulator serves connections side by side: the second one's bytes
    could land before the first one's were read. }
  ExpectBytes(Head, Printed(Env('ORVAN_TEST_PRINT_OUTPUT'), Length(Head)), 'printed by orvan_print');
  ExpectInt(ORVAN_OK, orvan_open(PAnsiChar(Address), 3000, 10000, Channel), 'open');
  try
    ExpectInt(ORVAN_OK, orvan_send(Channel, @Body[0], Length(Body)), 'send the body');
    ExpectInt(ORVAN_OK, orvan_send(Channel, nil, 0), 'send nothing');
    ExpectInt(ORVAN_OK, orvan_send(Channel, @Tail[0], Length(Tail)), 'send the tail');
  finally
    ExpectInt(ORVAN_OK, orvan_close(Channel), 'close');
  end;
  ExpectBytes(Concat(Concat(Head, Body), Tail),
    Printed(Env('ORVAN_TEST_PRINT_OUTPUT'), Length(Head) + Length(Body) + Length(Tail)), 'printed');
end;

procedure InfoCutToFit;
var
  Address: AnsiString;
  First: array[0..810] of AnsiChar;
  Second: array[0..778] of AnsiChar;
  Maker1: string;
begin
  Address := AnsiString(Env('ORVAN_TEST_PRINTER'));
  Maker1 := Env('ORVAN_TEST_MAKER1');
  ExpectInt(ORVAN_OK, orvan_info(PAnsiChar(Address), 3000, @First[0], SizeOf(First), @Second[0], SizeOf(Second)),
    'info');
  ExpectText(Maker1, string(PAnsiChar(@First[0])), 'first');
  ExpectText(Env('ORVAN_TEST_MAKER2'), string(PAnsiChar(@Second[0])), 'second');
  { A buffer of five bytes takes four characters and the NUL. }
  FillChar(First, SizeOf(First), '#');
  ExpectInt(ORVAN_OK, orvan_info(PAnsiChar(Address), 3000, @First[0], 5, @Second[0], SizeOf(Second)), 'info, cut');
  ExpectText(Copy(Maker1, 1, 4), string(PAnsiChar(@First[0])), 'first, cut');
  Expect(First[5] = '#', 'nothing written past the size');
end;

procedure FailuresGiveTheirCode;
var
  Refused: AnsiString;
  S: TOrvanStatus;
  Channel: POrvanChannel;
  One: Byte;
begin
  Refused := AnsiString(Env('ORVAN_TEST_REFUSED'));
  One := 1;
  ExpectInt(ORVAN_E_REFUSED, orvan_print(PAnsiChar(Refused), @One, 1, 1000, 1000), 'print, refused');
  ExpectInt(ORVAN_E_REFUSED, orvan_status(PAnsiChar(Refused), 1000, 1000, S), 'status, refused');
  ExpectInt(ORVAN_E_REFUSED, orvan_realtime_status(PAnsiChar(Refused), 1000, 1000, S), 'real-time status, refused');
  Channel := Pointer(1);
  ExpectInt(ORVAN_E_ADDRESS, orvan_open('127.1', 1000, 1000, Channel), 'open, not strict dotted decimal');
  Expect(Channel = nil, 'no channel after a failed open');
  ExpectText('connection refused', string(orvan_error_text(ORVAN_E_REFUSED)), 'text of the refusal');
  Expect(orvan_error_text(12345) <> nil, 'a text for an unknown code');
  Expect(string(orvan_version) <> '', 'a version');
end;

procedure FoundOne(Address: PAnsiChar; Context: Pointer); stdcall;
begin
  TStringList(Context).Add(string(Address));
end;

procedure Discovery;
var
  Found, Fleet: TStringList;
  Count: Int32;
begin
  Found := TStringList.Create;
  Fleet := Split(Env('ORVAN_TEST_FLEET'), ' ');
  try
    Count := -1;
    ExpectInt(ORVAN_OK, orvan_discover(PAnsiChar(AnsiString(Env('ORVAN_TEST_BROADCAST'))), 1500, FoundOne, Found,
      @Count), 'discover');
    ExpectInt(Fleet.Count, Count, 'count');
    Found.Sort;
    Fleet.Sort;
    ExpectText(Fleet.CommaText, Found.CommaText, 'found');
  finally
    Found.Free;
    Fleet.Free;
  end;
end;

{ ---------------------------------------------------------- OrvanReceipt }

const
  Esc = $1B;
  Gs = $1D;
  Fs = $1C;
  QrData = 'https://example.com/r/7';
  { UTF-8 of the euro sign, of two Chinese characters and of Cyrillic Zhe. }
  Euro = #$E2#$82#$AC;
  Chinese = #$E4#$B8#$AD#$E6#$96#$87;
  Zhe = #$D0#$96;

function Str(const Text: RawByteString): TBytes;
begin
  Result := nil;
  SetLength(Result, Length(Text));
  if Length(Text) > 0 then
    Move(Text[1], Result[0], Length(Text));
end;

function Join(const Parts: array of TBytes): TBytes;
var
  I: Integer;
begin
  Result := nil;
  for I := 0 to High(Parts) do
    Result := Concat(Result, Parts[I]);
end;

function Repeated(C: AnsiChar; N: Integer): TBytes;
begin
  Result := nil;
  SetLength(Result, N);
  if N > 0 then
    FillChar(Result[0], N, C);
end;

function ReceiptBytes(R: POrvanReceipt): TBytes;
var
  Size: NativeUInt;
  P: PByte;
begin
  Result := nil;
  Size := 12345;
  P := orvan_receipt_bytes(R, @Size);
  SetLength(Result, Size);
  if Size > 0 then
    Move(P^, Result[0], Size);
end;

function ReceiptError(R: POrvanReceipt): string;
begin
  Result := string(RawByteString(orvan_receipt_error(R)));
end;

procedure Ok(R: POrvanReceipt; Code: Int32; const What: string);
begin
  if Code <> ORVAN_OK then
    raise EFailed.CreateFmt('%s: %d, %s', [What, Code, ReceiptError(R)]);
end;

var
  { An 8 x 2 picture in rows 10 bytes apart: the padding is white in the
    first row and black in the second, so that a stride ignored shows. }
  Strided: array[0..19] of Byte = (0, 255, 0, 255, 0, 255, 0, 255, 255, 255,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

{ Every kind of element. }
function ComposeEverything: POrvanReceipt;
var
  R: POrvanReceipt;
  Raw: TBytes;
begin
  R := orvan_receipt_new(576);
  Expect(R <> nil, 'a receipt of 576 dots');
  Raw := Bytes([$00, $FF, $1B, $40]);
  Ok(R, orvan_receipt_encoding(R, 'cp858'), 'encoding cp858');
  Ok(R, orvan_receipt_style(R, ORVAN_STYLE_BOLD), 'bold');
  Ok(R, orvan_receipt_text(R, 'Total ' + Euro + '5'#10), 'text in bold');
  Ok(R, orvan_receipt_style(R, ORVAN_STYLE_UNDERLINE or ORVAN_STYLE_INVERT or ORVAN_STYLE_FONT_B), 'styles');
  Ok(R, orvan_receipt_size(R, 2, 2), 'size 2');
  Ok(R, orvan_receipt_align(R, ORVAN_ALIGN_CENTER), 'center');
  Ok(R, orvan_receipt_text(R, 'BIG'#10), 'big text');
  Ok(R, orvan_receipt_style(R, 0), 'plain');
  Ok(R, orvan_receipt_size(R, 1, 1), 'size 1');
  Ok(R, orvan_receipt_align(R, ORVAN_ALIGN_LEFT), 'left');
  Ok(R, orvan_receipt_line(R, 'Tea', '2.50'), 'line');
  Ok(R, orvan_receipt_rule(R, '='), 'rule');
  Ok(R, orvan_receipt_feed(R, 2), 'feed');
  Ok(R, orvan_receipt_barcode(R, ORVAN_BARCODE_EAN13, '400638133393', 0, 0, 0), 'EAN-13');
  Ok(R, orvan_receipt_barcode(R, ORVAN_BARCODE_CODE39, 'CODE39 1', 50, 1, ORVAN_TEXT_ABOVE), 'CODE39');
  Ok(R, orvan_receipt_qr(R, PAnsiChar(QrData), Length(QrData), 4, ORVAN_QR_Q), 'QR');
  Ok(R, orvan_receipt_image(R, @Strided[0], 8, 2, 10, ORVAN_IMAGE_THRESHOLD), 'image');
  Ok(R, orvan_receipt_encoding(R, 'gb18030'), 'encoding gb18030');
  Ok(R, orvan_receipt_text(R, Chinese + #10), 'Chinese');
  Ok(R, orvan_receipt_encoding(R, 'cp858'), 'encoding cp858 again');
  Ok(R, orvan_receipt_text(R, Euro + #10), 'euro after Chinese');
  Ok(R, orvan_receipt_cut(R, 1), 'partial cut');
  Ok(R, orvan_receipt_drawer(R, 2, 100), 'drawer');
  Ok(R, orvan_receipt_raw(R, @Raw[0], Length(Raw)), 'raw');
  Result := R;
end;

{ The bytes that each element adds follow from the header's rules (settings
  written just before the first element that they change, code page and
  Chinese mode only before a character that needs them) and the printer
  commands themselves. }
function Everything: TBytes;
begin
  Result := Join([
    Bytes([Esc, Ord('@')]),
    { Bold, then ESC t 19 just before the euro sign (D5 in code page 858). }
    Bytes([Esc, Ord('E'), 1]), Str('Total '), Bytes([Esc, Ord('t'), 19, $D5]), Str('5'#10),
    Bytes([Esc, Ord('E'), 0, Esc, Ord('-'), 1, Gs, Ord('B'), 1, Esc, Ord('M'), 1, Gs, Ord('!'), $11,
           Esc, Ord('a'), 1]), Str('BIG'#10),
    { 576 dots of 12-dot cells: 48 characters, 'Tea' and '2.50' at the ends. }
    Bytes([Esc, Ord('-'), 0, Gs, Ord('B'), 0, Esc, Ord('M'), 0, Gs, Ord('!'), 0, Esc, Ord('a'), 0]),
    Str('Tea'), Repeated(' ', 41), Str('2.50'#10),
    Repeated('=', 48), Str(#10),
    Bytes([Esc, Ord('d'), 2]),
    { The check digit of 400638133393 is 1. }
    Bytes([Gs, Ord('h'), 80, Gs, Ord('w'), 2, Gs, Ord('H'), 2, Gs, Ord('k'), 67, 13]), Str('4006381333931'),
    Bytes([Gs, Ord('h'), 50, Gs, Ord('w'), 1, Gs, Ord('H'), 1, Gs, Ord('k'), 69, 8]), Str('CODE39 1'),
    Bytes([Gs, Ord('('), Ord('k'), 4, 0, Ord('1'), Ord('A'), 50, 0]),
    Bytes([Gs, Ord('('), Ord('k'), 3, 0, Ord('1'), Ord('C'), 4]),
    Bytes([Gs, Ord('('), Ord('k'), 3, 0, Ord('1'), Ord('E'), 50]),
    Bytes([Gs, Ord('('), Ord('k'), Length(QrData) + 3, 0, Ord('1'), Ord('P'), Ord('0')]), Str(QrData),
    Bytes([Gs, Ord('('), Ord('k'), 3, 0, Ord('1'), Ord('Q'), Ord('0')]),
    Bytes([Gs, Ord('v'), Ord('0'), 0, 1, 0, 2, 0, $AA, $FF]),
    { Chinese mode for GB18030's two-byte codes, then out of it for the euro
      sign, with code page 19 still selected. }
    Bytes([Fs, Ord('&'), $D6, $D0, $CE, $C4, 10]),
    Bytes([Fs, Ord('.'), $D5, 10]),
    Bytes([Gs, Ord('V'), 66, 0]),
    Bytes([Esc, Ord('p'), 0, 50, 50]),
    Bytes([$00, $FF, $1B, $40])]);
end;

procedure ReceiptEveryElement;
var
  R: POrvanReceipt;
begin
  R := ComposeEverything;
  try
    ExpectBytes(Everything, ReceiptBytes(R), 'bytes');
    ExpectInt(0, orvan_receipt_unmapped(R), 'unmapped');
    ExpectText('', ReceiptError(R), 'no error after a success');
  finally
    orvan_receipt_free(R);
  end;
end;

procedure ReceiptPrintedExactly;
var
  R: POrvanReceipt;
  Data, All: TBytes;
  Path: string;
  Before: Integer;
begin
  Path := Env('ORVAN_TEST_RECEIPT_PRINT_OUTPUT');
  Before := Length(ReadBytes(Path));
  R := ComposeEverything;
  try
    Data := ReceiptBytes(R);
  finally
    orvan_receipt_free(R);
  end;
  ExpectInt(ORVAN_OK, orvan_print(PAnsiChar(AnsiString(Env('ORVAN_TEST_RECEIPT_PRINTER'))), @Data[0], Length(Data),
    3000, 10000), 'print');
  All := Printed(Path, Before + Length(Data));
  ExpectBytes(Data, Copy(All, Before, Length(All) - Before), 'printed');
end;

{ Each constant against the byte of the command that it selects. }
procedure ReceiptConstants;
type
  TCode = record
    Symbology: Int32;
    Data: AnsiString;
    M: Byte;
  end;
const
  Codes: array[0..8] of TCode = (
    (Symbology: ORVAN_BARCODE_UPCA; Data: '03600029145'; M: 65),
    (Symbology: ORVAN_BARCODE_UPCE; Data: '123456'; M: 66),
    (Symbology: ORVAN_BARCODE_EAN13; Data: '400638133393'; M: 67),
    (Symbology: ORVAN_BARCODE_EAN8; Data: '9638507'; M: 68),
    (Symbology: ORVAN_BARCODE_CODE39; Data: 'ABC'; M: 69),
    (Symbology: ORVAN_BARCODE_ITF; Data: '1234'; M: 70),
    (Symbology: ORVAN_BARCODE_CODABAR; Data: 'A123B'; M: 71),
    (Symbology: ORVAN_BARCODE_CODE93; Data: 'abc'; M: 72),
    (Symbology: ORVAN_BARCODE_CODE128; Data: 'Ab1'; M: 73));
  Positions: array[0..3] of Int32 = (ORVAN_TEXT_NONE, ORVAN_TEXT_ABOVE, ORVAN_TEXT_BELOW, ORVAN_TEXT_BOTH);
  Levels: array[0..3] of Int32 = (ORVAN_QR_L, ORVAN_QR_M, ORVAN_QR_Q, ORVAN_QR_H);
var
  R: POrvanReceipt;
  B: TBytes;
  I: Integer;
  Grey: array[0..1] of Byte;
begin
  for I := 0 to High(Codes) do
  begin
    R := orvan_receipt_new(0);
    try
      Ok(R, orvan_receipt_barcode(R, Codes[I].Symbology, PAnsiChar(Codes[I].Data), 0, 0, Positions[I mod 4]),
        'barcode ' + string(Codes[I].Data));
      B := ReceiptBytes(R);
      { ESC @, GS h, GS w, GS H n (the text position), GS k m. }
      ExpectInt(I mod 4, B[10], 'GS H of ' + string(Codes[I].Data));
      ExpectInt(Codes[I].M, B[13], 'GS k of ' + string(Codes[I].Data));
    finally
      orvan_receipt_free(R);
    end;
  end;
  for I := 0 to High(Levels) do
  begin
    R := orvan_receipt_new(0);
    try
      Ok(R, orvan_receipt_qr(R, PAnsiChar('X'), 1, 0, Levels[I]), 'QR');
      { ESC @, model 2 (9 bytes), module size (8 bytes), then GS ( k 3 0 1 E n. }
      ExpectInt(48 + I, ReceiptBytes(R)[2 + 9 + 8 + 7], 'QR level');
    finally
      orvan_receipt_free(R);
    end;
  end;
  R := orvan_receipt_new(0);
  try
    Ok(R, orvan_receipt_align(R, ORVAN_ALIGN_RIGHT), 'right');
    Ok(R, orvan_receipt_style(R, ORVAN_STYLE_BOLD or ORVAN_STYLE_FONT_B), 'bold font B');
    Ok(R, orvan_receipt_text(R, 'x'), 'x');
    ExpectBytes(Bytes([Esc, Ord('@'), Esc, Ord('E'), 1, Esc, Ord('M'), 1, Esc, Ord('a'), 2, Ord('x')]),
      ReceiptBytes(R), 'right, bold, font B');
    { ESC * 33: three bytes a column, the top dot in the high bit. }
    Grey[0] := 0;
    Grey[1] := 255;
    Ok(R, orvan_receipt_image(R, @Grey[0], 2, 1, 0, ORVAN_IMAGE_THRESHOLD or ORVAN_IMAGE_COLUMNS), 'columns');
    ExpectBytes(Join([Bytes([Esc, Ord('@'), Esc, Ord('E'), 1, Esc, Ord('M'), 1, Esc, Ord('a'), 2, Ord('x'), 10]),
                      Bytes([Esc, Ord('3'), 24, Esc, Ord('*'), 33, 2, 0, $80, 0, 0, 0, 0, 0, 10, Esc, Ord('2')])]),
      ReceiptBytes(R), 'an image in columns');
  finally
    orvan_receipt_free(R);
  end;
end;

procedure ReceiptRefusals;
var
  R: POrvanReceipt;
  Before: TBytes;
  Grey: array[0..3] of Byte;
begin
  Expect(orvan_receipt_new(100) = nil, 'no receipt of 100 dots');
  Expect(orvan_receipt_error(nil) <> nil, 'a text for no receipt');
  R := orvan_receipt_new(0);
  try
    Ok(R, orvan_receipt_text(R, 'x'), 'x');
    Before := ReceiptBytes(R);
    ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_barcode(R, ORVAN_BARCODE_EAN13, '4006381333932', 0, 0, 0), 'EAN-13');
    ExpectText('EAN-13 check digit is 1, not 2', ReceiptError(R), 'the refusal''s text');
    ExpectBytes(Before, ReceiptBytes(R), 'no byte added by the refusal');
    FillChar(Grey, SizeOf(Grey), 0);
    ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_encoding(R, 'latin9'), 'unknown encoding');
    ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_size(R, 9, 1), 'size 9');
    ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_text(R, nil), 'nil text');
    ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_image(R, @Grey[0], 2, 2, 1, 0), 'stride below the width');
    ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_drawer(R, 5, 511), 'a pulse of 511 ms');
    ExpectBytes(Before, ReceiptBytes(R), 'no byte added by the refusals');
    Ok(R, orvan_receipt_text(R, 'y'#10), 'the line still open');
    ExpectBytes(Bytes([Esc, Ord('@'), Ord('x'), Ord('y'), 10]), ReceiptBytes(R), 'x and y on one line');
  finally
    orvan_receipt_free(R);
  end;
end;

procedure ReceiptEncodings;
var
  R: POrvanReceipt;
begin
  R := orvan_receipt_new(384);
  try
    { Neither is in code page 437: each goes as '?' and is counted. }
    Ok(R, orvan_receipt_text(R, Euro + ' ' + Chinese + #10), 'cp437');
    Ok(R, orvan_receipt_rule(R, '-'), 'rule');
    ExpectInt(3, orvan_receipt_unmapped(R), 'unmapped');
    { Zhe: 86 in code page 866, selected as 17. }
    Ok(R, orvan_receipt_encoding(R, 'cp866'), 'cp866');
    Ok(R, orvan_receipt_text(R, Zhe + #10), 'Zhe');
    ExpectBytes(Join([Str(#$1B'@? ??'#10), Repeated('-', 32), Str(#10), Bytes([Esc, Ord('t'), 17, $86, 10])]),
      ReceiptBytes(R), '384 dots');
  finally
    orvan_receipt_free(R);
  end;
end;

procedure ReceiptFromJson;
const
  Doc: RawByteString = '{"encoding": "cp858", "elements": [{"text": "Total ' + Euro + '5", "bold": true}, ' +
    '{"barcode": "400638133393", "type": "ean13"}, {"cut": "partial"}, {"drawer": {"pin": 2, "ms": 100}}]}';
  Missing: RawByteString = '{"elements": [{"image": "missing.png"}]}';
  Bad: RawByteString = '{"elements": [{"barcode": "4006381333932", "type": "ean13"}]}';
var
  R, Same: POrvanReceipt;
  Error: array[0..1023] of AnsiChar;
  Folder, Prefix: RawByteString;
  Head: TBytes;
begin
  R := nil;
  ExpectInt(ORVAN_OK, orvan_receipt_from_json(PAnsiChar(Doc), Length(Doc), nil, R, @Error[0], SizeOf(Error)),
    'the document');
  Same := orvan_receipt_new(0);
  try
    Ok(Same, orvan_receipt_encoding(Same, 'cp858'), 'cp858');
    Ok(Same, orvan_receipt_style(Same, ORVAN_STYLE_BOLD), 'bold');
    Ok(Same, orvan_receipt_text(Same, 'Total ' + Euro + '5'#10), 'text');
    Ok(Same, orvan_receipt_style(Same, 0), 'plain');
    Ok(Same, orvan_receipt_barcode(Same, ORVAN_BARCODE_EAN13, '400638133393', 0, 0, 0), 'EAN-13');
    Ok(Same, orvan_receipt_cut(Same, 1), 'cut');
    Ok(Same, orvan_receipt_drawer(Same, 2, 100), 'drawer');
    ExpectBytes(ReceiptBytes(Same), ReceiptBytes(R), 'the document against the same elements');
    Head := Join([Bytes([Esc, Ord('@'), Esc, Ord('E'), 1]), Str('Total '), Bytes([Esc, Ord('t'), 19, $D5])]);
    ExpectBytes(Head, Copy(ReceiptBytes(R), 0, Length(Head)), 'its start');
  finally
    orvan_receipt_free(R);
    orvan_receipt_free(Same);
  end;

  Folder := RawByteString(Env('ORVAN_TEST_TMP'));
  R := Pointer(1);
  ExpectInt(ORVAN_E_FILE, orvan_receipt_from_json(PAnsiChar(Missing), Length(Missing), PAnsiChar(Folder), R,
    @Error[0], SizeOf(Error)), 'a missing image');
  Expect(R = nil, 'no receipt after a failure');
  Prefix := 'elements[0].image: cannot read "' + Folder + '/missing.png": ';
  ExpectText(string(Prefix), Copy(string(PAnsiChar(@Error[0])), 1, Length(Prefix)), 'the missing image''s text');

  ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_from_json(PAnsiChar(Bad), Length(Bad), nil, R, @Error[0], SizeOf(Error)),
    'a bad document');
  ExpectText('elements[0].barcode: EAN-13 check digit is 1, not 2', string(PAnsiChar(@Error[0])), 'its text');
  { Cut to fit, with its NUL. }
  FillChar(Error, SizeOf(Error), '#');
  ExpectInt(ORVAN_E_ARGUMENT, orvan_receipt_from_json(PAnsiChar(Bad), Length(Bad), nil, R, @Error[0], 9),
    'a bad document, a short buffer');
  ExpectText('elements', string(PAnsiChar(@Error[0])), 'its text cut');
  Expect(Error[9] = '#', 'nothing written past the size');
end;

procedure Run(const Name: string; Test: TTest);
var
  Start: QWord;
begin
  Start := GetTickCount64;
  try
    Test;
    Inc(Passed);
    WriteLn('ok    ', Name, ' (', GetTickCount64 - Start, ' ms)');
  except
    on E: Exception do
    begin
      Inc(Failed);
      WriteLn('FAIL  ', Name, ': ', E.Message);
{$IFDEF FPC}
      if not (E is EFailed) then
        DumpExceptionBackTrace(Output);
{$ENDIF}
    end;
  end;
end;

function Chosen(const Group: string): Boolean;
var
  I: Integer;
begin
  Result := ParamCount = 0;
  for I := 1 to ParamCount do
    if ParamStr(I) = Group then Result := True;
end;

var
  I: Integer;
begin
  for I := 1 to ParamCount do
    if (ParamStr(I) <> 'legacy') and (ParamStr(I) <> 'print') and (ParamStr(I) <> 'receipt') then
    begin
      WriteLn(ErrOutput, 'unknown group ', ParamStr(I));
      Halt(2);
    end;
  if Chosen('legacy') then
  begin
    Run('legacy.StatusAndFlags', LegacyStatusAndFlags);
    Run('legacy.PrintWritesItsLineFeedIntoTheText', LegacyPrintWritesItsLineFeedIntoTheText);
    Run('legacy.Info', LegacyInfo);
    Run('legacy.Refused', LegacyRefused);
    Run('legacy.Discovery', LegacyDiscovery);
  end;
  if Chosen('print') then
  begin
    Run('print.StatusLayoutMatchesC', StatusLayoutMatchesC);
    Run('print.StatusAndFlags', StatusAndFlags);
    Run('print.RealtimeStatusSameFlagsAsPort4000', RealtimeStatusSameFlagsAsPort4000);
    Run('print.ChannelAsksBetweenSends', ChannelAsksBetweenSends);
    Run('print.AnEndThePrinterNeverConfirms', AnEndThePrinterNeverConfirms);
    Run('print.PrintAndChannelSendTheBytesExactly', PrintAndChannelSendTheBytesExactly);
    Run('print.InfoCutToFit', InfoCutToFit);
    Run('print.FailuresGiveTheirCode', FailuresGiveTheirCode);
    Run('print.Discovery', Discovery);
  end;
  if Chosen('receipt') then
  begin
    Run('receipt.EveryElement', ReceiptEveryElement);
    Run('receipt.PrintedExactly', ReceiptPrintedExactly);
    Run('receipt.Constants', ReceiptConstants);
    Run('receipt.Refusals', ReceiptRefusals);
    Run('receipt.Encodings', ReceiptEncodings);
    Run('receipt.FromJson', ReceiptFromJson);
  end;
  WriteLn(Passed, ' passed, ', Failed, ' failed');
  if (Failed > 0) or (Passed = 0) then
    Halt(1);
end.
