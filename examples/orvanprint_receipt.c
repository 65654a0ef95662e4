/* A new program: OrvanPrint, with exact bytes and a reason for every failure. */
#include <stdio.h>

#include "OrvanPrint.h"

int main(int argc, char** argv) {
  const char* printer = argc > 1 ? argv[1] : "192.0.2.10";
  const char line[] = "Coffee        2.40\n";
  const unsigned char cut[] = {0x1D, 0x56, 0x00}; /* full cut; its last byte is 0 */
  OrvanChannel* channel = NULL;
  OrvanStatus status;

  int error = orvan_open(printer, 0, 0, &channel); /* 0: the default limits */
  if (error == ORVAN_OK) error = orvan_send(channel, line, sizeof line - 1);
  if (error == ORVAN_OK) error = orvan_send(channel, cut, sizeof cut);
  /* Also after an error, also NULL; OK only once the printer has the whole job. */
  const int ended = orvan_close(channel);
  if (error == ORVAN_OK) error = ended;
  if (error != ORVAN_OK) {
    fprintf(stderr, "printing on %s: %s\n", printer, orvan_error_text(error));
    return 1;
  }

  error = orvan_status(printer, 0, 0, &status);
  if (error != ORVAN_OK) {
    fprintf(stderr, "status of %s: %s\n", printer, orvan_error_text(error));
    return 1;
  }
  if (status.flags & ORVAN_FLAG_PAPER_NEAR_END) puts("paper near its end");
  printf("status %s\n", status.hex);
  return 0;
}
