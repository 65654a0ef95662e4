/* A stand-in ws2_32.dll for the load-failure tests: its WSAStartup fails or
 * grants the version that ORVAN_FAKE_WSASTARTUP names ("fail", "2.2", "1.1"),
 * and every call that matters to loading is reported on standard output.
 * The rest exists only so that OrvanNetPrn.dll's imports resolve; none of
 * them runs during a load. */
#define WIN32_LEAN_AND_MEAN /* no winsock.h: this file defines those names */
#include <windows.h>

typedef struct {
  WORD wVersion;
  WORD wHighVersion;
  char rest[400 - 4]; /* at least as large as the real description */
} FakeWsaData;

static int g_failures_reported = 0;

static void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &written, NULL);
}

static void SayHex(const char* key, unsigned value) {
  char line[64];
  static const char digits[] = "0123456789ABCDEF";
  int n = 0;
  const char* k = key;
  while (*k) line[n++] = *k++;
  line[n++] = '=';
  for (int shift = 12; shift >= 0; shift -= 4) line[n++] = digits[(value >> shift) & 15];
  line[n++] = '\n';
  line[n] = '\0';
  Say(line);
}

int __stdcall WSAStartup(WORD version, FakeWsaData* data) {
  char mode[16] = "";
  GetEnvironmentVariableA("ORVAN_FAKE_WSASTARTUP", mode, sizeof mode);
  SayHex("fake.WSAStartup", version);
  if (lstrcmpA(mode, "fail") == 0) return 10091; /* WSASYSNOTREADY */
  WORD granted = lstrcmpA(mode, "2.2") == 0 ? 0x0202 : 0x0101;
  if (data != NULL) {
    data->wVersion = granted;
    data->wHighVersion = 0x0202;
  }
  return 0;
}

int __stdcall WSACleanup(void) {
  Say("fake.WSACleanup=1\n");
  return 0;
}

/* Not reached while loading; a call would be a fault of the test. */
static int Unexpected(const char* name) {
  if (!g_failures_reported++) {
    Say("fake.unexpected=");
    Say(name);
    Say("\n");
  }
  return -1;
}

int __stdcall WSAGetLastError(void) { return Unexpected("WSAGetLastError"); }
int __stdcall bind(UINT_PTR s, const void* a, int n) { (void)s; (void)a; (void)n; return Unexpected("bind"); }
int __stdcall closesocket(UINT_PTR s) { (void)s; return Unexpected("closesocket"); }
int __stdcall connect(UINT_PTR s, const void* a, int n) { (void)s; (void)a; (void)n; return Unexpected("connect"); }
int __stdcall getsockopt(UINT_PTR s, int l, int o, char* v, int* n) {
  (void)s; (void)l; (void)o; (void)v; (void)n;
  return Unexpected("getsockopt");
}
ULONG __stdcall htonl(ULONG v) { return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24); }
USHORT __stdcall htons(USHORT v) { return (USHORT)((v << 8) | (v >> 8)); }
ULONG __stdcall inet_addr(const char* t) { (void)t; return (ULONG)Unexpected("inet_addr"); }
int __stdcall ioctlsocket(UINT_PTR s, long c, ULONG* v) { (void)s; (void)c; (void)v; return Unexpected("ioctlsocket"); }
int __stdcall recv(UINT_PTR s, char* b, int n, int f) { (void)s; (void)b; (void)n; (void)f; return Unexpected("recv"); }
int __stdcall select(int n, void* r, void* w, void* e, const void* t) {
  (void)n; (void)r; (void)w; (void)e; (void)t;
  return Unexpected("select");
}
int __stdcall send(UINT_PTR s, const char* b, int n, int f) { (void)s; (void)b; (void)n; (void)f; return Unexpected("send"); }
int __stdcall sendto(UINT_PTR s, const char* b, int n, int f, const void* a, int l) {
  (void)s; (void)b; (void)n; (void)f; (void)a; (void)l;
  return Unexpected("sendto");
}
int __stdcall setsockopt(UINT_PTR s, int l, int o, const char* v, int n) {
  (void)s; (void)l; (void)o; (void)v; (void)n;
  return Unexpected("setsockopt");
}
UINT_PTR __stdcall socket(int af, int type, int protocol) {
  (void)af; (void)type; (void)protocol;
  return (UINT_PTR)Unexpected("socket");
}
UINT_PTR __stdcall WSASocketW(int af, int type, int protocol, void* info, unsigned group, DWORD flags) {
  (void)af; (void)type; (void)protocol; (void)info; (void)group; (void)flags;
  return (UINT_PTR)Unexpected("WSASocketW");
}
void __stdcall WSASetLastError(int error) { (void)error; Unexpected("WSASetLastError"); }
