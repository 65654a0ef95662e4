/* caller.c for the Microsoft toolchain: compiled with clang-cl for
 * i686-pc-windows-msvc and linked by lld-link against the installed
 * OrvanNetPrn.lib and OrvanPrint.lib, with no C runtime at all (its own
 * entry point, kernel32 only), so nothing but the import libraries stands
 * between it and the DLLs. It makes the same calls and says the same lines
 * as caller.c. */
#include <OrvanNetPrn.h>
#include <OrvanPrint.h>
#include <OrvanReceipt.h>

/* The little of kernel32 it needs, declared as windows.h would. */
typedef void* HANDLE;
/* The cast wraps -11 to 0xFFFFFFF5 where long is 32 bits, the form in which GetStdHandle takes its
   selector. */
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
/* On i686 the calling convention is part of the symbol's decorated name and decides who pops the
   arguments, so __stdcall must stay on all these declarations for them to link and keep the stack
   balanced. */
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

/* ------------------------------------------------------------ output */

static char g_out[16384];
/* Bytes of g_out in use. It never passes sizeof g_out, because Put and PutChar test it before each
   store; output beyond 16384 bytes is dropped silently, so enlarge g_out if many lines are added. */
static unsigned long g_out_size;

static void Put(const char* text) {
  while (*text && g_out_size < sizeof g_out) g_out[g_out_size++] = *text++;
}

static void PutChar(char c) {
  if (g_out_size < sizeof g_out) g_out[g_out_size++] = c;
}

static void PutInt(int value) {
  /* Ten digits are the most a 32-bit magnitude needs; the sign goes straight to the output and
     takes no room here. */
  char digits[12];
  int n = 0;
  /* Negating as unsigned keeps the lowest int defined: -2147483648 becomes 2147483648, which int
     could not hold. */
  unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
  /* Digits come out lowest first, so 205 is stored as 5, 0, 2 and read back from the end. Testing
     after the body makes zero print as "0". */
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) PutChar('-');
  while (n > 0) PutChar(digits[--n]);
}

static void PutIntLine(const char* key, int value) {
  Put(key);
  PutChar('=');
  PutInt(value);
  PutChar('\n');
}

static void PutTextLine(const char* key, const char* text) {
  Put(key);
  PutChar('=');
  Put(text);
  PutChar('\n');
}

/* Writes two digits per byte, high half first, so 0x1B gives "1B". With size 0 data is not read
   and the line is just the key and "=". */
static void PutHexLine(const char* key, const void* data, unsigned size) {
  static const char digits[] = "0123456789ABCDEF";
  const unsigned char* bytes = (const unsigned char*)data;
  Put(key);
  PutChar('=');
  for (unsigned i = 0; i < size; ++i) {
    PutChar(digits[bytes[i] >> 4]);
    PutChar(digits[bytes[i] & 15]);
  }
  PutChar('\n');
}

static void PutBitsLine(const char* key, const int* bits, int count) {
  Put(key);
  PutChar('=');
  for (int i = 0; i < count; ++i) PutChar(bits[i] ? '1' : '0');
  PutChar('\n');
}

/* Sends everything gathered so far in one WriteFile call. The written pointer is required because
   no overlapped structure is passed. */
static void Flush(void) {
  unsigned long written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), g_out, g_out_size, &written, 0);
  g_out_size = 0;
}

/* ------------------------------------------------------------- helpers */

static unsigned Length(const char* text) {
  unsigned n = 0;
  while (text[n]) ++n;
  return n;
}

