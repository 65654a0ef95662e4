{ Drives both libraries through OrvanNetPrn.pas and OrvanPrint.pas against
  the simulated fleet that bindings/tests/run_binding_test.sh starts (its
  environment describes the fleet). Arguments: the groups to run, 'legacy'
  and/or 'print'; all when none are given. Exit status 1 when any check
  fails. }
program binding_tests;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

uses
  SysUtils, Classes, OrvanNetPrn, OrvanPrint;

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

function StatusTable: TArray<TStatusCase>;
var
  Entries, Fields: TStringList;
  I: Integer;
begin
  Result := nil;
  Entries := Split(Env('ORVAN_TEST_STATUS'), ' ');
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
    if (ParamStr(I) <> 'legacy') and (ParamStr(I) <> 'print') then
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
    Run('print.PrintAndChannelSendTheBytesExactly', PrintAndChannelSendTheBytesExactly);
    Run('print.InfoCutToFit', InfoCutToFit);
    Run('print.FailuresGiveTheirCode', FailuresGiveTheirCode);
    Run('print.Discovery', Discovery);
  end;
  WriteLn(Passed, ' passed, ', Failed, ' failed');
  if (Failed > 0) or (Passed = 0) then
    Halt(1);
end.
