/*
 * OrvanPrint: network receipt printers over IPv4, for new programs.
 *
 * Raw printing (TCP 9100), status (TCP 4000, or real-time status over the
 * print connection on any ESC/POS printer), device information (UDP 3000)
 * and discovery by broadcast, as in OrvanNetPrn.h, but:
 *  - bytes are sent exactly as given (NULs included, nothing added);
 *  - no state is shared between calls: every function may run on any number
 *    of threads at once, and a channel is used by one thread at a time;
 *  - every function returns ORVAN_OK or an error code that tells why, and
 *    orvan_error_text() turns it into words;
 *  - limits are milliseconds; 0 or less means the default (connect 3000,
 *    send 10000, reply 5000, real-time reply 1000, device information 3000,
 *    discovery 3000). The send limit bounds each wait for the printer to
 *    take more bytes.
 *
 * An address is strict dotted-decimal IPv4 ("192.0.2.10": four decimal
 * numbers 0-255 without leading zeros, nothing else), optionally followed by
 * ":port" (1-65535, no leading zero); without a port, the service's own
 * (9100, 4000, 3000). 255.255.255.255 is accepted only as a discovery
 * broadcast. Any other text is ORVAN_E_ADDRESS, before any socket exists.
 *
 * Memory that a function writes into belongs to the caller, whose sizes are
 * passed in; nothing is written past them. A channel is the library's until
 * orvan_close() frees it.
 */
#ifndef ORVANPRINT_H
#define ORVANPRINT_H

#include <stddef.h>

/* The same in OrvanNetPrn.h, so that a program may include both. */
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

#define ORVAN_OK 0
#define ORVAN_E_ARGUMENT 1    /* a null pointer, or a size that cannot be */
#define ORVAN_E_ADDRESS 2     /* not dotted-decimal IPv4 with an optional ":port" (1-65535) */
#define ORVAN_E_REFUSED 3     /* nothing listens on that port */
#define ORVAN_E_UNREACHABLE 4 /* no route to the printer */
#define ORVAN_E_TIMEOUT 5     /* the connect or send limit ran out; from orvan_close, the printer did not confirm the end of the job */
#define ORVAN_E_CLOSED 6      /* the printer closed or reset the connection */
#define ORVAN_E_NO_REPLY 7    /* connected and asked, but no reply within the reply limit */
#define ORVAN_E_SYSTEM 8      /* anything else the platform reported */
#define ORVAN_E_PROTOCOL 9    /* the printer's reply breaks the protocol (a device-information reply over 1024 bytes) */
#define ORVAN_E_FILE 10       /* a local file (an image a receipt names) could not be read */

/* A short English text for an error code (ORVAN_OK included), such as
 * "connection refused". Never null, also for codes this version does not
 * know; the text is static and must not be freed. */
ORVAN_EXPORT const char* ORVAN_CALL orvan_error_text(int error);

/* The library's version as text, such as "1.2.0"; static, never null. */
ORVAN_EXPORT const char* ORVAN_CALL orvan_version(void);

/* ---------------------------------------------------------- raw printing */

typedef struct OrvanChannel OrvanChannel;

/* Opens a raw print connection to ADDRESS (port 9100 by default), waiting at
 * most CONNECT_MS; SEND_MS bounds each later wait for the printer to take
 * bytes. On ORVAN_OK *CHANNEL is a new channel that the caller frees with
 * orvan_close(); on an error it is set to NULL. */
ORVAN_EXPORT int ORVAN_CALL orvan_open(const char* address, int connect_ms, int send_ms,
                                       OrvanChannel** channel);

/* Sends all SIZE bytes from DATA exactly as they are, or fails. SIZE 0 sends
 * nothing and is ORVAN_OK (DATA may then be NULL). ORVAN_OK means that the
 * system took the bytes, not yet that the printer has them: only
 * orvan_close() says that. Each wait for the printer to take more is bounded
 * by the send limit, so a call takes at most about the send limit for every
 * block of the system's buffer size that the printer is slow to take. After
 * an error the connection is closed at once (bytes sent before may or may
 * not have reached the printer) and every later send, of any size, gives
 * ORVAN_E_CLOSED; the caller still frees the channel with orvan_close(). */
ORVAN_EXPORT int ORVAN_CALL orvan_send(OrvanChannel* channel, const void* data, size_t size);

