/* An existing point-of-sale program: the sixteen exports of OrvanNetPrn. */
#include <stdio.h>
#include <string.h>

#include "OrvanNetPrn.h"

int main(int argc, char** argv) {
  const char* printer = argc > 1 ? argv[1] : "192.0.2.10";
  char line[] = "Coffee        2.40\n";
  char hex[2049] = {0}; /* the status text comes without a NUL */

  if (!KasoNetWriteOpen(printer, 3, 10)) { /* limits in whole seconds */
    fprintf(stderr, "no printer at %s\n", printer);
    return 1;
  }
  /* KasoNetWrite sends LENGTH + 1 bytes, the last character of the text
     turned into a line feed: pass one less to send the line as it is. */
  if (!KasoNetWrite(line, (int)strlen(line) - 1)) fprintf(stderr, "print failed\n");
  KasoNetWriteClose();

  if (!KasoNetGetStatus(printer, hex, 3, 5)) {
    fprintf(stderr, "no status from %s\n", printer);
    return 1;
  }
  if (IsPaperNearEnd(0)) puts("paper near its end"); /* from the last status */
  printf("status %s\n", hex);
  return 0;
}
