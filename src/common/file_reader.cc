#include "common/file_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/alloc.h"

namespace {

// Larger arrays than this are never in a model file the library can use.
constexpr int64_t QZ_NORVO_READ_ARRAY_LIMIT = int64_t{1} << 40;
// First step of a growing read; it doubles from there.
constexpr int64_t QZ_NORVO_READ_ARRAY_STEP = int64_t{1} << 20;

// The errno the next open fails with; negative: none.
std::atomic<int> qz_norvo_open_failure{-1};

// "Failed to open file `%s`." with the path, then why (see qz_norvo_open).
qz_status_t qz_norvo_open_failed(const char *path, int error) {
  char quoted[QZ_ERROR_QUOTE_BYTES];
  qz_error_push("", 0, &QZ_ERROR_OPEN_FILE, qz_error_quote(path, quoted));
  if (error == ENOMEM) {
    qz_error_push("", 0, &QZ_ERROR_OUT_OF_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  // No reason given: the system's text for 0 would call the failure a success.
  if (error == 0) return QZ_STATUS_IO_ERROR;
  char reason[QZ_ERROR_QUOTE_BYTES];
  qz_system_error_text(error, reason, sizeof reason);
  qz_error_push("", 0, &QZ_NORVO_ERROR_OPEN_REASON, reason);
  return QZ_STATUS_IO_ERROR;
}

}  // namespace

void qz_norvo_open_fail_next(int error) { qz_norvo_open_failure.store(error); }

qz_status_t qz_norvo_open(const char *path, FILE **file) {
  const int injected = qz_norvo_open_failure.exchange(-1);
  *file = injected >= 0 ? nullptr : std::fopen(path, "rb");
  if (!*file) return qz_norvo_open_failed(path, injected >= 0 ? injected : errno);
  // Some systems open a directory for reading and refuse only its first
  // read (EISDIR): that is the open failing, reported as one, with the path
  // and the reason. The byte read here goes back for the readers; an empty
  // file reads nothing and is left to them.
  errno = 0;
  const int first = std::fgetc(*file);
  if (first != EOF) {
    std::ungetc(first, *file);
    return QZ_STATUS_SUCCESS;
  }
  if (!std::ferror(*file)) {
    std::clearerr(*file);
    return QZ_STATUS_SUCCESS;
  }
  const int error = errno;
  std::fclose(*file);
  *file = nullptr;
  return qz_norvo_open_failed(path, error);
}

bool qz_norvo_read_quiet(FILE *file, void *data, int64_t size) {
  if (size < 0) return false;
  if (size == 0) return true;
  return std::fread(data, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
}

qz_status_t qz_norvo_read(FILE *file, void *data, int64_t size) {
  if (qz_norvo_read_quiet(file, data, size)) return QZ_STATUS_SUCCESS;
  qz_error_push("", 0, &QZ_ERROR_READ_FILE);
  return QZ_STATUS_IO_ERROR;
}

qz_status_t qz_norvo_read_array(FILE *file, int64_t element_size, int64_t count, void **out) {
  *out = nullptr;
  if (element_size <= 0 || count < 0 || count > QZ_NORVO_READ_ARRAY_LIMIT / element_size)
    return QZ_STATUS_INVALID_ARGUMENT;
  const int64_t total = element_size * count;

  int64_t capacity = std::min(std::max<int64_t>(total, 1), QZ_NORVO_READ_ARRAY_STEP);
  char *data = qz_alloc_should_fail() ? nullptr : static_cast<char *>(std::malloc(capacity));
  if (!data) return QZ_STATUS_OUT_OF_MEMORY;
  int64_t done = 0;
  while (done < total) {
    if (done == capacity) {
      const int64_t grown = std::min(total, capacity * 2);
      char *bigger =
          qz_alloc_should_fail() ? nullptr : static_cast<char *>(std::realloc(data, grown));
      if (!bigger) {
        std::free(data);
        return QZ_STATUS_OUT_OF_MEMORY;
      }
      data = bigger;
      capacity = grown;
    }
    const int64_t step = std::min(total, capacity) - done;
    if (!qz_norvo_read_quiet(file, data + done, step)) {
      std::free(data);
      return QZ_STATUS_IO_ERROR;
    }
    done += step;
  }
  *out = data;
  return QZ_STATUS_SUCCESS;
}
