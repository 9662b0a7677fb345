// The system's text for an errno value on Linux (glibc).
#include <cstdio>
#include <cstring>

#include "common/error.h"

void qz_system_error_text(int error, char *out, size_t size) {
  if (size == 0) return;
  // The GNU strerror_r: returns either `out` or a constant string of its own.
  const char *text = strerror_r(error, out, size);
  if (text != out) std::snprintf(out, size, "%s", text);
}
