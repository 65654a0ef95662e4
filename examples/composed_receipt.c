/* A receipt composed, not hand-encoded: OrvanReceipt makes the bytes. */
#include <stdio.h>

#include "OrvanReceipt.h"

int main(int argc, char** argv) {
  const char* printer = argc > 1 ? argv[1] : "192.0.2.10";
  const char url[] = "https://example.com/r/1042";
  OrvanReceipt* r = orvan_receipt_new(576); /* 80 mm paper; 384 for 58 mm */
  const unsigned char* bytes;
  size_t size;
  int error;

  if (r == NULL) return 1;
  orvan_receipt_encoding(r, "cp858"); /* with the euro sign */
  orvan_receipt_align(r, ORVAN_ALIGN_CENTER);
  orvan_receipt_style(r, ORVAN_STYLE_BOLD);
  orvan_receipt_size(r, 2, 2);
  orvan_receipt_text(r, "THE CORNER CAFE\n");
  orvan_receipt_style(r, 0);
  orvan_receipt_size(r, 1, 1);
  orvan_receipt_align(r, ORVAN_ALIGN_LEFT);
  orvan_receipt_line(r, "Flat white", "3.40 €");
  orvan_receipt_line(r, "Almond croissant", "2.90 €");
  orvan_receipt_rule(r, "-");
  /* 12 digits: the composer adds the check digit. */
  if (orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, "400638133393", 0, 0, 0) != ORVAN_OK)
    fprintf(stderr, "barcode: %s\n", orvan_receipt_error(r));
  orvan_receipt_align(r, ORVAN_ALIGN_CENTER);
  orvan_receipt_qr(r, url, sizeof url - 1, 0, 0); /* 0: 6-dot modules, level M */
  orvan_receipt_cut(r, 1);

  bytes = orvan_receipt_bytes(r, &size);
  error = orvan_print(printer, bytes, size, 0, 0);
  orvan_receipt_free(r);
  if (error != ORVAN_OK) {
    fprintf(stderr, "printing on %s: %s\n", printer, orvan_error_text(error));
    return 1;
  }
  printf("printed %lu bytes\n", (unsigned long)size);
  return 0;
}
