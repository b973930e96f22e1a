/* A stand-in for the sibling library "TQB61.DLL": its start-up code leaves
 * a mark (a file named by TQB_SIBLING_MARKER), so a test sees whether the
 * library was loaded at all, and from where it was not meant to be. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void tqb_sibling_loaded(void) {
  const char* marker = getenv("TQB_SIBLING_MARKER");
  if (marker == NULL) return;
  int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) close(fd);
}

/* Something to find the library's own image by. */
int tqb_sibling_anchor(void) { return 61; }
