// Tokenizer kind 2: a kind-0 piece model cuts the text, and each piece's id
// is its position in a separate string table. The decoder may spell ids from
// a second table of output strings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/file_reader.h"
#include "tokenizer/tokenizer.h"

namespace {

// The output table's size disagrees with the string table's: 0xd2 alone
// would not say how.
constexpr qz_error_record_t ERROR_OUTPUT_COUNT{
    0xd3, "The tokenizer's output table has %d strings where its string table has %d."};

// Pushes two records, the general payload error and then the count mismatch carrying both numbers,
// and returns INVALID_ARGUMENT. The early count check in the output-table reader and the string
// count found in the output blob both use it, so the two failures read alike.
qz_status_t qz_norvo_fail_count(int32_t found, int32_t n) {
  qz_error_push("", 0, &QZ_NORVO_ERROR_PAYLOAD);
  qz_error_push("", 0, &ERROR_OUTPUT_COUNT, found, n);
  return QZ_STATUS_INVALID_ARGUMENT;
}

// Pushes the out-of-memory record and returns the matching status, so every allocation failure in
// this file reports the same way.
qz_status_t qz_norvo_fail_memory() {
  qz_error_push("", 0, &QZ_ERROR_OUT_OF_MEMORY);
  return QZ_STATUS_OUT_OF_MEMORY;
}

// Frees the record when the loader returns early; the loader clears record on success so the
// caller keeps it. This works on a half-filled record because the record starts zeroed and every
// member it frees may still be null.
struct qz_norvo_vocab_guard {
  qz_norvo_vocab_tokenizer_t *record;
  ~qz_norvo_vocab_guard() { qz_norvo_vocab_tokenizer_free(record); }
};

// table[0] points at the start of the shared blob, so freeing it releases every string at once. A
// null table frees nothing.
void qz_norvo_free_table(char **table) {
  if (table) std::free(table[0]);
  std::free(table);
}

// Reads a blob of exactly n strings into a table (table[0] owns the blob).
// Any other number fails with 0xd2 and both counts: the output table's
// (`output_table` set) as it always said them, any other with its name and
// place.
qz_status_t qz_norvo_read_table(FILE *file, int32_t byte_count, int32_t n, bool output_table,
                                char ***out) {
  // The name goes into both the read error and the count mismatch message.
  const char *name = output_table ? "output table" : "string table";
  char *blob = nullptr;
  qz_status_t status = qz_norvo_table_blob_read(file, byte_count, name, &blob);
  if (status != QZ_STATUS_SUCCESS) return status;
  // With a null table the split only counts strings, so the count is checked before any pointer
  // array is allocated. The second call below fills the pointers.
  const int64_t found = qz_norvo_blob_split(blob, byte_count, 0, nullptr);
  if (found != n) {
    std::free(blob);
    // A blob of at most INT32_MAX bytes holds no more strings than that.
    return output_table
               ? qz_norvo_fail_count(static_cast<int32_t>(found), n)
               : qz_norvo_tokenizer_malformed_at(QZ_NORVO_ERROR_TABLE_COUNT, name,
                                                 qz_norvo_tokenizer_field_at(file, byte_count),
                                                 static_cast<long long>(found), n);
  }
  auto table = static_cast<char **>(qz_norvo_tokenizer_calloc(n, sizeof(char *)));
  if (!table) {
    std::free(blob);
    return qz_norvo_fail_memory();
  }
  // The second pass stores each string's start in the blob. From here the blob belongs to the
  // table through table[0] and is no longer freed in this function.
  qz_norvo_blob_split(blob, byte_count, 0, table);
  *out = table;
  return QZ_STATUS_SUCCESS;
}

// The id values, read and checked one at a time into an array that grows
// with what the file holds.
qz_status_t qz_norvo_read_id_values(FILE *file, qz_norvo_vocab_tokenizer_t *t) {
  // capacity counts the slots allocated so far: 256 first, then doubling, never past id_count. For
  // id_count 1000 the array grows to 256, then 512, then 1000, so a file that claims many ids but
  // ends early fails on the read before much memory is taken.
  int32_t capacity = 0;
  for (int32_t i = 0; i < t->id_count; ++i) {
    int32_t value;
    const qz_status_t status = qz_norvo_read_i32(file, &value);
    if (status != QZ_STATUS_SUCCESS) return status;
    // A negative value fails with the value and its place in the file.
    if (value < 0) return qz_norvo_tokenizer_below_zero(file, "id value", value);
    if (i == capacity) {
      const int64_t grown = std::min<int64_t>(t->id_count, capacity ? int64_t{capacity} * 2 : 256);
      auto values = static_cast<int32_t *>(
          qz_norvo_tokenizer_realloc(t->id_values, grown * int64_t{sizeof(int32_t)}));
      // On failure the smaller block stays in t->id_values and is released together with the
      // record.
      if (!values) return qz_norvo_fail_memory();
      t->id_values = values;
      capacity = static_cast<int32_t>(grown);
    }
    t->id_values[i] = value;
  }
  return QZ_STATUS_SUCCESS;
}

// Reads the optional trailing section: a flag, the string count again, a byte size and the blob.
// It needs t->string_count to be set already.
qz_status_t qz_norvo_read_output_table(FILE *file, qz_norvo_vocab_tokenizer_t *t) {
  int32_t flag = 0;
  // A file that ends here has no output table.
  if (!qz_norvo_read_i32_quiet(file, &flag) || flag == 0) return QZ_STATUS_SUCCESS;
  int32_t count, byte_count;
  qz_status_t status;
  if ((status = qz_norvo_read_i32(file, &count)) != QZ_STATUS_SUCCESS) return status;
  // The count is checked before the size is read, so a mismatch is reported with both counts
  // without touching the blob.
  if (count != t->string_count) return qz_norvo_fail_count(count, t->string_count);
  if ((status = qz_norvo_read_i32(file, &byte_count)) != QZ_STATUS_SUCCESS) return status;
  if (byte_count <= 0)
    return qz_norvo_tokenizer_not_above_zero(file, "output table's size", byte_count);
  // read_table counts the blob's strings again against the same number and reports a mismatch
  // through the same message.
  return qz_norvo_read_table(file, byte_count, t->string_count, true, &t->output_strings);
}

}  // namespace

