/* A caller of the installed OrvanPrint, built through find_package's
 * OrvanNetPrn::OrvanPrint: asks the status and the device information of the
 * printer at argv[1] and reports the results in one line. */
#include <stdio.h>

#include <OrvanPrint.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: print_consumer ADDRESS\n");
    return 2;
  }
  static OrvanStatus status;
  int got = orvan_status(argv[1], 3000, 3000, &status);
  char first[64], second[64];
  int info = orvan_info(argv[1], 3000, first, sizeof first, second, sizeof second);
  printf("version=%s status=%d hex=%s flags=%03X info=%d first=%s second=%s\n", orvan_version(), got,
         status.hex, status.flags, info, first, second);
  return 0;
}
