/*
 * OrvanReceipt: receipts composed into ESC/POS bytes, part of the OrvanPrint
 * library. Nothing here does I/O but orvan_receipt_from_json(), which reads
 * the image files that a document names: send the bytes with orvan_print().
 *
 * A receipt is a list of elements encoded, as each is added, for a paper
 * width in dots (a multiple of 8 from 256 to 1024; 576 is 80 mm paper at
 * 203 dpi, 384 is 58 mm). Text is measured in dots, never in bytes: font A
 * cells are 12 x 24 dots, font B 9 x 17, CJK characters 24 x 24, each times
 * the character size; a text wider than the line wraps at a space where
 * there is one, at the last character that fits where there is none.
 *
 * Every function but the constructors returns ORVAN_OK or ORVAN_E_ARGUMENT
 * (OrvanPrint.h); a refused element adds no byte, and orvan_receipt_error()
 * says why. A receipt belongs to its caller: different receipts may be used
 * on different threads at once, one receipt by one thread at a time.
 *
 * The style, size, alignment and encoding hold for every element after them
 * until changed. The commands that set them are written just before the
 * first element that they change, so that a setting nothing uses costs no
 * byte. The code page (ESC t) and Chinese mode (FS &, FS .) are switched
 * only before a character that needs them: ASCII prints the same in every
 * code page and in Chinese mode.
 */
#ifndef ORVANRECEIPT_H
#define ORVANRECEIPT_H

#include <stddef.h>

#include "OrvanPrint.h"

