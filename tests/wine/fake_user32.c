/* A stand-in user32.dll for the load-failure tests: MessageBoxW reports its
 * text, caption and type on standard output and returns as if OK had been
 * pressed, so no person is needed; LoadStringW reads the module's string
 * table the way the system does. These are the only user32 functions that
 * OrvanNetPrn.dll and dll_probe.exe import. */
#define _USER32_ /* winuser.h declares these as defined here, not imported */
#include <windows.h>

static void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &written, NULL);
}

/* KEY=<UTF-16 code units as 4 hex digits each> */
static void SayText(const char* key, const WCHAR* text) {
  static const char digits[] = "0123456789ABCDEF";
  char unit[5];
  Say(key);
  Say("=");
  for (; text != NULL && *text; ++text) {
    for (int i = 0; i < 4; ++i) unit[i] = digits[(*text >> (12 - 4 * i)) & 15];
    unit[4] = '\0';
    Say(unit);
  }
  Say("\n");
}

int __stdcall MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type) {
  char line[48];
  static const char digits[] = "0123456789ABCDEF";
  (void)owner;
  SayText("box.text", text);
  SayText("box.caption", caption);
  lstrcpyA(line, "box.type=");
  for (int i = 0; i < 8; ++i) line[9 + i] = digits[(type >> (28 - 4 * i)) & 15];
  line[17] = '\n';
  line[18] = '\0';
  Say(line);
  return IDOK;
}

int __stdcall LoadStringW(HINSTANCE module, UINT id, WCHAR* buffer, int size) {
  /* Strings live in blocks of 16, each a length-prefixed UTF-16 text. */
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id / 16 + 1), MAKEINTRESOURCEW(6));
  if (found == NULL || buffer == NULL || size <= 0) return 0;
  const WCHAR* p = (const WCHAR*)LockResource(LoadResource(module, found));
  if (p == NULL) return 0;
  for (UINT i = 0; i < (id & 15); ++i) p += 1 + *p;
  int n = *p < size ? *p : size - 1;
  for (int i = 0; i < n; ++i) buffer[i] = p[1 + i];
  buffer[n] = 0;
  return n;
}