/* Ends the job and frees CHANNEL, also after an error. orvan_close(NULL)
 * does nothing and is ORVAN_OK.
 *
 * The printer talks back (it answers DLE EOT n wherever those bytes are in
 * the data, and sends automatic status after GS a), and a socket closed with
 * received bytes unread is reset by the system; a reset throws away what
 * the printer had received but not yet read, so the end of the job would be
 * lost. So the connection ends as HTTP servers end theirs: our side is shut,
 * everything the printer sends is read and thrown away (nothing of it is
 * looked at) until the printer closes its side, and only then is the socket
 * closed. The wait is bounded by the channel's send limit (10000 ms when 0
 * or less was given), counted from when the last send, or the last
 * orvan_channel_status, returned. A printer that reads the job and closes
 * costs one round trip; one that is still working through a full buffer
 * (paper out) holds the call until it has read the rest or the limit runs
 * out.
 *
 *  - ORVAN_OK: the printer read every byte and closed its side: the job is
 *    in the printer, whole.
 *  - ORVAN_E_TIMEOUT: the printer did not confirm the end of the job: every
 *    byte was sent but it had not closed its side when the limit ran out.
 *    What the printer sent until then is read first, so that the close
 *    finds nothing unread and ends without a reset (unless the printer is
 *    still sending at that moment); the job may still print whole, but
 *    nothing says so.
 *  - ORVAN_E_CLOSED: the printer reset the connection, also when the reset
 *    came after the last send returned: what it had not read is lost, so
 *    the job has not printed whole.
 *  - ORVAN_E_SYSTEM: the platform failed the wait or the read.
 *
 * A connection that an earlier error closed is freed at once, with ORVAN_OK:
 * that error was the job's answer. */
ORVAN_EXPORT int ORVAN_CALL orvan_close(OrvanChannel* channel);

/* orvan_open, orvan_send and orvan_close in one call: ORVAN_OK only when
 * the printer confirmed the end of the job. A failed send is returned as it
 * is, with the connection closed at once (no wait for the end); otherwise
 * the answer is orvan_close()'s. It takes at most the connect limit, the
 * sends' waits and the end's wait of up to the send limit. */
ORVAN_EXPORT int ORVAN_CALL orvan_print(const char* address, const void* data, size_t size,
                                        int connect_ms, int send_ms);

/* ---------------------------------------------------------------- status */

/* One bit each in OrvanStatus.flags. For a port-4000 reply (orvan_status),
 * each of the first ten is set exactly when the OrvanNetPrn flag function
 * named beside it answers 1 for the same reply; real-time status (below)
 * reads the same ten from its own bytes. The last has no OrvanNetPrn
 * function: only real-time status reports it. */
#define ORVAN_FLAG_UNUSUAL (1u << 0)          /* IsSingularity */
#define ORVAN_FLAG_PAPER_END (1u << 1)        /* IsPaperEnd */
#define ORVAN_FLAG_PAPER_NEAR_END (1u << 2)   /* IsPaperNearEnd */
#define ORVAN_FLAG_COVER_OPEN (1u << 3)       /* IsCoverOpen */
#define ORVAN_FLAG_DRAWER_OPEN (1u << 4)      /* IsCashdrawerOpen */
#define ORVAN_FLAG_CUTTER_ERROR (1u << 5)     /* IsCuterError */
#define ORVAN_FLAG_BUSY (1u << 6)             /* PrinterBusy */
#define ORVAN_FLAG_FEED_KEY (1u << 7)         /* RunFeedKey */
#define ORVAN_FLAG_RECOVERABLE (1u << 8)      /* ExistRestoreError */
#define ORVAN_FLAG_AUTO_RECOVERABLE (1u << 9) /* ExistAutoRestoreError */
#define ORVAN_FLAG_UNRECOVERABLE (1u << 10)   /* an error that needs the printer switched off or repaired */

typedef struct OrvanStatus {
  unsigned flags;              /* ORVAN_FLAG_* bits */
  unsigned char reply[1024];   /* the reply bytes; zero after reply_size */
  int reply_size;              /* 1 to 1024 */
  char hex[2049];              /* the reply as upper-case hex, two characters a byte, then a NUL */
} OrvanStatus;

/* Asks ADDRESS (port 4000 by default) for its status: connects within
 * CONNECT_MS, sends the request, and takes what one receive returns within
 * REPLY_MS (at most 1024 bytes; the rest of a longer reply is not read).
 * Fills *STATUS on ORVAN_OK; on an error *STATUS is all zero. A printer that
 * closes without answering is ORVAN_E_NO_REPLY, one that resets the
 * connection instead of answering ORVAN_E_CLOSED. */
ORVAN_EXPORT int ORVAN_CALL orvan_status(const char* address, int connect_ms, int reply_ms,
                                         OrvanStatus* status);

