/*
 * OrvanNetPrn: network receipt printers over IPv4.
 *
 * Raw printing (TCP 9100), status (TCP 4000), device information (UDP 3000)
 * and discovery by broadcast. Addresses are dotted-decimal IPv4 text; limits
 * are whole seconds and must not be negative. Every call returns when its
 * exchange is over or its limit has run out. Buffers belong to the caller and
 * no size is passed, so each function states how much it may write.
 *
 * The print channel and the last status reply are shared by the whole
 * process without a lock: use the three print functions from one thread at a
 * time, and do not run two status queries at once or read the flags while one
 * runs. GetManufacturerInfo and NetGetPrinterIP may run on any number of
 * threads at once.
 */
#ifndef ORVANNETPRN_H
#define ORVANNETPRN_H

#include <stdint.h>

/* The same in OrvanPrint.h, so that a program may include both. */
#ifndef ORVAN_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define ORVAN_CALL __stdcall
#else
#define ORVAN_CALL
#endif
#endif

#ifndef ORVAN_EXPORT
#define ORVAN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the raw print channel to ADDRESS:9100, waiting at most connectSeconds;
 * sends then time out after sendSeconds (0: no limit). A channel already open
 * is closed when the new connection's socket replaces it, and also when
 * ADDRESS is not a dotted-decimal address (no socket is made for it); only
 * an empty ADDRESS or a negative limit leaves it open. 1 open, 0 failed. */
ORVAN_EXPORT int32_t ORVAN_CALL KasoNetWriteOpen(const char* address, int32_t connectSeconds,
                                                 int32_t sendSeconds);

/* First replaces the last character of TEXT (up to its NUL) by a line feed, in
 * place; then, if length > 0, sends length + 1 bytes from TEXT on the channel,
 * so TEXT must hold at least length + 1 readable bytes (its NUL when length is
 * its full length). 1 sent or nothing to send, 0 failed (channel closed). */
ORVAN_EXPORT int32_t ORVAN_CALL KasoNetWrite(char* text, int32_t length);

/* Closes the print channel if open. Always 1. The end waits for the printer:
 * our side is shut, whatever the printer sends is read and thrown away until
 * it closes its side, and only then is the socket closed, so that no unread
 * answer turns the close into a reset that throws away the end of the job.
 * That costs one round trip with a printer that reads the job and closes;
 * it waits at most the send limit given to KasoNetWriteOpen (10 seconds when
 * that was 0), counted from the last send that returned, with a printer that
 * is still printing from a full buffer or never closes. */
ORVAN_EXPORT int32_t ORVAN_CALL KasoNetWriteClose(void);

/* Asks ADDRESS:4000 for its status and writes two upper-case hex characters per
 * reply byte to STATUSHEX, no NUL: up to 2048 characters. Keeps the reply for
 * the flag functions. 1 reply received (possibly empty), 0 failed. */
ORVAN_EXPORT int32_t ORVAN_CALL KasoNetGetStatus(const char* address, char* statusHex,
                                                 int32_t connectSeconds, int32_t receiveSeconds);

/* Flags of the last status reply; the argument is ignored. Each answers 1 or 0. */
ORVAN_EXPORT int32_t ORVAN_CALL IsSingularity(int32_t unused);         /* status unusual: sound bit clear */
ORVAN_EXPORT int32_t ORVAN_CALL IsPaperEnd(int32_t unused);            /* paper at its end */
ORVAN_EXPORT int32_t ORVAN_CALL IsPaperNearEnd(int32_t unused);        /* paper near its end */
ORVAN_EXPORT int32_t ORVAN_CALL IsCoverOpen(int32_t unused);           /* cover open */
ORVAN_EXPORT int32_t ORVAN_CALL IsCashdrawerOpen(int32_t unused);      /* cash drawer open */
ORVAN_EXPORT int32_t ORVAN_CALL IsCuterError(int32_t unused);          /* cutter error */
ORVAN_EXPORT int32_t ORVAN_CALL PrinterBusy(int32_t unused);           /* printer busy */
ORVAN_EXPORT int32_t ORVAN_CALL RunFeedKey(int32_t unused);            /* feeding by feed key */
ORVAN_EXPORT int32_t ORVAN_CALL ExistRestoreError(int32_t unused);     /* recoverable error */
ORVAN_EXPORT int32_t ORVAN_CALL ExistAutoRestoreError(int32_t unused); /* auto-recoverable error */

/* Asks ADDRESS:3000 for its device information; copies the two manufacturer
 * texts, each with its NUL, to FIRST (up to 811 bytes) and SECOND (up to 779
 * bytes). 1 copied, 0 failed with both buffers untouched. */
ORVAN_EXPORT int32_t ORVAN_CALL GetManufacturerInfo(const char* address, char* first, char* second,
                                                    int32_t connectSeconds);

/* Broadcasts for printers and lists each reply's address text followed by "@",
 * then a NUL, in LIST: up to 1024 bytes (at most 63 entries of at most 15
 * characters). Returns the number listed; 0 also when a receive failed; -1
 * when the request could not be sent. LIST is untouched when nothing is listed. */
ORVAN_EXPORT int32_t ORVAN_CALL NetGetPrinterIP(char* list);

#ifdef __cplusplus
}
#endif

#endif /* ORVANNETPRN_H */