// Reads, in order, four ids, the embedded piece model, the string count, the string table's size
// and blob, the id count, the id values and the optional output table, then builds a sorted index
// of the strings. Any failure frees the partial record through the guard and leaves *out
// untouched.
qz_status_t qz_norvo_vocab_tokenizer_load(FILE *file, qz_norvo_vocab_tokenizer_t **out) {
  qz_norvo_vocab_guard guard{static_cast<qz_norvo_vocab_tokenizer_t *>(
      qz_norvo_tokenizer_calloc(1, sizeof(qz_norvo_vocab_tokenizer_t)))};
  qz_norvo_vocab_tokenizer_t *t = guard.record;
  if (!t) return qz_norvo_fail_memory();

  qz_status_t status;
  struct {
    int32_t *value;
    const char *name;
  } const ids[] = {{&t->start_id, "start id"},
                   {&t->end_id, "end id"},
                   {&t->reserved_id, "reserved id"},
                   {&t->unknown_id, "unknown id"}};
  // Where each id lies, for the range check once the table's size is known.
  long long ids_at[std::size(ids)];
  for (size_t i = 0; i < std::size(ids); ++i) {
    if ((status = qz_norvo_read_i32(file, ids[i].value)) != QZ_STATUS_SUCCESS) return status;
    if (*ids[i].value < 0) return qz_norvo_tokenizer_below_zero(file, ids[i].name, *ids[i].value);
    // field_at with four bytes gives the place of the id just read. It is kept for the range
    // error, which can only be raised once n is known.
    ids_at[i] = qz_norvo_tokenizer_field_at(file, sizeof(int32_t));
  }
  // The piece model is stored inline at this point in the file; the site tag marks where its
  // failure passed through.
  if ((status = qz_norvo_piece_tokenizer_load(file, &t->piece_model)) != QZ_STATUS_SUCCESS) {
    qz_error_site("e55d655");
    return status;
  }

  int32_t n, byte_count;
  if ((status = qz_norvo_read_i32(file, &n)) != QZ_STATUS_SUCCESS) return status;
  if (n <= 0) return qz_norvo_tokenizer_not_above_zero(file, "string count", n);
  // The ids the encoder emits index the table when decoded (the reserved id
  // is never emitted).
  for (size_t i = 0; i < std::size(ids); ++i)
    if (ids[i].value != &t->reserved_id && *ids[i].value >= n)
      return qz_norvo_tokenizer_malformed_at(QZ_NORVO_ERROR_OUT_OF_RANGE, ids[i].name, ids_at[i],
                                             *ids[i].value, n - 1);
  if ((status = qz_norvo_read_i32(file, &byte_count)) != QZ_STATUS_SUCCESS) return status;
  if (byte_count <= 0)
    return qz_norvo_tokenizer_not_above_zero(file, "string table's size", byte_count);
  if ((status = qz_norvo_read_table(file, byte_count, n, false, &t->strings)) != QZ_STATUS_SUCCESS)
    return status;
  // This is set only after the string table is read; the output-table reader compares its count
  // against it.
  t->string_count = n;

  if ((status = qz_norvo_read_i32(file, &t->id_count)) != QZ_STATUS_SUCCESS) return status;
  // id_count must be positive; read_id_values then reads exactly that many values.
  if (t->id_count <= 0) return qz_norvo_tokenizer_not_above_zero(file, "id count", t->id_count);
  if ((status = qz_norvo_read_id_values(file, t)) != QZ_STATUS_SUCCESS) return status;
  if ((status = qz_norvo_read_output_table(file, t)) != QZ_STATUS_SUCCESS) return status;

  // Pairs each string with its id and sorts by string, so encode can binary search for a piece by
  // its text.
  t->sorted_strings = static_cast<qz_norvo_piece_entry_t *>(
      qz_norvo_tokenizer_malloc(int64_t{n} * int64_t{sizeof(qz_norvo_piece_entry_t)}));
  if (!t->sorted_strings) return qz_norvo_fail_memory();
  for (int32_t i = 0; i < n; ++i) t->sorted_strings[i] = {i, t->strings[i]};
  std::qsort(t->sorted_strings, n, sizeof *t->sorted_strings, qz_norvo_compare_entry_piece);

  *out = t;
  // Clearing the guard hands the record to the caller.
  guard.record = nullptr;
  return QZ_STATUS_SUCCESS;
}

