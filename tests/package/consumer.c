/* A caller of the installed library, built once through find_package and
 * once through pkg-config: prints on, asks the status of and reads the device
 * information of the printer at argv[1], and reports what the exports
 * answered in one line. Plain C, so the header is checked as C too. */
#include <stdio.h>
#include <string.h>

#include <OrvanNetPrn.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer ADDRESS\n");
    return 2;
  }
  const char* address = argv[1];

  char line[] = "package consumer";
  int opened = KasoNetWriteOpen(address, 3, 3);
  int wrote = opened ? KasoNetWrite(line, (int)strlen(line)) : 0;
  KasoNetWriteClose();

  char hex[2049];
  memset(hex, 0, sizeof hex);
  int status = KasoNetGetStatus(address, hex, 3, 3);

  char first[811] = "", second[779] = "";
  int info = GetManufacturerInfo(address, first, second, 3);

  printf("open=%d write=%d status=%d hex=%s near_end=%d paper_end=%d cover_open=%d info=%d first=%s second=%s\n",
         opened, wrote, status, hex, IsPaperNearEnd(0), IsPaperEnd(0), IsCoverOpen(0), info, first, second);
  return 0;
}
