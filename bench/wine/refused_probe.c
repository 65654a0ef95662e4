/*
 * Failure latency of the DLL's print-channel open, run under Wine against
 * simulators on this host's loopback:
 *
 *   orvan_wine_probe REFUSED STALLED [REFUSALS [STALLS]]
 *
 * REFUSED is an address with nothing on the print port, STALLED one whose
 * handshakes never complete. Prints one line per measurement:
 *   refused lib|raw MEDIAN_US MIN_US MAX_US COUNT
 *   stalled lib MEDIAN_MS MAX_MS COUNT LIMIT_S
 * where raw is a plain Winsock connect to the same address.
 */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int(__stdcall* OpenFn)(const char*, int, int);
typedef int(__stdcall* CloseFn)(void);

static double Now(void) {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart / (double)f.QuadPart;
}

static int Ascending(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double Median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, Ascending);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s REFUSED STALLED [REFUSALS [STALLS]]\n", argv[0]);
    return 2;
  }
  const char* refused = argv[1];
  const char* stalled = argv[2];
  const int refusals = Clamp(argc > 3 ? atoi(argv[3]) : 200, 1, 10000);
  const int stalls = Clamp(argc > 4 ? atoi(argv[4]) : 3, 0, 10);
  const int limit_s = 1;

  HMODULE dll = LoadLibraryA("OrvanNetPrn.dll");
  if (dll == NULL) {
    fprintf(stderr, "cannot load OrvanNetPrn.dll (error %lu)\n", (unsigned long)GetLastError());
    return 2;
  }
  FARPROC open_proc = GetProcAddress(dll, "KasoNetWriteOpen");
  FARPROC close_proc = GetProcAddress(dll, "KasoNetWriteClose");
  if (open_proc == NULL || close_proc == NULL) {
    fprintf(stderr, "the DLL lacks KasoNetWriteOpen or KasoNetWriteClose\n");
    return 2;
  }
  OpenFn open_channel;
  CloseFn close_channel;
  memcpy(&open_channel, &open_proc, sizeof open_channel);
  memcpy(&close_channel, &close_proc, sizeof close_channel);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    fprintf(stderr, "WSAStartup failed\n");
    return 2;
  }

  double* t = (double*)malloc(sizeof(double) * (size_t)refusals);
  if (t == NULL) return 2;
  int status = 0;

  for (int i = 0; i < refusals; ++i) {
    const double start = Now();
    const int r = open_channel(refused, limit_s, 1);
    t[i] = Now() - start;
    if (r != 0) {
      fprintf(stderr, "open of %s succeeded; nothing should listen there\n", refused);
      close_channel();
      status = 1;
      break;
    }
  }
  if (status == 0) {
    const double med = Median(t, refusals);
    printf("refused lib %.1f %.1f %.1f %d\n", med * 1e6, t[0] * 1e6, t[refusals - 1] * 1e6, refusals);
  }

  struct sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9100);
  peer.sin_addr.s_addr = inet_addr(refused);
  for (int i = 0; i < refusals && status == 0; ++i) {
    const double start = Now();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int r = s == INVALID_SOCKET ? 0 : connect(s, (const struct sockaddr*)&peer, sizeof peer);
    if (s != INVALID_SOCKET) closesocket(s);
    t[i] = Now() - start;
    if (s == INVALID_SOCKET || r == 0) {
      fprintf(stderr, "raw connect to %s did not fail as refused\n", refused);
      status = 1;
    }
  }
  if (status == 0) {
    const double med = Median(t, refusals);
    printf("refused raw %.1f %.1f %.1f %d\n", med * 1e6, t[0] * 1e6, t[refusals - 1] * 1e6, refusals);
  }

  if (stalls > 0 && status == 0) {
    double over[10];
    for (int i = 0; i < stalls; ++i) {
      const double start = Now();
      const int r = open_channel(stalled, limit_s, 1);
      over[i] = Now() - start - limit_s;
      if (r != 0) {
        fprintf(stderr, "open of %s succeeded; its handshakes should never complete\n", stalled);
        close_channel();
        status = 1;
        break;
      }
    }
    if (status == 0) {
      const double med = Median(over, stalls);
      printf("stalled lib %.2f %.2f %d %d\n", med * 1e3, over[stalls - 1] * 1e3, stalls, limit_s);
    }
  }

  free(t);
  WSACleanup();
  return status;
}
