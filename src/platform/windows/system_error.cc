// The system's text for an errno value on Windows.
#include <cstdio>
#include <cstring>

#include "common/error.h"

void qz_system_error_text(int error, char *out, size_t size) {
  if (size == 0) return;
  // strerror_s fills `out` where strerror would share one static buffer.
  if (strerror_s(out, size, error) != 0) std::snprintf(out, size, "Unknown error %d", error);
}
