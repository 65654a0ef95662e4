/* A Windows program that uses the installed package as a new user would:
 * it includes the headers, calls the functions by name and links the
 * import libraries (built with MinGW, once with -lOrvanNetPrn -lOrvanPrint
 * and once through find_package). Every export of both DLLs is called, so
 * the link alone shows that each name the headers make resolves. Against the
 * printer at argv[1] it prints, asks the status and reads the device
 * information through both libraries, composes a receipt and prints it,
 * and reports each result as a key=value line; the test compares them and the bytes the printer got.
 * caller_nocrt.c does the same with the Microsoft ABI and must say the same
 * lines. */
#include <stdio.h>
#include <string.h>

#include <OrvanNetPrn.h>
#include <OrvanPrint.h>
#include <OrvanReceipt.h>

static void PutHex(const char* key, const void* data, size_t size) {
  const unsigned char* bytes = (const unsigned char*)data;
  printf("%s=", key);
  for (size_t i = 0; i < size; ++i) printf("%02X", bytes[i]);
  printf("\n");
}

/* The ten answers in the order of OrvanStatus's bits, as 0 and 1. */
static void PutLegacyFlags(void) {
  printf("legacy.flags=%d%d%d%d%d%d%d%d%d%d\n", IsSingularity(0), IsPaperEnd(7), IsPaperNearEnd(0),
         IsCoverOpen(-1), IsCashdrawerOpen(0), IsCuterError(0), PrinterBusy(0), RunFeedKey(0),
         ExistRestoreError(0), ExistAutoRestoreError(0));
}

static void PutFlags(const char* key, unsigned flags) {
  printf("%s=", key);
  for (int bit = 0; bit < 10; ++bit) printf("%u", (flags >> bit) & 1u);
  printf("\n");
}

struct Search {
  const char* address;
  int seen_self;
};

static void ORVAN_CALL Found(const char* address, void* context) {
  struct Search* search = (struct Search*)context;
  if (strcmp(address, search->address) == 0) search->seen_self++;
}

static char g_hex[2049];
static OrvanStatus g_status;

/* 16 x 2 grey pixels, rows 20 bytes apart (the last four are not the
 * picture, and black, so that reading them would show): black then white,
 * then 127 and 128 by turns, either side of the threshold. */
