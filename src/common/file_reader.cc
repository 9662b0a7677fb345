#include "common/file_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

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

// A pipe has no position: std::ftell fails on it, and the messages that
// say where a file is damaged would have none to give. Such a file is read
// through a stream of the C library's own over it that counts the bytes it
// hands on and answers a request for its position (a seek of 0 from where
// it is) with that count; every other seek fails, as on the pipe itself.
// Systems without such streams read the pipe as it is, positions unknown.
#if defined(__GLIBC__) || defined(__APPLE__)
#define QZ_NORVO_COUNTED_STREAMS 1

struct qz_norvo_counted {
  FILE *inner;
  int64_t offset;
};

long qz_norvo_counted_read(qz_norvo_counted *stream, char *data, size_t size) {
  const size_t got = std::fread(data, 1, size, stream->inner);
  if (got == 0 && std::ferror(stream->inner)) return -1;
  stream->offset += static_cast<int64_t>(got);
  return static_cast<long>(got);
}

int qz_norvo_counted_close(qz_norvo_counted *stream) {
  const int result = std::fclose(stream->inner);
  delete stream;
  return result;
}

#if defined(__GLIBC__)
FILE *qz_norvo_counted_open(qz_norvo_counted *stream) {
  cookie_io_functions_t functions{};
  functions.read = [](void *cookie, char *data, size_t size) -> ssize_t {
    return qz_norvo_counted_read(static_cast<qz_norvo_counted *>(cookie), data, size);
  };
  functions.seek = [](void *cookie, off64_t *offset, int whence) -> int {
    if (whence != SEEK_CUR || *offset != 0) {
      errno = ESPIPE;
      return -1;
    }
    *offset = static_cast<qz_norvo_counted *>(cookie)->offset;
    return 0;
  };
  functions.close = [](void *cookie) {
    return qz_norvo_counted_close(static_cast<qz_norvo_counted *>(cookie));
  };
  return fopencookie(stream, "rb", functions);
}
#elif defined(__APPLE__)
FILE *qz_norvo_counted_open(qz_norvo_counted *stream) {
  return funopen(
      stream,
      [](void *cookie, char *data, int size) -> int {
        return static_cast<int>(qz_norvo_counted_read(static_cast<qz_norvo_counted *>(cookie),
                                                      data, static_cast<size_t>(size)));
      },
      nullptr,
      [](void *cookie, fpos_t offset, int whence) -> fpos_t {
        if (whence != SEEK_CUR || offset != 0) {
          errno = ESPIPE;
          return -1;
        }
        return static_cast<fpos_t>(static_cast<qz_norvo_counted *>(cookie)->offset);
      },
      [](void *cookie) {
        return qz_norvo_counted_close(static_cast<qz_norvo_counted *>(cookie));
      });
}
#endif
#endif  // QZ_NORVO_COUNTED_STREAMS

// Puts a file without a position behind a counting stream, where the
// system offers one. The file's first byte has been read and pushed back;
// the counting stream reads it again from there. Without one, or when it
// cannot be made, the file is read as it is and positions stay unknown.
FILE *qz_norvo_count_if_unseekable(FILE *file) {
  if (std::ftell(file) >= 0) return file;
#if defined(QZ_NORVO_COUNTED_STREAMS)
  auto *stream = qz_alloc_should_fail() ? nullptr : new (std::nothrow) qz_norvo_counted{file, 0};
  if (!stream) return file;
  FILE *counted = qz_norvo_counted_open(stream);
  if (counted) return counted;
  delete stream;
#endif
  return file;
}

}  // namespace

long long qz_norvo_file_offset(FILE *file) {
  const long offset = std::ftell(file);
  return offset < 0 ? -1 : static_cast<long long>(offset);
}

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
  if (first != EOF || !std::ferror(*file)) {
    if (first != EOF)
      std::ungetc(first, *file);
    else
      std::clearerr(*file);
    *file = qz_norvo_count_if_unseekable(*file);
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
