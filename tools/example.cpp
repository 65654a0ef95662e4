// A short tour of the library against a simulated printer on loopback.
#include <cstdio>
#include <cstring>
#include <string>

#include "OrvanNetPrn.h"
#include "printer_sim.h"

// Runs print, status and information requests in turn against the one simulator; a failed request
// does not stop the later ones, and only a failed start returns early.
int main() {
  orvan::sim::Config cfg;
  cfg.status_reply = {0x16, 0x00, 0x03, 0x00};  // paper near its end
  orvan::sim::PrinterSim printer(cfg);
  std::string error;
  if (!printer.Start(&error)) {
    std::fprintf(stderr, "example: simulator: %s\n", error.c_str());
    return 1;
  }
  const char* addr = printer.address().c_str();
  std::printf("simulated printer at %s\n", addr);

  char line[] = "Thank you for shopping!";
  int open = KasoNetWriteOpen(addr, 3, 5);
  // A failed open leaves this 0, which also makes the exit code 1.
  int wrote = open ? KasoNetWrite(line, static_cast<int>(std::strlen(line))) : 0;
  KasoNetWriteClose();
  // Printed() is read after this wait so that the count covers the whole job, provided the close
  // is seen before the wait runs out.
  printer.WaitFor([&] { return printer.PrintClosed() >= 1; }, 2000);
  const auto printed = printer.Printed();
  std::printf("print: open=%d write=%d, printer received %zu bytes\n", open, wrote, printed.size());

  char hex[2049] = {0};
  int st = KasoNetGetStatus(addr, hex, 3, 3);
  std::printf("status: %d hex=%s paper near end=%d paper end=%d cover open=%d\n", st, hex,
              IsPaperNearEnd(0), IsPaperEnd(0), IsCoverOpen(0));

  char first[811] = {0}, second[779] = {0};
  int info = GetManufacturerInfo(addr, first, second, 3);
  std::printf("info: %d \"%s\" \"%s\"\n", info, first, second);
  // All four results must be non-zero for exit code 0; the received byte count is only shown.
  return (open && wrote && st && info) ? 0 : 1;
}