static const unsigned char g_grey[40] = {
    0,   0,   0,   0,   0,   0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0,
    127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 127, 128, 0, 0, 0, 0,
};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: caller ADDRESS BROADCAST\n");
    return 2;
  }
  const char* address = argv[1];
  const char* broadcast = argv[2];

  /* ---- OrvanNetPrn: the sixteen exports */
  char text[] = "win legacy";
  printf("legacy.open=%d\n", KasoNetWriteOpen(address, 3, 3));
  printf("legacy.write=%d\n", KasoNetWrite(text, (int32_t)strlen(text)));
  PutHex("legacy.write.text", text, sizeof text);
  printf("legacy.close=%d\n", KasoNetWriteClose());

  printf("legacy.status=%d\n", KasoNetGetStatus(address, g_hex, 3, 3));
  printf("legacy.hex=%s\n", g_hex);
  PutLegacyFlags();

  char first[811] = "", second[779] = "";
  printf("legacy.info=%d\n", GetManufacturerInfo(address, first, second, 3));
  printf("legacy.first=%s\nlegacy.second=%s\n", first, second);
  /* A null list is refused before anything is sent. */
  printf("legacy.discover.null=%d\n", NetGetPrinterIP(NULL));

  /* ---- OrvanPrint */
  printf("orvan.version=%s\n", orvan_version());
  printf("orvan.error.refused=%s\n", orvan_error_text(ORVAN_E_REFUSED));

  static const char exact[] = {0x00, 0x1B, '@', 'e', 'x', 'a', 'c', 't', 0x00};
  OrvanChannel* channel = NULL;
  printf("orvan.open=%d\n", orvan_open(address, 3000, 3000, &channel));
  printf("orvan.send=%d\n", orvan_send(channel, exact, sizeof exact));
  printf("orvan.channel.status=%d\n", orvan_channel_status(channel, 3000, &g_status));
  printf("orvan.channel.hex=%s\n", g_status.hex);
  printf("orvan.send.empty=%d\n", orvan_send(channel, NULL, 0));
  printf("orvan.close=%d\n", orvan_close(channel));

  printf("orvan.status=%d\n", orvan_status(address, 3000, 3000, &g_status));
  printf("orvan.hex=%s\n", g_status.hex);
  printf("orvan.size=%d\n", g_status.reply_size);
  PutFlags("orvan.flags", g_status.flags);

  printf("orvan.realtime=%d\n", orvan_realtime_status(address, 3000, 3000, &g_status));
  printf("orvan.realtime.hex=%s\n", g_status.hex);
  PutFlags("orvan.realtime.flags", g_status.flags);
  printf("orvan.realtime.unrecoverable=%d\n", (g_status.flags & ORVAN_FLAG_UNRECOVERABLE) != 0);

  static const char cut[] = {0x1D, 'V', 0x00};
  printf("orvan.print=%d\n", orvan_print(address, cut, sizeof cut, 3000, 3000));

  char info1[64], info2[8];
  printf("orvan.info=%d\n", orvan_info(address, 3000, info1, sizeof info1, info2, sizeof info2));
  printf("orvan.first=%s\norvan.second=%s\n", info1, info2);

  int count = -1;
  printf("orvan.discover.bad=%d\n", orvan_discover("127.0.0.256", 500, Found, NULL, &count));
  struct Search search = {address, 0};
  printf("orvan.discover=%d\n", orvan_discover(broadcast, 1500, Found, &search, &count));
  printf("orvan.discover.self=%d\n", search.seen_self);
  printf("orvan.discover.some=%d\n", count >= search.seen_self && count >= 1);

  /* ---- OrvanReceipt: a receipt of every kind of element, then printed */
  printf("receipt.new.bad=%d\n", orvan_receipt_new(100) == NULL);
  OrvanReceipt* r = orvan_receipt_new(384);
  printf("receipt.encoding=%d\n", orvan_receipt_encoding(r, "cp858"));
  printf("receipt.style=%d\n", orvan_receipt_style(r, ORVAN_STYLE_BOLD));
  printf("receipt.size.bad=%d\n", orvan_receipt_size(r, 9, 1));
  printf("receipt.size.why=%s\n", orvan_receipt_error(r));
  printf("receipt.size=%d\n", orvan_receipt_size(r, 2, 1));
  printf("receipt.size.after=%s\n", orvan_receipt_error(r));
  printf("receipt.align=%d\n", orvan_receipt_align(r, ORVAN_ALIGN_CENTER));
  printf("receipt.text=%d\n", orvan_receipt_text(r, "Caf\xC3\xA9\n"));
  orvan_receipt_style(r, 0);
  orvan_receipt_size(r, 1, 1);
  orvan_receipt_align(r, ORVAN_ALIGN_LEFT);
  printf("receipt.line=%d\n", orvan_receipt_line(r, "Tea", "2.50\xE2\x82\xAC"));
  printf("receipt.rule=%d\n", orvan_receipt_rule(r, "="));
  printf("receipt.feed=%d\n", orvan_receipt_feed(r, 1));
  printf("receipt.barcode=%d\n", orvan_receipt_barcode(r, ORVAN_BARCODE_EAN8, "9638507", 50, 2, ORVAN_TEXT_NONE));
  printf("receipt.qr=%d\n", orvan_receipt_qr(r, "1042", 4, 4, ORVAN_QR_L));
  printf("receipt.image=%d\n", orvan_receipt_image(r, g_grey, 16, 2, 20, ORVAN_IMAGE_THRESHOLD));
  orvan_receipt_encoding(r, "gb18030");
  orvan_receipt_text(r, "\xE4\xB8\xAD ok\n");
  orvan_receipt_encoding(r, "cp866");
  orvan_receipt_text(r, "\xD0\x94\xD0\xB0 \xE4\xB8\xAD\n");
  printf("receipt.unmapped=%u\n", orvan_receipt_unmapped(r));
  printf("receipt.cut=%d\n", orvan_receipt_cut(r, 1));
  printf("receipt.drawer=%d\n", orvan_receipt_drawer(r, 5, 101));
  static const unsigned char raw[] = {0x00, 0x0A, 0xFF};
  printf("receipt.raw=%d\n", orvan_receipt_raw(r, raw, sizeof raw));
  size_t size = 0;
  const unsigned char* bytes = orvan_receipt_bytes(r, &size);
  PutHex("receipt.bytes", bytes, size);
  printf("receipt.print=%d\n", orvan_print(address, bytes, size, 3000, 3000));
  orvan_receipt_free(r);

  static const char doc[] = "{\"paper\": 384, \"elements\": [{\"text\": \"Hi\", \"bold\": true}, {\"cut\": \"full\"}]}";
  OrvanReceipt* from_json = NULL;
  char error[16] = "unchanged";
  printf("receipt.json=%d\n", orvan_receipt_from_json(doc, strlen(doc), NULL, &from_json, error, sizeof error));
  bytes = orvan_receipt_bytes(from_json, &size);
  PutHex("receipt.json.bytes", bytes, size);
  printf("receipt.json.error=%s\n", error);
  orvan_receipt_free(from_json);
  static const char bad[] = "{\"elements\": [{\"feed\": 300}]}";
  from_json = (OrvanReceipt*)1; /* anything but NULL: a failure must clear it */
  printf("receipt.json.bad=%d\n", orvan_receipt_from_json(bad, strlen(bad), "", &from_json, error, sizeof error));
  printf("receipt.json.bad.null=%d\n", from_json == NULL);
  printf("receipt.json.bad.error=%s\n", error);
  orvan_receipt_free(NULL);
  return 0;
}
