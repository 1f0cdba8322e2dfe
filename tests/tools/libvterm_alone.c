// libvterm alone, in a process of its own: a screen of ROWS x COLS set up as
// the screen model sets it up takes BYTES, then, when given, is resized to
// THEN_ROWS x THEN_COLS and takes THEN; the bytes come as hex digits. The
// screen guard's tests run the output they say libvterm cannot take through
// it: whether a heap fault shows (glibc's checks on free, a crash) then
// depends on this small program's heap alone, not on what the test binary's
// code left on its own.
//   qarn-test-libvterm-alone ROWS COLS HEX [THEN_ROWS THEN_COLS THEN_HEX]
#include <vterm.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void ignore_output(const char *bytes, size_t len, void *user) {
  (void)bytes;
  (void)len;
  (void)user;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `hex` in place; answers the length, or -1 on a bad digit.
static long unhex(char *hex) {
  size_t len = strlen(hex);
  if (len % 2 != 0) return -1;
  for (size_t i = 0; i < len; i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    hex[i / 2] = (char)(hi * 16 + lo);
  }
  return (long)(len / 2);
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: %s ROWS COLS HEX [THEN_ROWS THEN_COLS THEN_HEX]\n", argv[0]);
    return 2;
  }
  long len = unhex(argv[3]), then_len = argc == 7 ? unhex(argv[6]) : 0;
  if (len < 0 || then_len < 0) {
    fprintf(stderr, "%s: bytes must be hex digits\n", argv[0]);
    return 2;
  }
  VTerm *vt = vterm_new(atoi(argv[1]), atoi(argv[2]));
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, ignore_output, NULL);
  VTermScreen *screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, argv[3], (size_t)len);
  if (argc == 7) {
    vterm_set_size(vt, atoi(argv[4]), atoi(argv[5]));
    vterm_input_write(vt, argv[6], (size_t)then_len);
  }
  vterm_free(vt);
  return 0;
}
