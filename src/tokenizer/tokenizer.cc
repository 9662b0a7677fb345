// The tokenizer wrapper: loading by kind, dispatch, the UTF-8 cut of decoded
// text, and the helpers that the kinds share.
#include "tokenizer/tokenizer.h"

#include <utf8proc.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/file_reader.h"

// ---------------------------------------------------------------------------
// Memory

namespace {

// Rejects negative sizes and any size above half of SIZE_MAX, so a 64-bit size that would wrap or
// be absurd never reaches the C allocator; for example -1 fails the first test.
bool qz_norvo_size_fits(int64_t size) {
  return size >= 0 && static_cast<uint64_t>(size) <= SIZE_MAX / 2;
}

}  // namespace

void *qz_norvo_tokenizer_malloc(int64_t size) {
  if (!qz_norvo_size_fits(size) || qz_alloc_should_fail()) return nullptr;
  // A size of 0 is raised to 1, so a non-null result always means success and null always means
  // failure.
  return std::malloc(size ? static_cast<size_t>(size) : 1);
}

void *qz_norvo_tokenizer_calloc(int64_t count, int64_t size) {
  // Rejects the product before forming it: count > INT64_MAX / size is exactly when count * size
  // would pass INT64_MAX. For example, with size 8, any count above INT64_MAX / 8 is refused. A
  // size of 0 skips the division.
  if (count < 0 || size < 0 || (size && count > INT64_MAX / size)) return nullptr;
  if (!qz_norvo_size_fits(count * size) || qz_alloc_should_fail()) return nullptr;
  // An empty request still gets a one-byte zeroed block, so the caller can tell it apart from
  // failure.
  return count && size ? std::calloc(static_cast<size_t>(count), static_cast<size_t>(size))
                       : std::calloc(1, 1);
}

void *qz_norvo_tokenizer_realloc(void *pointer, int64_t size) {
  if (!qz_norvo_size_fits(size) || qz_alloc_should_fail()) return nullptr;
  // Size 0 becomes 1 so realloc never frees the block. On failure realloc leaves the old block in
  // place and still owned by the caller.
  return std::realloc(pointer, size ? static_cast<size_t>(size) : 1);
}

// ---------------------------------------------------------------------------
// String list

int qz_norvo_string_list_append(qz_norvo_string_list_t *list, const char *source, int64_t start,
                                int64_t end) {
  // A reversed range returns 1 without touching the list.
  if (end < start) return 1;
  // The first append allocates a single slot, and each later one grows the array by one slot. The
  // count is widened to 64 bits before adding one, so the size product is computed without int32
  // overflow.
  char **items = list->items
                     ? static_cast<char **>(qz_norvo_tokenizer_realloc(
                           list->items, (int64_t{list->count} + 1) * int64_t{sizeof(char *)}))
                     : static_cast<char **>(qz_norvo_tokenizer_calloc(1, sizeof(char *)));
  // On failure list->items still holds the old array and count is unchanged, so the list stays
  // usable.
  if (!items) return 1;
  list->items = items;
  // realloc leaves the new slot undefined; it must read as "no string" if the
  // copy below fails.
  items[list->count] = nullptr;
  // The count rises before the copy is made, so a failed copy leaves a counted null slot, which
  // the free loop passes to free harmlessly.
  ++list->count;
  // calloc gives one byte more than is copied, and that byte is already zero, so it becomes the
  // terminator. For example, start 2 and end 5 allocate 4 bytes, copy 3, and byte 3 stays NUL.
  char *copy = static_cast<char *>(qz_norvo_tokenizer_calloc(end - start + 1, 1));
  if (!copy) return 1;
  std::memcpy(copy, source + start, static_cast<size_t>(end - start));
  items[list->count - 1] = copy;
  return 0;
}

// Every slot, including null ones, goes to free, and then the array and the record itself are
// freed.
void qz_norvo_string_list_free(qz_norvo_string_list_t *list) {
  if (!list) return;
  for (int32_t i = 0; i < list->count; ++i) std::free(list->items[i]);
  std::free(list->items);
  std::free(list);
}