#ifdef __cplusplus
extern "C" {
#endif

/* orvan_receipt_style(): any of these, or 0 for plain text. */
#define ORVAN_STYLE_BOLD 0x01u      /* ESC E */
#define ORVAN_STYLE_UNDERLINE 0x02u /* ESC -, one dot */
#define ORVAN_STYLE_INVERT 0x04u    /* GS B: white on black */
#define ORVAN_STYLE_FONT_B 0x08u    /* ESC M 1: 9 x 17 cells instead of 12 x 24 */

/* orvan_receipt_align(): ESC a, for text, barcodes, QR codes and images. */
#define ORVAN_ALIGN_LEFT 0
#define ORVAN_ALIGN_CENTER 1
#define ORVAN_ALIGN_RIGHT 2

/* orvan_receipt_barcode(): the symbologies, each sent as GS k form B. */
#define ORVAN_BARCODE_UPCA 1    /* 11 digits, or 12 with the check digit */
#define ORVAN_BARCODE_UPCE 2    /* 6 digits (number system 0), 7 (0 or 1 first), or 8 with the check digit */
#define ORVAN_BARCODE_EAN13 3   /* 12 digits, or 13 with the check digit */
#define ORVAN_BARCODE_EAN8 4    /* 7 digits, or 8 with the check digit */
#define ORVAN_BARCODE_CODE39 5  /* 0-9 A-Z space $ % + - . / (the printer adds the * at each end) */
#define ORVAN_BARCODE_ITF 6     /* an even number of digits */
#define ORVAN_BARCODE_CODABAR 7 /* A-D, then 0-9 - $ : / . +, then A-D */
#define ORVAN_BARCODE_CODE93 8  /* any text of ASCII 0-127 */
#define ORVAN_BARCODE_CODE128 9 /* any text of ASCII 0-127: the code sets of the shortest symbol */

/* Where a barcode's text is printed (GS H); 0 means ORVAN_TEXT_BELOW. */
#define ORVAN_TEXT_NONE 1
#define ORVAN_TEXT_ABOVE 2
#define ORVAN_TEXT_BELOW 3
#define ORVAN_TEXT_BOTH 4

/* QR error correction levels; 0 means ORVAN_QR_M. */
#define ORVAN_QR_L 1 /* 7% of the symbol may be lost */
#define ORVAN_QR_M 2 /* 15% */
#define ORVAN_QR_Q 3 /* 25% */
#define ORVAN_QR_H 4 /* 30% */

/* orvan_receipt_image() flags; 0: Floyd-Steinberg dithering, sent as GS v 0. */
#define ORVAN_IMAGE_THRESHOLD 0x01u /* black where a pixel is below 128, instead of dithering */
#define ORVAN_IMAGE_COLUMNS 0x02u   /* ESC * 24-dot double density, for printers that print GS v 0 as garbage */

typedef struct OrvanReceipt OrvanReceipt;

/* A new receipt for paper DOTS wide (0: 576), holding ESC @; NULL for a
 * width that is not a multiple of 8 from 256 to 1024, or without memory.
 * The caller frees it with orvan_receipt_free(). */
ORVAN_EXPORT OrvanReceipt* ORVAN_CALL orvan_receipt_new(int dots);

/* Frees R; NULL does nothing. */
ORVAN_EXPORT void ORVAN_CALL orvan_receipt_free(OrvanReceipt* r);

/* Why the last call on R failed, "" after a success; valid until the next
 * call on R. Never NULL (for a NULL R: a text that says so). */
ORVAN_EXPORT const char* ORVAN_CALL orvan_receipt_error(const OrvanReceipt* r);

/* Selects the encoding of the text after it: "cp437" (the default, ESC t 0),
 * "cp858" (ESC t 19, with the euro sign), "cp1252" (ESC t 16), "cp866"
 * (ESC t 17) or "gb18030" (Chinese mode, two-byte codes; ASCII as itself).
 * A character that the encoding lacks, or that needs a four-byte GB18030
 * code, is sent as '?' and counted (orvan_receipt_unmapped). */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_encoding(OrvanReceipt* r, const char* name);

/* Sets the ORVAN_STYLE_* bits of the text after it; 0 is plain. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_style(OrvanReceipt* r, unsigned style);

/* Sets the character size, 1 to 8 times in each direction (GS !). */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_size(OrvanReceipt* r, int width, int height);

/* Sets the alignment (ORVAN_ALIGN_*) of the lines and pictures after it; it
 * takes effect at the start of the next line. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_align(OrvanReceipt* r, int align);

/* Adds UTF-8 text, wrapped to the paper. '\n' ends a line and '\t' moves to
 * the next tab stop (the printer's own, every 96 dots: 8 cells of font A at
 * its plain size); any other control character, or text
 * that is not UTF-8, is refused. Text without a final '\n' leaves its line
 * open for the next text. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_text(OrvanReceipt* r, const char* utf8);

/* Adds one line with LEFT at the left and RIGHT flush right, at least one
 * space between them, whatever the alignment. When they do not fit, LEFT
 * wraps and RIGHT stands flush right on its last line. Either may be "". */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_line(OrvanReceipt* r, const char* left, const char* right);

/* Adds a line filled with the one character UTF8_CHAR, such as "-" or "=". */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_rule(OrvanReceipt* r, const char* utf8_char);

/* Prints the open line, if any, and feeds LINES lines, 0 to 255 (ESC d). */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_feed(OrvanReceipt* r, int lines);

/* Adds a barcode of SYMBOLOGY (ORVAN_BARCODE_*) holding DATA, HEIGHT_DOTS
 * high (1-255, 0: 80), with modules MODULE_DOTS wide (1-6, 0: 2), its text
 * at TEXT_POSITION (ORVAN_TEXT_*, 0: below). Data that the symbology cannot
 * hold, a wrong check digit, or a symbol wider than the paper is refused. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_barcode(OrvanReceipt* r, int symbology, const char* data,
                                                  int height_dots, int module_dots, int text_position);

/* Adds a QR code (model 2) holding SIZE bytes of DATA, with modules
 * MODULE_DOTS wide (1-16, 0: 6) at LEVEL (ORVAN_QR_*, 0: M). Data that no
 * QR version holds at that level in the densest mode it allows (numeric,
 * alphanumeric or byte), or a symbol wider than the paper, is refused. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_qr(OrvanReceipt* r, const void* data, size_t size, int module_dots,
                                             int level);

/* Adds a picture of WIDTH x HEIGHT grey pixels (0 black, 255 white), rows
 * STRIDE bytes apart (0: WIDTH). A picture wider than the paper is scaled
 * down to its width, keeping the aspect; none is scaled up. FLAGS: any of
 * ORVAN_IMAGE_*. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_image(OrvanReceipt* r, const unsigned char* grey, int width, int height,
                                                int stride, unsigned flags);

/* Prints the open line, if any, feeds the paper to the cutter and cuts it:
 * fully (PARTIAL 0) or leaving a point uncut (otherwise). */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_cut(OrvanReceipt* r, int partial);

/* Pulses the cash drawer at connector pin PIN (2 or 5) for ON_MS
 * milliseconds (1-510, rounded to the printer's 2 ms unit), then waits as
 * long (ESC p). */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_drawer(OrvanReceipt* r, int pin, int on_ms);

/* Adds SIZE bytes exactly as they are. The composer does not read them: a
 * style or line they change is not known to the elements after them. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_raw(OrvanReceipt* r, const void* bytes, size_t size);

/* The receipt's bytes so far, *SIZE of them (when SIZE is not NULL); valid
 * until the next call on R. NULL, and *SIZE 0, for a NULL R. */
ORVAN_EXPORT const unsigned char* ORVAN_CALL orvan_receipt_bytes(const OrvanReceipt* r, size_t* size);

/* How many characters have been sent as '?' so far. */
ORVAN_EXPORT unsigned ORVAN_CALL orvan_receipt_unmapped(const OrvanReceipt* r);

/* Composes the receipt that JSON (SIZE bytes of UTF-8) describes, in the
 * format of docs/receipt-format.md; image paths are relative to FOLDER (NULL
 * or "": the current folder). On ORVAN_OK *RECEIPT is a new receipt for the
 * caller to free; otherwise *RECEIPT is NULL and ERROR (ERROR_SIZE bytes,
 * cut to fit and NUL-terminated, when not NULL) names the element and field,
 * such as "elements[3].barcode: EAN-13 takes 12 or 13 digits".
 * ORVAN_E_ARGUMENT: a malformed document, an unknown key or element, or a
 * bad value. ORVAN_E_FILE: an image file that cannot be read. */
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_from_json(const char* json, size_t size, const char* folder,
                                                    OrvanReceipt** receipt, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* ORVANRECEIPT_H */
