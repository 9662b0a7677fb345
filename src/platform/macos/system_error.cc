// The system's text for an errno value on macOS.
#include <cstdio>
#include <cstring>

#include "common/error.h"

void qz_system_error_text(int error, char *out, size_t size) {
  if (size == 0) return;
  // The POSIX strerror_r fills `out`; an unknown value still gets a text.
  if (strerror_r(error, out, size) != 0 && out[0] == '\0')
    std::snprintf(out, size, "Unknown error %d", error);
}