// Null does nothing. On a half-loaded record any member may still be null, and output_strings is
// null whenever the file had no output table.
void qz_norvo_vocab_tokenizer_free(qz_norvo_vocab_tokenizer_t *t) {
  if (!t) return;
  std::free(t->sorted_strings);
  qz_norvo_free_table(t->output_strings);
  std::free(t->id_values);
  qz_norvo_free_table(t->strings);
  qz_norvo_piece_tokenizer_free(t->piece_model);
  std::free(t);
}

// Cuts the text with the piece model's lattice segmenter, then looks each piece up in this
// tokenizer's own string table. The emitted ids are therefore positions in that table, not
// piece-model ids. On failure *count is 0 and *ids is null.
qz_status_t qz_norvo_vocab_tokenizer_encode(const qz_norvo_vocab_tokenizer_t *t, const char *text,
                                            int add_start, int add_end, int32_t *count,
                                            uint32_t **ids) {
  *count = 0;
  *ids = nullptr;
  int32_t n = 0;
  char *pieces = nullptr;
  qz_status_t status = qz_norvo_piece_segment(t->piece_model, text, &n, &pieces);
  if (status != QZ_STATUS_SUCCESS) {
    qz_error_site("02dcf80");
    return status;
  }
  // Example: with add_start and add_end set and three pieces, there are 5 slots.
  const int64_t total = int64_t{add_start ? 1 : 0} + int64_t{add_end ? 1 : 0} + n;
  // Empty text with no start or end id returns zero ids and a null array.
  if (total == 0) return QZ_STATUS_SUCCESS;
  auto out = static_cast<uint32_t *>(qz_norvo_tokenizer_malloc(total * int64_t{sizeof(uint32_t)}));
  if (!out) {
    std::free(pieces);
    return qz_norvo_fail_memory();
  }
  int64_t at = 0;
  if (add_start) out[at++] = static_cast<uint32_t>(t->start_id);
  // The pieces buffer holds n NUL-terminated strings back to back; each step skips a string and
  // its NUL.
  const char *piece = pieces;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t length = static_cast<int64_t>(std::strlen(piece));
    const int32_t id = qz_norvo_piece_find(t->sorted_strings, t->string_count, piece, length);
    // A piece missing from the table becomes unknown_id.
    out[at++] = static_cast<uint32_t>(id < 0 ? t->unknown_id : id);
    piece += length + 1;
  }
  if (add_end) out[at++] = static_cast<uint32_t>(t->end_id);
  std::free(pieces);
  *count = static_cast<int32_t>(total);
  *ids = out;
  return QZ_STATUS_SUCCESS;
}

// previous is the id that came before this run of ids; when it equals the start id, leading spaces
// of the first string are dropped. Output strings replace the table strings when the file had
// them. The text is measured in one pass and copied in a second, so the buffer is exactly the
// right size.
qz_status_t qz_norvo_vocab_tokenizer_decode(const qz_norvo_vocab_tokenizer_t *t,
                                            const uint32_t *ids, int32_t count, int32_t previous,
                                            char **text) {
  *text = nullptr;
  char *const *table = t->output_strings ? t->output_strings : t->strings;
  const bool trim_first = previous == t->start_id;
  // Ids beyond the table (an output layer wider than the table) are skipped.
  auto string_of = [&](int32_t i) -> const char * {
    // Comparing as unsigned keeps every id below the table's size without a separate sign check.
    if (ids[i] >= static_cast<uint32_t>(t->string_count)) return nullptr;
    const char *string = table[ids[i]];
    // Only index 0 is trimmed, and if that id is skipped no later string is trimmed. Example: if
    // previous is the start id and the ids spell " hi" and "!", the result is "hi!".
    if (i == 0 && trim_first)
      while (*string == ' ') ++string;
    return string;
  };
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i)
    if (const char *s = string_of(i)) total += static_cast<int64_t>(std::strlen(s));
  // One extra byte holds the NUL, so a count of 0 or all-skipped ids give an empty string, not
  // null.
  auto out = static_cast<char *>(qz_norvo_tokenizer_malloc(total + 1));
  if (!out) return qz_norvo_fail_memory();
  int64_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (const char *s = string_of(i)) {
      const size_t length = std::strlen(s);
      std::memcpy(out + at, s, length);
      at += static_cast<int64_t>(length);
    }
  }
  out[at] = '\0';
  *text = out;
  return QZ_STATUS_SUCCESS;
}