static int Same(const char* a, const char* b) {
  /* Stops at the first difference or at the end of a, so the last comparison is true only when
     both strings ended together: "ab" against "abc" compares the terminator with 'c' and gives 0. */
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

/* The command line's words after the program's name, split in place: words
 * apart by spaces, a word in double quotes as a whole (enough for addresses). */
static int SplitArguments(char* line, char** words, int most) {
  int count = 0, first = 1;
  while (*line) {
    while (*line == ' ' || *line == '\t') ++line;
    /* Spaces at the end of the line would otherwise count as one more, empty word. */
    if (!*line) break;
    char* word = line;
    if (*line == '"') {
      word = ++line;
      while (*line && *line != '"') ++line;
    } else {
      while (*line && *line != ' ' && *line != '\t') ++line;
    }
    /* Ends the word by overwriting its space or closing quote, then steps past it. At the end of
       the line the terminator already there serves, and stepping over it would run off the string. */
    if (*line) *line++ = '\0';
    /* The program's name is parsed like any other word, so a quoted path with spaces is skipped
       whole. Words beyond most are dropped and not counted. */
    if (first) {
      first = 0;
    } else if (count < most) {
      words[count++] = word;
    }
  }
  return count;
}

struct Search {
  const char* address;
  int seen_self;
};

/* ORVAN_CALL must match the callback type that orvan_discover expects. The context has to be a
   struct Search, since it is dereferenced without a null check. */
static void ORVAN_CALL Found(const char* address, void* context) {
  struct Search* search = (struct Search*)context;
  if (Same(address, search->address)) search->seen_self++;
}

/* Large buffers live here rather than on the stack, which has no probe
 * routine without the runtime. */
static char g_hex[2049];
static char g_first[811], g_second[779];
static char g_info1[64], g_info2[8];
static OrvanStatus g_status;
static char g_error[16] = "unchanged";

/* The picture of caller.c: 16 x 2 grey pixels, rows 20 bytes apart. */
static const unsigned char g_grey[40] = {
    0,   0,   0,   0,   0,   0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0,
    127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 0, 0, 0, 0,
};

static int Run(void) {
  char* words[3];
  /* Room for three words although two are wanted: with two slots the count would stop at 2 and a
     surplus argument would go unnoticed. */
  if (SplitArguments(GetCommandLineA(), words, 3) != 2) {
    Put("usage: caller_nocrt ADDRESS BROADCAST\n");
    return 2;
  }
  const char* address = words[0];
  const char* broadcast = words[1];

  /* ---- OrvanNetPrn: the sixteen exports */
  char text[] = "win legacy";
  PutIntLine("legacy.open", KasoNetWriteOpen(address, 3, 3));
  PutIntLine("legacy.write", KasoNetWrite(text, (int32_t)Length(text)));
  /* Dumps all 11 bytes, terminator included, after the call was given a length of 10, so any
     change KasoNetWrite made to the caller's buffer shows. */
  PutHexLine("legacy.write.text", text, sizeof text);
  PutIntLine("legacy.close", KasoNetWriteClose());

  PutIntLine("legacy.status", KasoNetGetStatus(address, g_hex, 3, 3));
  PutTextLine("legacy.hex", g_hex);
  /* The ten answers in the order of OrvanStatus's bits. */
  const int legacy_flags[10] = {
      IsSingularity(0), IsPaperEnd(7),         IsPaperNearEnd(0),   IsCoverOpen(-1),
      IsCashdrawerOpen(0), IsCuterError(0),    PrinterBusy(0),      RunFeedKey(0),
      ExistRestoreError(0), ExistAutoRestoreError(0),
  };
  /* C leaves the order in which the initializers are evaluated open; the place in the array alone
     fixes which digit belongs to which answer. */
  PutBitsLine("legacy.flags", legacy_flags, 10);

  PutIntLine("legacy.info", GetManufacturerInfo(address, g_first, g_second, 3));
  PutTextLine("legacy.first", g_first);
  PutTextLine("legacy.second", g_second);
  PutIntLine("legacy.discover.null", NetGetPrinterIP(0));

  /* ---- OrvanPrint */
  PutTextLine("orvan.version", orvan_version());
  PutTextLine("orvan.error.refused", orvan_error_text(ORVAN_E_REFUSED));

  /* Begins and ends with a zero byte, so its length must come from sizeof; Length would return 0. */
  static const char exact[] = {0x00, 0x1B, '@', 'e', 'x', 'a', 'c', 't', 0x00};
  OrvanChannel* channel = 0;
  PutIntLine("orvan.open", orvan_open(address, 3000, 3000, &channel));
  PutIntLine("orvan.send", orvan_send(channel, exact, sizeof exact));
  /* g_status is reused by three status calls, so its fields have to be printed before the next
     call. */
  PutIntLine("orvan.channel.status", orvan_channel_status(channel, 3000, &g_status));
  PutTextLine("orvan.channel.hex", g_status.hex);
  PutIntLine("orvan.send.empty", orvan_send(channel, 0, 0));
  PutIntLine("orvan.close", orvan_close(channel));

  PutIntLine("orvan.status", orvan_status(address, 3000, 3000, &g_status));
  PutTextLine("orvan.hex", g_status.hex);
  PutIntLine("orvan.size", g_status.reply_size);
  int bits[10];
  /* Bit 0 goes first and so prints leftmost: flags of 0x006 give 0110000000. */
  for (int bit = 0; bit < 10; ++bit) bits[bit] = (int)((g_status.flags >> bit) & 1u);
  PutBitsLine("orvan.flags", bits, 10);

  PutIntLine("orvan.realtime", orvan_realtime_status(address, 3000, 3000, &g_status));
  PutTextLine("orvan.realtime.hex", g_status.hex);
  for (int bit = 0; bit < 10; ++bit) bits[bit] = (int)((g_status.flags >> bit) & 1u);
  PutBitsLine("orvan.realtime.flags", bits, 10);
  /* Comparing with 0 reduces the masked bit to 0 or 1, so the line does not depend on the flag's
     value. */
  PutIntLine("orvan.realtime.unrecoverable", (g_status.flags & ORVAN_FLAG_UNRECOVERABLE) != 0);

  static const char cut[] = {0x1D, 'V', 0x00};
  PutIntLine("orvan.print", orvan_print(address, cut, sizeof cut, 3000, 3000));

  PutIntLine("orvan.info", orvan_info(address, 3000, g_info1, sizeof g_info1, g_info2, sizeof g_info2));
  PutTextLine("orvan.first", g_info1);
  PutTextLine("orvan.second", g_info2);

  int count = -1;
  /* 256 is out of range for an IPv4 octet. Found would dereference the null context, so this call
     relies on no printer being reported. */
  PutIntLine("orvan.discover.bad", orvan_discover("127.0.0.256", 500, Found, 0, &count));
  struct Search search = {address, 0};
  PutIntLine("orvan.discover", orvan_discover(broadcast, 1500, Found, &search, &count));
  PutIntLine("orvan.discover.self", search.seen_self);
  /* How many printers answer depends on the network, so only a yes or no is printed: 3 found with
     this one seen once gives 1. */
  PutIntLine("orvan.discover.some", count >= search.seen_self && count >= 1);

  /* ---- OrvanReceipt: the receipt of caller.c, then printed */
  PutIntLine("receipt.new.bad", orvan_receipt_new(100) == 0);
  OrvanReceipt* r = orvan_receipt_new(384);
  PutIntLine("receipt.encoding", orvan_receipt_encoding(r, "cp858"));
  PutIntLine("receipt.style", orvan_receipt_style(r, ORVAN_STYLE_BOLD));
  PutIntLine("receipt.size.bad", orvan_receipt_size(r, 9, 1));
  /* The error text is read right after the refused size and again after the accepted one, to show
     what a success does to it; keep these four lines in order. */
  PutTextLine("receipt.size.why", orvan_receipt_error(r));
  PutIntLine("receipt.size", orvan_receipt_size(r, 2, 1));
  PutTextLine("receipt.size.after", orvan_receipt_error(r));
  PutIntLine("receipt.align", orvan_receipt_align(r, ORVAN_ALIGN_CENTER));
  PutIntLine("receipt.text", orvan_receipt_text(r, "Caf\xC3\xA9\n"));
  /* Puts style, size and alignment back to plain before the next elements; these results are not
     reported. */
  orvan_receipt_style(r, 0);
  orvan_receipt_size(r, 1, 1);
  orvan_receipt_align(r, ORVAN_ALIGN_LEFT);
  PutIntLine("receipt.line", orvan_receipt_line(r, "Tea", "2.50\xE2\x82\xAC"));
  PutIntLine("receipt.rule", orvan_receipt_rule(r, "="));
  PutIntLine("receipt.feed", orvan_receipt_feed(r, 1));
  /* Seven digits are the data part of an EAN-8 code; the eighth is a check digit, 4 for this
     number. */
  PutIntLine("receipt.barcode", orvan_receipt_barcode(r, ORVAN_BARCODE_EAN8, "9638507", 50, 2, ORVAN_TEXT_NONE));
  PutIntLine("receipt.qr", orvan_receipt_qr(r, "1042", 4, 4, ORVAN_QR_L));
  PutIntLine("receipt.image", orvan_receipt_image(r, g_grey, 16, 2, 20, ORVAN_IMAGE_THRESHOLD));
  orvan_receipt_encoding(r, "gb18030");
  orvan_receipt_text(r, "\xE4\xB8\xAD ok\n");
  orvan_receipt_encoding(r, "cp866");
  /* The Cyrillic letters exist in cp866 but the Chinese character does not, which gives the
     unmapped count printed next something to count. The same character was added under gb18030,
     which can encode it. */
  orvan_receipt_text(r, "\xD0\x94\xD0\xB0 \xE4\xB8\xAD\n");
  PutIntLine("receipt.unmapped", (int)orvan_receipt_unmapped(r));
  PutIntLine("receipt.cut", orvan_receipt_cut(r, 1));
  PutIntLine("receipt.drawer", orvan_receipt_drawer(r, 5, 101));
  static const unsigned char raw[] = {0x00, 0x0A, 0xFF};
  PutIntLine("receipt.raw", orvan_receipt_raw(r, raw, sizeof raw));
  size_t size = 0;
  /* The bytes are obtained through r and never freed separately, so the dump and the print both
     come before orvan_receipt_free. */
  const unsigned char* bytes = orvan_receipt_bytes(r, &size);
  PutHexLine("receipt.bytes", bytes, (unsigned)size);
  PutIntLine("receipt.print", orvan_print(address, bytes, size, 3000, 3000));
  orvan_receipt_free(r);

  static const char doc[] = "{\"paper\": 384, \"elements\": [{\"text\": \"Hi\", \"bold\": true}, {\"cut\": \"full\"}]}";
  OrvanReceipt* from_json = 0;
  /* g_error still holds "unchanged" here, so the line printed from it below tells whether a
     successful parse writes to the buffer. */
  PutIntLine("receipt.json", orvan_receipt_from_json(doc, Length(doc), 0, &from_json, g_error, sizeof g_error));
  bytes = orvan_receipt_bytes(from_json, &size);
  PutHexLine("receipt.json.bytes", bytes, (unsigned)size);
  PutTextLine("receipt.json.error", g_error);
  orvan_receipt_free(from_json);
  static const char bad[] = "{\"elements\": [{\"feed\": 300}]}";
  from_json = (OrvanReceipt*)1; /* anything but NULL: a failure must clear it */
  /* Passes an empty string where the first parse passed null, so both forms of that argument are
     exercised. g_error leaves room for 15 characters and a terminator. */
  PutIntLine("receipt.json.bad", orvan_receipt_from_json(bad, Length(bad), "", &from_json, g_error, sizeof g_error));
  PutIntLine("receipt.json.bad.null", from_json == 0);
  PutTextLine("receipt.json.bad.error", g_error);
  orvan_receipt_free(0);
  return 0;
}

/* The linker's entry point, with no runtime around it to flush output or end the process. Flush
   must therefore come before ExitProcess, also for the usage message; the exit code is 0, or 2 for
   wrong arguments. */
void __cdecl caller_entry(void) {
  const int code = Run();
  Flush();
  ExitProcess((unsigned)code);
}