/* Real-time status, for any ESC/POS printer, over its print port: DLE EOT 1
 * to 4 (10 04 01 10 04 02 10 04 03 10 04 04) in one write, and one reply
 * byte to each, in order. Flow control (XON 11, XOFF 13) and automatic
 * status frames that the printer sends meanwhile are passed over; bytes that
 * were already waiting before the query are thrown away unread, so that a
 * late answer to an earlier question is never taken for this one's. Any
 * other byte is ORVAN_E_PROTOCOL; fewer than four replies within REPLY_MS
 * (default 1000), counted from the look for waiting bytes on, is
 * ORVAN_E_NO_REPLY; a close or reset is ORVAN_E_CLOSED. On ORVAN_OK, reply
 * and hex hold the four bytes r1 to r4 (reply_size 4) and flags the
 * ORVAN_FLAG_* bits read from them; on an error *STATUS is all zero. The
 * flags (bit 0 is the lowest): UNUSUAL r2 bit 6 (an error), PAPER_END r4 bit
 * 5, PAPER_NEAR_END r4 bit 2 or 3, COVER_OPEN r2 bit 2, DRAWER_OPEN r1 bit 2
 * clear, CUTTER_ERROR r3 bit 3, BUSY r1 bit 3 (offline), FEED_KEY r2 bit 3,
 * RECOVERABLE r3 bit 2, AUTO_RECOVERABLE r3 bit 6, UNRECOVERABLE r3 bit 5.
 *
 * A printer whose receive buffer is full (the paper ran out in the middle of
 * a large job) cannot take the query in: the answer is then ORVAN_E_TIMEOUT
 * on the query's send or ORVAN_E_NO_REPLY. */

/* Connects to ADDRESS (port 9100 by default) within CONNECT_MS, asks, and
 * closes; REPLY_MS bounds the query's send as well. Address and connect
 * errors as for orvan_status. A fresh connection has no earlier answer
 * waiting, but a printer that sends a byte of its own right after accepting
 * the connection is read the same way: thrown away if it is there before the
 * query goes out, taken for an answer (or refused as ORVAN_E_PROTOCOL) if it
 * comes later. */
ORVAN_EXPORT int ORVAN_CALL orvan_realtime_status(const char* address, int connect_ms, int reply_ms,
                                                  OrvanStatus* status);

/* Asks on an open print channel, between sends, so that a printer that takes
 * one connection at a time gets its job and the questions about it on the
 * same one. The query goes out under the channel's send limit, as any send.
 * After ORVAN_E_NO_REPLY with no byte of the answer read, the channel stays
 * open and usable (a printer that answers the query later has its answer
 * thrown away by the next call, if it is there by then); if part of the
 * answer was read (the rest could still come, and be taken for the next
 * answer), the connection is closed, as after any other error, and every
 * later send or status gives ORVAN_E_CLOSED. A null CHANNEL is
 * ORVAN_E_ARGUMENT. Queries that the channel's own sends held (10 04 n, n = 1
 * to 4, anywhere, also split across sends) and whose replies it has not yet
 * read or thrown away are answered ahead of this one: that many replies are
 * expected first, and the last four read are the answer; when the limit runs
 * out with four or more read but fewer than expected (a printer that does
 * not answer queries inside image data), the last four are the answer too. */
ORVAN_EXPORT int ORVAN_CALL orvan_channel_status(OrvanChannel* channel, int reply_ms, OrvanStatus* status);

/* ---------------------------------------------------- device information */

/* Asks ADDRESS (port 3000 by default) for its device information and waits
 * at most LIMIT_MS for the reply. Copies the two manufacturer texts into
 * FIRST (FIRST_SIZE bytes) and SECOND (SECOND_SIZE bytes), each cut to fit and
 * always ending with a NUL; both sizes must be at least 1. Each text is read
 * as OrvanNetPrn's GetManufacturerInfo reads it (from its offset to its first
 * NUL, never past the reply), so a reply too short to hold a text gives an
 * empty text and is still ORVAN_OK. A reply longer than 1024 bytes is
 * ORVAN_E_PROTOCOL; a port that the printer's system refuses is
 * ORVAN_E_REFUSED. On an error both buffers hold an empty text. */
ORVAN_EXPORT int ORVAN_CALL orvan_info(const char* address, int limit_ms, char* first,
                                       size_t first_size, char* second, size_t second_size);

/* ------------------------------------------------------------- discovery */

/* Called once for each printer found, with the address text it reports
 * (NUL-terminated, valid only during the call) and the caller's CONTEXT. The
 * text is the printer's own, as it wrote it into its reply (up to 960
 * characters, not checked to be an address). */
typedef void(ORVAN_CALL* OrvanFound)(const char* address, void* context);

/* Broadcasts the device-information request to BROADCAST (NULL:
 * 255.255.255.255; port 3000 by default) and listens for WAIT_MS in all,
 * however often printers answer. FOUND, which may be NULL, is called on the
 * calling thread once per distinct address text that printers report, in the
 * order the replies come; a printer that answers twice is one printer. A
 * reply that holds no address text, or that is longer than 1024 bytes, is
 * passed over. *COUNT, when COUNT is not NULL, gets the number found (also
 * on an error, with what was found until then). */
ORVAN_EXPORT int ORVAN_CALL orvan_discover(const char* broadcast, int wait_ms, OrvanFound found,
                                           void* context, int* count);

#ifdef __cplusplus
}
#endif

#endif /* ORVANPRINT_H */