// ---------------------------------------------------------------------------
// Comparators

namespace {

template <class T>
int qz_norvo_order(T a, T b) {
  // Returns -1, 0 or 1 using only comparisons.
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int qz_norvo_compare_entry_piece(const void *a, const void *b) {
  return std::strcmp(static_cast<const qz_norvo_piece_entry_t *>(a)->string,
                     static_cast<const qz_norvo_piece_entry_t *>(b)->string);
}

// Entries of equal length compare as 0, so qsort leaves their relative order unspecified.
int qz_norvo_compare_string_length(const void *a, const void *b) {
  return qz_norvo_order(std::strlen(static_cast<const qz_norvo_string_entry_t *>(a)->string),
                        std::strlen(static_cast<const qz_norvo_string_entry_t *>(b)->string));
}

int qz_norvo_compare_string(const void *a, const void *b) {
  return std::strcmp(static_cast<const qz_norvo_string_entry_t *>(a)->string,
                     static_cast<const qz_norvo_string_entry_t *>(b)->string);
}

int qz_norvo_compare_entry_id(const void *a, const void *b) {
  return qz_norvo_order(static_cast<const qz_norvo_string_entry_t *>(a)->id,
                        static_cast<const qz_norvo_string_entry_t *>(b)->id);
}

// Orders by left first; right decides only between equal lefts.
int qz_norvo_compare_id_pair(const void *a, const void *b) {
  auto x = static_cast<const qz_norvo_merge_entry_t *>(a);
  auto y = static_cast<const qz_norvo_merge_entry_t *>(b);
  if (x->left != y->left) return qz_norvo_order(x->left, y->left);
  return qz_norvo_order(x->right, y->right);
}

// Bytes are compared as unsigned, as strcmp does. If the string ends early, its NUL is smaller
// than the text byte, so the text sorts after it.
int qz_norvo_compare_prefix(const char *text, int64_t k, const char *string) {
  for (int64_t i = 0; i < k; ++i) {
    const auto t = static_cast<unsigned char>(text[i]);
    const auto s = static_cast<unsigned char>(string[i]);
    if (t != s) return t < s ? -1 : 1;  // also when the string ends (s == 0 < t)
  }
  // After k equal bytes the two are equal only if the string ends there. Otherwise the text is a
  // proper prefix and sorts first: "ab" with k 2 against "abc" gives -1, as strcmp("ab", "abc")
  // does.
  return string[k] == '\0' ? 0 : -1;
}

int qz_norvo_compare_concat(const char *a, const char *b, const char *string) {
  const size_t la = std::strlen(a);
  // Equal on a's bytes means the string holds all of them (a has no NUL).
  if (const int head = std::strncmp(a, string, la); head != 0) return head;
  // The rest of the string is compared with b. For example, a "ab", b "c" and string "abd" compare
  // "c" with "d" and return a negative value.
  return std::strcmp(b, string + la);
}

// ---------------------------------------------------------------------------
// Blobs

int64_t qz_norvo_blob_split(char *blob, int64_t size, int64_t first_nul, char **strings) {
  // String 0 is counted before the scan. Stopping at size - 2 keeps the final NUL from starting an
  // empty string after the blob. For example, "a\0bc\0" with size 5 and first_nul 1 finds the NUL
  // at 1, so it returns 2 with string 1 at offset 2. NUL bytes before first_nul start no string.
  int64_t count = 1;
  if (strings) strings[0] = blob;
  for (int64_t i = first_nul; i <= size - 2; ++i) {
    if (blob[i] != '\0') continue;
    if (strings) strings[count] = blob + i + 1;
    ++count;
  }
  return count;
}

qz_status_t qz_norvo_blob_read(FILE *file, int64_t size, char **blob) {
  *blob = nullptr;
  void *data = nullptr;
  // Reads size one-byte elements; any read failure status is passed through as it is.
  const qz_status_t status = qz_norvo_read_array(file, 1, size, &data);
  if (status != QZ_STATUS_SUCCESS) return status;
  // Every string of the blob, the last included, must end inside it.
  if (size <= 0 || static_cast<char *>(data)[size - 1] != '\0') {
    std::free(data);
    return QZ_STATUS_INVALID_ARGUMENT;
  }
  *blob = static_cast<char *>(data);
  return QZ_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// UTF-8 cut

int64_t qz_norvo_utf8_valid_prefix(const char *text) {
  // The lead byte sets how many continuation bytes follow, and only their top two bits are
  // checked. A byte from 0x80 to 0xBF, or 0xF8 and above, cannot lead a sequence and ends the
  // prefix. For example, "a\xC3" ends at 1, because the NUL after 0xC3 is not a continuation byte.
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  int64_t at = 0;
  for (;;) {
    const unsigned char c = p[at];
    if (c == 0) return at;
    int follow;
    if (c < 0x80) follow = 0;
    else if (c >= 0xC0 && c <= 0xDF) follow = 1;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2;
    else if (c >= 0xF0 && c <= 0xF7) follow = 3;
    else return at;
    // A NUL is no continuation byte, so the walk stops at the terminator.
    for (int i = 1; i <= follow; ++i)
      if ((p[at + i] & 0xC0) != 0x80) return at;
    // The whole sequence has been checked before the NUL, so the next p[at] is still inside the
    // string.
    at += 1 + follow;
  }
}

// ---------------------------------------------------------------------------
// The wrapper

qz_status_t qz_norvo_tokenizer_load(FILE *file, qz_norvo_tokenizer_t **out) {
  // calloc zeroes both kind and impl before anything is read.
  auto tokenizer = static_cast<qz_norvo_tokenizer_t *>(
      qz_norvo_tokenizer_calloc(1, sizeof(qz_norvo_tokenizer_t)));
  if (!tokenizer) return QZ_STATUS_OUT_OF_MEMORY;
  // The kind is read first as a 32-bit value; a short read pushes no message.
  if (!qz_norvo_read_i32_quiet(file, &tokenizer->kind)) {
    std::free(tokenizer);
    return QZ_STATUS_IO_ERROR;
  }
  qz_status_t status;
  // Each kind's loader writes its own record into impl through a cast of the pointer's address.
  switch (tokenizer->kind) {
    case QZ_NORVO_TOKENIZER_PIECE:
      status = qz_norvo_piece_tokenizer_load(
          file, reinterpret_cast<qz_norvo_piece_tokenizer_t **>(&tokenizer->impl));
      break;
    case QZ_NORVO_TOKENIZER_BYTE_BPE:
      status = qz_norvo_bpe_tokenizer_load(
          file, reinterpret_cast<qz_norvo_bpe_tokenizer_t **>(&tokenizer->impl));
      break;
    case QZ_NORVO_TOKENIZER_PIECE_VOCAB:
      status = qz_norvo_vocab_tokenizer_load(
          file, reinterpret_cast<qz_norvo_vocab_tokenizer_t **>(&tokenizer->impl));
      break;
    default:
      status = QZ_STATUS_INVALID_ARGUMENT;
      break;
  }
  // On failure only the wrapper record is freed and *out is left as it was.
  if (status != QZ_STATUS_SUCCESS) {
    std::free(tokenizer);
    return status;
  }
  *out = tokenizer;
  return QZ_STATUS_SUCCESS;
}

qz_status_t qz_norvo_tokenizer_encode(const qz_norvo_tokenizer_t *tokenizer, const char *text,
                                      int add_start, int add_end, int32_t *count, uint32_t **ids) {
  *count = 0;
  *ids = nullptr;
  // Load never keeps a tokenizer of an unknown kind, so the default case is reached only if kind
  // was changed afterwards.
  switch (tokenizer->kind) {
    case QZ_NORVO_TOKENIZER_PIECE_VOCAB:
      return qz_norvo_vocab_tokenizer_encode(
          static_cast<const qz_norvo_vocab_tokenizer_t *>(tokenizer->impl), text, add_start,
          add_end, count, ids);
    case QZ_NORVO_TOKENIZER_BYTE_BPE:
      return qz_norvo_bpe_tokenizer_encode(
          static_cast<const qz_norvo_bpe_tokenizer_t *>(tokenizer->impl), text, add_start, add_end,
          count, ids);
    case QZ_NORVO_TOKENIZER_PIECE:
      return qz_norvo_piece_tokenizer_encode(
          static_cast<const qz_norvo_piece_tokenizer_t *>(tokenizer->impl), text, add_start,
          add_end, count, ids);
    default:
      return QZ_STATUS_INVALID_STATE;
  }
}

qz_status_t qz_norvo_tokenizer_decode(const qz_norvo_tokenizer_t *tokenizer, const uint32_t *ids,
                                      int32_t count, int32_t previous, int *cut, char **text) {
  *cut = 0;
  *text = nullptr;
  qz_status_t status;
  char *decoded = nullptr;
  switch (tokenizer->kind) {
    case QZ_NORVO_TOKENIZER_PIECE_VOCAB:
      status = qz_norvo_vocab_tokenizer_decode(
          static_cast<const qz_norvo_vocab_tokenizer_t *>(tokenizer->impl), ids, count, previous,
          &decoded);
      break;
    case QZ_NORVO_TOKENIZER_BYTE_BPE:
      // Kind 1 is always given 0 for previous, whatever the caller passed.
      status = qz_norvo_bpe_tokenizer_decode(
          static_cast<const qz_norvo_bpe_tokenizer_t *>(tokenizer->impl), ids, count, 0, &decoded);
      break;
    case QZ_NORVO_TOKENIZER_PIECE:
      status = qz_norvo_piece_tokenizer_decode(
          static_cast<const qz_norvo_piece_tokenizer_t *>(tokenizer->impl), ids, count, previous,
          &decoded);
      break;
    default:
      return QZ_STATUS_INVALID_STATE;
  }
  // On failure *text stays null and the decoder's status is returned.
  if (status != QZ_STATUS_SUCCESS) return status;
  // Truncation is in place and the buffer keeps its size. For example, "h\xE2\x82", a three-byte
  // sequence missing its last byte, becomes "h" with *cut set to 1.
  const int64_t valid = qz_norvo_utf8_valid_prefix(decoded);
  if (decoded[valid] != '\0') {
    decoded[valid] = '\0';
    *cut = 1;
  }
  *text = decoded;
  return QZ_STATUS_SUCCESS;
}

void qz_norvo_tokenizer_free(qz_norvo_tokenizer_t *tokenizer) {
  if (!tokenizer) return;
  // For an unknown kind only the wrapper is freed.
  switch (tokenizer->kind) {
    case QZ_NORVO_TOKENIZER_BYTE_BPE:
      qz_norvo_bpe_tokenizer_free(static_cast<qz_norvo_bpe_tokenizer_t *>(tokenizer->impl));
      break;
    case QZ_NORVO_TOKENIZER_PIECE_VOCAB:
      qz_norvo_vocab_tokenizer_free(static_cast<qz_norvo_vocab_tokenizer_t *>(tokenizer->impl));
      break;
    case QZ_NORVO_TOKENIZER_PIECE:
      qz_norvo_piece_tokenizer_free(static_cast<qz_norvo_piece_tokenizer_t *>(tokenizer->impl));
      break;
    default:
      break;
  }
  std::free(tokenizer);
}

// ---------------------------------------------------------------------------
// Lookups and load reports shared by kinds 0 and 2

int32_t qz_norvo_piece_find(const qz_norvo_piece_entry_t *entries, int32_t count, const char *text,
                            int64_t k) {
  // The search is valid only if entries are sorted in strcmp order, such as by
  // qz_norvo_compare_entry_piece, because compare_prefix orders the text the same way.
  int32_t low = 0;
  int32_t high = count;
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    const int order = qz_norvo_compare_prefix(text, k, entries[middle].string);
    if (order == 0) return entries[middle].id;
    if (order < 0) high = middle;
    else low = middle + 1;
  }
  return -1;
}

// Any other status, success included, pushes nothing.
qz_status_t qz_norvo_tokenizer_report(qz_status_t status) {
  switch (status) {
    case QZ_STATUS_IO_ERROR:
      qz_error_push("", 0, &QZ_ERROR_READ_FILE);
      break;
    case QZ_STATUS_OUT_OF_MEMORY:
      qz_error_push("", 0, &QZ_ERROR_OUT_OF_MEMORY);
      break;
    case QZ_STATUS_INVALID_ARGUMENT:
      qz_error_push("", 0, &QZ_NORVO_ERROR_PAYLOAD);
      break;
    default:
      break;
  }
  return status;
}

qz_status_t qz_norvo_tokenizer_malformed(const qz_error_record_t *reason, ...) {
  // The generic payload record goes first so callers can test for it; the reason follows as its
  // detail.
  qz_error_push("", 0, &QZ_NORVO_ERROR_PAYLOAD);
  va_list args;
  va_start(args, reason);
  qz_error_vpush_detail(reason, args);
  va_end(args);
  return QZ_STATUS_INVALID_ARGUMENT;
}

long long qz_norvo_tokenizer_field_at(FILE *file, int64_t size) {
  // The position after the read, minus the bytes read, is where the field starts; for example,
  // offset 24 after a 4-byte field gives 20. An unknown position gives -1.
  const long long end = qz_norvo_file_offset(file);
  return end < 0 ? -1 : end - size;
}

qz_status_t qz_norvo_tokenizer_not_above_zero(FILE *file, const char *name, int32_t value) {
  // sizeof value is 4, so the field is placed four bytes before the current position.
  return qz_norvo_tokenizer_malformed_at(QZ_NORVO_ERROR_NOT_ABOVE_ZERO, name,
                                         qz_norvo_tokenizer_field_at(file, sizeof value), value);
}

qz_status_t qz_norvo_tokenizer_below_zero(FILE *file, const char *name, int32_t value) {
  return qz_norvo_tokenizer_malformed_at(QZ_NORVO_ERROR_BELOW_ZERO, name,
                                         qz_norvo_tokenizer_field_at(file, sizeof value), value);
}

qz_status_t qz_norvo_table_blob_read(FILE *file, int64_t size, const char *table, char **blob) {
  const qz_status_t status = qz_norvo_blob_read(file, size, blob);
  // blob_read returns INVALID_ARGUMENT only for a blob without its final NUL, or with a size of 0
  // or less. This is reported against the table's start; every other status goes through the
  // shared report.
  if (status == QZ_STATUS_INVALID_ARGUMENT)
    return qz_norvo_tokenizer_malformed_at(QZ_NORVO_ERROR_UNTERMINATED, table,
                                           qz_norvo_tokenizer_field_at(file, size));
  return qz_norvo_tokenizer_report(status);
}

// ---------------------------------------------------------------------------
// Blank text

bool qz_norvo_text_is_blank(const char *text) {
  // utf8proc_iterate is given -1 as the length, so it reads without a bound; the loop itself stops
  // at the NUL.
  const auto *p = reinterpret_cast<const utf8proc_uint8_t *>(text);
  while (*p) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, -1, &c);
    // An invalid sequence makes the text not blank.
    if (n <= 0) return false;
    p += n;
    // These control and format characters are not in the separator categories, so they are
    // accepted before the category test.
    switch (c) {
      case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85:
      case 0x180E: case 0x200B: case 0x200C: case 0x200D: case 0x2060: case 0xFEFF:
        continue;
      default:
        break;
    }
    // Every other code point must be a space, line or paragraph separator.
    const utf8proc_category_t category = utf8proc_category(c);
    if (category != UTF8PROC_CATEGORY_ZS && category != UTF8PROC_CATEGORY_ZL &&
        category != UTF8PROC_CATEGORY_ZP)
      return false;
  }
  return true;
}
