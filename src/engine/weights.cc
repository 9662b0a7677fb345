// Weight objects: the readers for every storage kind of the model file, the
// load-time repack of low-bit weights, and the callbacks through which the
// layers use a weight without knowing how it is stored.
#include <cstdio>
#include <cstring>

#include "engine/model.h"
#include "ypu/lowbit.h"
#include "ypu/params.h"

namespace {

// Site codes.
constexpr const char *SITE_SHORT_TENSOR = "5143e09";
// Each site code is pushed next to an error to mark where in this file the failure happened.
constexpr const char *SITE_OFFSET_TABLE = "bf3018f";
constexpr const char *SITE_OFFSET_ROW = "d134232";
constexpr const char *SITE_OFFSET_UPLOAD = "aba5af0";
constexpr const char *SITE_REPACK = "e2c6070";

// Every failed tensor read is reported with this status, whatever status the underlying read
// returned.
constexpr qz_status_t kShortRead = QZ_STATUS_IO_ERROR;

// Reads count elements into a fresh device buffer; a short read pushes the
// site code of device arrays.
qz_status_t qz_norvo_read_device_array(qz_ypu_context_t *context, qz_ypu_buffer_t *buffer,
                                       int32_t element_size, int32_t count, FILE *file) {
  // Any non-success from the tensor read, not only a short file, becomes kShortRead after
  // SITE_SHORT_TENSOR is pushed, so callers see one status for every failed array.
  if (qz_norvo_read_tensor(context, buffer, element_size, count, file) == QZ_STATUS_SUCCESS)
    return QZ_STATUS_SUCCESS;
  qz_error_site(SITE_SHORT_TENSOR);
  return kShortRead;
}

// Shape of a matrix: both sizes at least 1 and the f32 array a valid buffer size.
qz_status_t qz_norvo_matrix_bytes(int32_t rows, int32_t cols, int32_t *bytes) {
  // Checks stop at the first failure; rows * cols is widened to 64 bits so byte_size can refuse a
  // product such as 65536 x 65536 = 2^32 floats instead of letting it wrap in int32.
  qz_status_t status = qz_norvo_check_positive(rows, "rows");
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_check_positive(cols, "cols");
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_byte_size(int64_t{rows} * cols, sizeof(float), "rows", bytes);
  return status;
}

// Fills the common head for weights used as linear maps: dense, conv2d and low-bit. rows is the
// output size and cols the input size in the forward calls. Only tag, format and shape are set, so
// each loader assigns its own callbacks afterwards.
void qz_norvo_linear_head(qz_norvo_weight_t *head, int32_t format, int32_t rows, int32_t cols) {
  head->tag = QZ_NORVO_WEIGHT_TAG_LINEAR;
  head->format = format;
  head->rows = rows;
  head->cols = cols;
}

// Same as qz_norvo_linear_head but tags the head as an embedding table, the head kind on which the
// lookup_row callback is set.
void qz_norvo_table_head(qz_norvo_weight_t *head, int32_t format, int32_t rows, int32_t cols) {
  head->tag = QZ_NORVO_WEIGHT_TAG_EMBEDDING;
  head->format = format;
  head->rows = rows;
  head->cols = cols;
}

// Checks a row index against a table before it is read.
qz_status_t qz_norvo_check_row(const qz_norvo_weight_t *weight, int32_t row) {
  // Negative rows and rows equal to the table's row count are both rejected; both lookup callbacks
  // call this before touching any data.
  if (row >= 0 && row < weight->rows) return QZ_STATUS_SUCCESS;
  return qz_norvo_invalid("row");
}

}  // namespace

// ---------------------------------------------------------------------------
// Dense weights (kinds 0 and -666).

qz_status_t qz_norvo_dense_weight_load(qz_ypu_context_t *context, FILE *file,
                                       qz_norvo_weight_t **out) {
  // Reads rows then cols, validates them, and only then allocates, so a bad header leaves nothing
  // to free.
  int32_t rows = 0, cols = 0, bytes = 0;
  qz_status_t status = qz_norvo_read_i32(file, &rows);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, &cols);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_matrix_bytes(rows, cols, &bytes);
  if (status != QZ_STATUS_SUCCESS) return status;

  auto weight = qz_norvo_record_new<qz_norvo_dense_weight_t>(context);
  if (!weight) return QZ_STATUS_OUT_OF_MEMORY;
  // Until dismiss() runs, any early return frees the partly built record through the same function
  // later used as its free callback.
  qz_norvo_guard cleanup([&] { qz_norvo_dense_weight_free(context, &weight->head); });
  qz_norvo_linear_head(&weight->head, QZ_NORVO_WEIGHT_DENSE, rows, cols);
  weight->head.free = qz_norvo_dense_weight_free;
  weight->head.forward = qz_norvo_dense_weight_forward;

  weight->data = qz_norvo_buffer_new(context, bytes);
  if (!weight->data) return QZ_STATUS_OUT_OF_MEMORY;
  // rows * cols cannot overflow here because qz_norvo_matrix_bytes already fitted the float byte
  // count into an int32.
  status = qz_norvo_read_device_array(context, weight->data, sizeof(float), rows * cols, file);
  if (status != QZ_STATUS_SUCCESS) return status;

  // Dismissed only after the whole array is read, so ownership passes to the caller through *out.
  cleanup.dismiss();
  *out = &weight->head;
  return QZ_STATUS_SUCCESS;
}

// Same layout as the unnamed kind with a name in front; the name is skipped and not kept.
qz_status_t qz_norvo_named_dense_weight_load(qz_ypu_context_t *context, FILE *file,
                                             qz_norvo_weight_t **out) {
  const qz_status_t status = qz_norvo_skip_name(file);
  if (status != QZ_STATUS_SUCCESS) return status;
  return qz_norvo_dense_weight_load(context, file, out);
}

// Null is accepted; the record is reached through the head pointer that the loader handed out.
void qz_norvo_dense_weight_free(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  if (!weight) return;
  auto dense = reinterpret_cast<qz_norvo_dense_weight_t *>(weight);
  qz_norvo_buffer_delete(context, &dense->data);
  qz_norvo_record_delete(context, dense);
}

// Takes the n input rows starting at in_offset as an n x cols matrix and multiplies it by the
// stored rows x cols matrix transposed, giving n rows of rows floats at out_offset. The weight
// data always starts at offset 0 of its own buffer.
qz_status_t qz_norvo_dense_weight_forward(qz_ypu_context_t *context, qz_ypu_buffer_t *out,
                                          qz_ypu_buffer_t *in, qz_norvo_weight_t *weight, int32_t n,
                                          int32_t out_offset, int32_t in_offset) {
  auto dense = reinterpret_cast<qz_norvo_dense_weight_t *>(weight);
  const qz_ypu_matmul_nt_f32_params_t params{.out = out,
                                             .a = in,
                                             .b = dense->data,
                                             .m = n,
                                             .n = weight->rows,
                                             .k = weight->cols,
                                             .out_offset = out_offset,
                                             .a_offset = in_offset,
                                             .b_offset = 0};
  return qz_norvo_execute(context, QZ_YPU_OP_MATMUL_NT_F32, &params);
}

// ---------------------------------------------------------------------------
// 2-D convolution kernels (kind -656).

qz_status_t qz_norvo_conv2d_weight_load(qz_ypu_context_t *context, FILE *file,
                                        qz_norvo_weight_t **out) {
  // dropped receives the first two integers after the name; both are read only to advance the
  // file, and the second overwrites the first.
  int32_t dropped = 0, rows = 0, cols = 0, kernel_height = 0, kernel_width = 0, bytes = 0;
  qz_status_t status = qz_norvo_skip_name(file);
  for (int32_t *field : {&dropped, &dropped, &rows, &cols, &kernel_height, &kernel_width})
    if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, field);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_check_positive(rows, "rows");
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_check_positive(cols, "cols");
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_check_positive(kernel_height, "kernel_height");
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_check_positive(kernel_width, "kernel_width");
  // Computed in 64 bits and used only after byte_size has accepted it, which also bounds the int32
  // cast when the array is read.
  const int64_t count = int64_t{rows} * cols * kernel_height * kernel_width;
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_byte_size(count, sizeof(float), "kernel_width", &bytes);
  if (status != QZ_STATUS_SUCCESS) return status;

  auto weight = qz_norvo_record_new<qz_norvo_conv2d_weight_t>(context);
  if (!weight) return QZ_STATUS_OUT_OF_MEMORY;
  qz_norvo_guard cleanup([&] { qz_norvo_conv2d_weight_free(context, &weight->head); });
  // rows stores output channels and cols input channels; the forward passes them as out_channels
  // and in_channels.
  qz_norvo_linear_head(&weight->head, QZ_NORVO_WEIGHT_CONV2D, rows, cols);
  weight->kernel_height = kernel_height;
  weight->kernel_width = kernel_width;
  weight->head.free = qz_norvo_conv2d_weight_free;
  weight->head.forward_conv2d = qz_norvo_conv2d_weight_forward;

  weight->data = qz_norvo_buffer_new(context, bytes);
  if (!weight->data) return QZ_STATUS_OUT_OF_MEMORY;
  status = qz_norvo_read_device_array(context, weight->data, sizeof(float),
                                      static_cast<int32_t>(count), file);
  if (status != QZ_STATUS_SUCCESS) return status;

  cleanup.dismiss();
  *out = &weight->head;
  return QZ_STATUS_SUCCESS;
}

void qz_norvo_conv2d_weight_free(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  if (!weight) return;
  auto conv = reinterpret_cast<qz_norvo_conv2d_weight_t *>(weight);
  qz_norvo_buffer_delete(context, &conv->data);
  qz_norvo_record_delete(context, conv);
}

// Only the channel counts and kernel size are stored; batch, input height and width, stride and
// padding come from the caller on each call.
qz_status_t qz_norvo_conv2d_weight_forward(qz_ypu_context_t *context, qz_ypu_buffer_t *out,
                                           qz_ypu_buffer_t *in, qz_norvo_weight_t *weight,
                                           int32_t batch, int32_t height, int32_t width,
                                           int32_t stride, int32_t padding) {
  auto conv = reinterpret_cast<qz_norvo_conv2d_weight_t *>(weight);
  const qz_ypu_conv2d_f32_params_t params{.out = out,
                                          .in = in,
                                          .weights = conv->data,
                                          .stride = stride,
                                          .pad = padding,
                                          .batch = batch,
                                          .out_channels = weight->rows,
                                          .in_channels = weight->cols,
                                          .in_height = height,
                                          .in_width = width,
                                          .kernel_height = conv->kernel_height,
                                          .kernel_width = conv->kernel_width};
  return qz_norvo_execute(context, QZ_YPU_OP_CONV2D_F32, &params);
}

// ---------------------------------------------------------------------------
// Low-bit weights (kinds -665 and -664).

namespace {

// The tile shape op 93 computes with, and a matrix made of whole tiles.
qz_status_t qz_norvo_lowbit_check_shape(int32_t rows, int32_t cols, int32_t tile_rows,
                                        int32_t tile_cols) {
  // Tile shape must equal the op's fixed constants, and both matrix sizes must be whole multiples
  // of it, so rows / tile_rows and cols / tile_cols are exact in every later use.
  if (tile_rows != QZ_NORVO_LOWBIT_TILE_ROWS) return qz_norvo_invalid("tile_rows");
  if (tile_cols != QZ_NORVO_LOWBIT_TILE_COLS) return qz_norvo_invalid("tile_cols");
  if (rows < 1 || rows % tile_rows != 0) return qz_norvo_invalid("rows");
  if (cols < 1 || cols % tile_cols != 0) return qz_norvo_invalid("cols");
  // The column order holds one int32 per input; the bias and the offset row
  // one float per output.
  int32_t bytes = 0;
  // The byte counts are discarded; these calls only prove that cols int32s and rows floats fit a
  // buffer, which later sizes such as the column order buffer (cols * 4 bytes) rely on without
  // checking again.
  qz_status_t status = qz_norvo_byte_size(cols, sizeof(int32_t), "cols", &bytes);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_byte_size(rows, sizeof(float), "rows", &bytes);
  return status;
}

// Width counts from the (width, start) pairs of a mixed weight: groups of one
// width are contiguous, ordered by width, and together cover all G groups.
qz_status_t qz_norvo_lowbit_width_table(const int32_t *widths, const int32_t *starts, int32_t n,
                                        int32_t groups, uint32_t *width_counts) {
  // table[w - 1] holds the first group of width w, or -1 for widths not listed; the extra last
  // slot holds groups as the end sentinel.
  int32_t table[QZ_NORVO_LOWBIT_WIDTHS + 1];
  for (int32_t &entry : table) entry = -1;
  table[QZ_NORVO_LOWBIT_WIDTHS] = groups;
  for (int32_t i = 0; i < n; ++i) {
    // Rejects widths outside 1..QZ_NORVO_LOWBIT_WIDTHS, and a width listed twice, whose slot would
    // already be set.
    if (widths[i] < 1 || widths[i] > QZ_NORVO_LOWBIT_WIDTHS || table[widths[i] - 1] != -1)
      return qz_norvo_invalid("widths");
    if (starts[i] < 0 || starts[i] > groups) return qz_norvo_invalid("starts");
    table[widths[i] - 1] = starts[i];
  }
  // Walks from the widest width down, so each missing width takes the next present start and gets
  // a count of zero. With four widths, pairs (2, 0) and (4, 5) over 8 groups give [-1, 0, -1, 5,
  // 8], then [0, 0, 5, 5, 8], and counts 0, 5, 0, 3.
  for (int k = QZ_NORVO_LOWBIT_WIDTHS - 1; k >= 0; --k)
    if (table[k] == -1) table[k] = table[k + 1];
  // Every group needs a width: the narrowest present class starts at 0, and
  // starts never decrease with the width.
  if (table[0] != 0) return qz_norvo_invalid("starts");
  for (int k = 0; k < QZ_NORVO_LOWBIT_WIDTHS; ++k) {
    if (table[k + 1] < table[k]) return qz_norvo_invalid("starts");
    // Counts are differences of consecutive entries ending at the groups sentinel, so together
    // they sum to groups exactly.
    width_counts[k] = static_cast<uint32_t>(table[k + 1] - table[k]);
  }
  return QZ_STATUS_SUCCESS;
}

// The column order must use every input column exactly once.
qz_status_t qz_norvo_lowbit_check_perm(qz_ypu_context_t *context,
                                       qz_norvo_lowbit_weight_t *weight) {
  const qz_ypu_device_ops_t &ops = qz_ypu_ops(context);
  const int32_t cols = weight->head.cols;
  // One byte per input column marks the columns already used.
  auto seen = static_cast<uint8_t *>(qz_norvo_record_alloc(context, cols));
  if (!seen) return QZ_STATUS_OUT_OF_MEMORY;
  auto perm = static_cast<const int32_t *>(ops.buffer_map(context->device, weight->perm, 1));
  bool ok = perm != nullptr;
  for (int32_t j = 0; ok && j < cols; ++j) {
    // Stops at the first out-of-range or repeated entry; for three columns, {2, 0, 1} passes and
    // {0, 0, 2} fails at j = 1.
    ok = perm[j] >= 0 && perm[j] < cols && !seen[perm[j]];
    if (ok) seen[perm[j]] = 1;
  }
  // The buffer is unmapped and seen is released before the result is chosen, so every path returns
  // holding neither.
  if (perm) ops.buffer_unmap(context->device, weight->perm, 0);
  qz_norvo_record_delete(context, seen);
  // A failed map is reported as out of memory, apart from a bad column order.
  if (!perm) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_DEVICE_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  return ok ? QZ_STATUS_SUCCESS : qz_norvo_invalid("perm");
}

// Used by the single-width kind, which stores no column order in the file, so the low-bit op still
// gets a column order that sends each column j to itself.
qz_status_t qz_norvo_lowbit_identity_perm(qz_ypu_context_t *context,
                                          qz_norvo_lowbit_weight_t *weight) {
  const qz_ypu_device_ops_t &ops = qz_ypu_ops(context);
  auto perm = static_cast<int32_t *>(ops.buffer_map(context->device, weight->perm, 0));
  if (!perm) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_DEVICE_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  for (int32_t j = 0; j < weight->head.cols; ++j) perm[j] = j;
  ops.buffer_unmap(context->device, weight->perm, 1);
  return QZ_STATUS_SUCCESS;
}

// The optional per-output offset: an embedding table whose row 0 holds one
// float per output row.
qz_status_t qz_norvo_lowbit_offset_load(qz_ypu_context_t *context, FILE *file,
                                        qz_norvo_lowbit_weight_t *weight) {
  qz_norvo_weight_t *table = nullptr;
  // Goes through the kind dispatch, so the offset may be stored as any embedding table kind.
  qz_status_t status = qz_norvo_embedding_weight_load(context, file, &table);
  if (status != QZ_STATUS_SUCCESS) {
    qz_error_site(SITE_OFFSET_TABLE);
    return status;
  }
  // The temporary table is freed on every return; only its row 0 survives, uploaded into
  // weight->offset.
  qz_norvo_guard free_table([&] { qz_norvo_weight_free(context, table); });
  // Op 2 reads one float per output row from the offset buffer.
  if (table->cols != weight->head.rows) {
    status = qz_norvo_invalid("offset");
    qz_error_site(SITE_OFFSET_TABLE);
    return status;
  }
  // Every table kind refuses rows whose floats do not fit a buffer.
  const int32_t bytes = table->cols * static_cast<int32_t>(sizeof(float));
  auto row = static_cast<float *>(qz_norvo_record_alloc(context, bytes));
  if (!row) return QZ_STATUS_OUT_OF_MEMORY;
  qz_norvo_guard free_row([&] { qz_norvo_record_delete(context, row); });
  // Row 0 is decoded into host floats first, whatever the table's storage, and only then copied to
  // the device.
  status = table->lookup_row(context, table, row, 0);
  if (status != QZ_STATUS_SUCCESS) {
    qz_error_site(SITE_OFFSET_ROW);
    return status;
  }
  // Stored on the weight before the upload, so a failed upload still leaves the buffer to be freed
  // with the weight by the caller's cleanup.
  weight->offset = qz_norvo_buffer_new(context, bytes);
  if (!weight->offset) return QZ_STATUS_OUT_OF_MEMORY;
  status = qz_ypu_ops(context).buffer_upload(context->device, weight->offset, row, 0, bytes);
  if (status != QZ_STATUS_SUCCESS) qz_error_site(SITE_OFFSET_UPLOAD);
  return status;
}

// Everything after the column order and the width counts: scales, tiles,
// the optional offset, and the repack.
qz_status_t qz_norvo_lowbit_tail_load(qz_ypu_context_t *context, FILE *file,
                                      qz_norvo_lowbit_weight_t *weight) {
  // Both divisions are exact, as qz_norvo_lowbit_head_load checked the shape.
  const int64_t row_blocks = weight->head.rows / weight->tile_rows;
  const int64_t groups = weight->head.cols / weight->tile_cols;
  int64_t code_bits = 0;  // bits of one tile row across all groups
  // Sums width times group count; 5 groups of width 2 and 3 of width 4 give 22 bits.
  for (int w = 1; w <= QZ_NORVO_LOWBIT_WIDTHS; ++w)
    code_bits += int64_t{w} * weight->width_counts[w - 1];
  int32_t scale_bytes = 0, tile_bytes = 0;
  // Scales are two 16-bit values per (row block, group), hence 4 bytes each; 2 row blocks and 8
  // groups give 64 bytes, read as 32 uint16 values.
  qz_status_t status = qz_norvo_byte_size(row_blocks * groups, 4, "cols", &scale_bytes);
  // Each code bit costs one bit per tile element, so tile_rows * tile_cols / 8 bytes per row
  // block; with 16 x 8 tiles and 22 code bits that is 352 bytes per row block.
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_byte_size(row_blocks * code_bits, weight->tile_rows * weight->tile_cols / 8,
                                "cols", &tile_bytes);
  if (status != QZ_STATUS_SUCCESS) return status;

  weight->scales = qz_norvo_buffer_new(context, scale_bytes);
  if (!weight->scales) return QZ_STATUS_OUT_OF_MEMORY;
  status =
      qz_norvo_read_device_array(context, weight->scales, sizeof(uint16_t), scale_bytes / 2, file);
  if (status != QZ_STATUS_SUCCESS) return status;

  weight->tiles = qz_norvo_buffer_new(context, tile_bytes);
  if (!weight->tiles) return QZ_STATUS_OUT_OF_MEMORY;
  // Tiles are read raw, byte by byte; their layout changes only through the repack below.
  status = qz_norvo_read_device_array(context, weight->tiles, 1, tile_bytes, file);
  if (status != QZ_STATUS_SUCCESS) return status;

  // A nonzero flag means an offset table follows in the file; zero leaves the weight without an
  // offset, and the forward then skips the add.
  int32_t offset_flag = 0;
  status = qz_norvo_read_i32(file, &offset_flag);
  if (status == QZ_STATUS_SUCCESS && offset_flag != 0)
    status = qz_norvo_lowbit_offset_load(context, file, weight);
  if (status != QZ_STATUS_SUCCESS) return status;

  // Only 16 x 8 tiles get this far.
  status = qz_norvo_lowbit_weight_repack(context, &weight->head);
  if (status != QZ_STATUS_SUCCESS) qz_error_site(SITE_REPACK);
  return status;
}

// Reads the name, the shape and the tile shape and makes the record.
qz_status_t qz_norvo_lowbit_head_load(qz_ypu_context_t *context, FILE *file,
                                      qz_norvo_lowbit_weight_t **out) {
  // Fields appear in the file as name, rows, cols, tile_rows, tile_cols; the first failure stops
  // further reads.
  int32_t rows = 0, cols = 0, tile_rows = 0, tile_cols = 0;
  qz_status_t status = qz_norvo_skip_name(file);
  for (int32_t *field : {&rows, &cols, &tile_rows, &tile_cols})
    if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, field);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_lowbit_check_shape(rows, cols, tile_rows, tile_cols);
  if (status != QZ_STATUS_SUCCESS) return status;

  // No guard here: the only failure after allocation is the column order buffer, handled by hand
  // below, and each caller installs its guard once the record is handed back.
  auto weight = qz_norvo_record_new<qz_norvo_lowbit_weight_t>(context);
  if (!weight) return QZ_STATUS_OUT_OF_MEMORY;
  qz_norvo_linear_head(&weight->head, QZ_NORVO_WEIGHT_LOWBIT, rows, cols);
  weight->tile_rows = tile_rows;
  weight->tile_cols = tile_cols;
  weight->head.free = qz_norvo_lowbit_weight_free;
  weight->head.forward = qz_norvo_lowbit_weight_forward;
  // Allocated for both low-bit kinds; the single-width kind fills it with the identity, and the
  // mixed kind reads it from the file.
  weight->perm = qz_norvo_buffer_new(context, cols * static_cast<int32_t>(sizeof(int32_t)));
  if (!weight->perm) {
    qz_norvo_lowbit_weight_destroy(context, weight);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  *out = weight;
  return QZ_STATUS_SUCCESS;
}

}  // namespace

qz_status_t qz_norvo_lowbit_weight_load(qz_ypu_context_t *context, FILE *file,
                                        qz_norvo_weight_t **out) {
  qz_norvo_lowbit_weight_t *weight = nullptr;
  // File order after the head: bits, one ignored int32, then the shared tail.
  qz_status_t status = qz_norvo_lowbit_head_load(context, file, &weight);
  if (status != QZ_STATUS_SUCCESS) return status;
  qz_norvo_guard cleanup([&] { qz_norvo_lowbit_weight_destroy(context, weight); });

  status = qz_norvo_lowbit_identity_perm(context, weight);
  if (status != QZ_STATUS_SUCCESS) return status;
  int32_t bits = 0, dropped = 0;
  status = qz_norvo_read_i32(file, &bits);
  // bits must name a width the op supports, and it also indexes width_counts below.
  if (status == QZ_STATUS_SUCCESS && (bits < 1 || bits > QZ_NORVO_LOWBIT_WIDTHS))
    status = qz_norvo_invalid("bits");
  if (status != QZ_STATUS_SUCCESS) return status;
  // A single width covers every group: if cols / tile_cols is 8, all 8 groups get width bits.
  weight->width_counts[bits - 1] = static_cast<uint32_t>(weight->head.cols / weight->tile_cols);
  // Read only to advance past it.
  status = qz_norvo_read_i32(file, &dropped);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_lowbit_tail_load(context, file, weight);
  if (status != QZ_STATUS_SUCCESS) return status;

  cleanup.dismiss();
  *out = &weight->head;
  return QZ_STATUS_SUCCESS;
}

// File order after the head: a column order of cols int32s, the count n, n widths, n starts, one
// ignored int32, then the shared tail.
qz_status_t qz_norvo_lowbit_mixed_weight_load(qz_ypu_context_t *context, FILE *file,
                                              qz_norvo_weight_t **out) {
  qz_norvo_lowbit_weight_t *weight = nullptr;
  qz_status_t status = qz_norvo_lowbit_head_load(context, file, &weight);
  if (status != QZ_STATUS_SUCCESS) return status;
  qz_norvo_guard cleanup([&] { qz_norvo_lowbit_weight_destroy(context, weight); });

  status =
      qz_norvo_read_device_array(context, weight->perm, sizeof(int32_t), weight->head.cols, file);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_lowbit_check_perm(context, weight);
  int32_t n = 0;
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, &n);
  // n is refused outside 1..QZ_NORVO_LOWBIT_WIDTHS before it bounds the loops over the fixed-size
  // arrays.
  if (status == QZ_STATUS_SUCCESS && (n < 1 || n > QZ_NORVO_LOWBIT_WIDTHS))
    status = qz_norvo_invalid("n");
  int32_t widths[QZ_NORVO_LOWBIT_WIDTHS] = {}, starts[QZ_NORVO_LOWBIT_WIDTHS] = {}, dropped = 0;
  for (int32_t i = 0; i < n && status == QZ_STATUS_SUCCESS; ++i)
    status = qz_norvo_read_i32(file, &widths[i]);
  for (int32_t i = 0; i < n && status == QZ_STATUS_SUCCESS; ++i)
    status = qz_norvo_read_i32(file, &starts[i]);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_lowbit_width_table(widths, starts, n, weight->head.cols / weight->tile_cols,
                                         weight->width_counts);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, &dropped);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_lowbit_tail_load(context, file, weight);
  if (status != QZ_STATUS_SUCCESS) return status;

  cleanup.dismiss();
  *out = &weight->head;
  return QZ_STATUS_SUCCESS;
}

// Passes only the tile buffer, the row block count and the width counts; scales, column order and
// offset play no part in the repack.
qz_status_t qz_norvo_lowbit_weight_repack(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  auto lowbit = reinterpret_cast<qz_norvo_lowbit_weight_t *>(weight);
  qz_ypu_repack_lowbit_params_t params{.tiles = lowbit->tiles,
                                       .row_blocks = weight->rows / lowbit->tile_rows};
  for (int k = 0; k < QZ_NORVO_LOWBIT_WIDTHS; ++k)
    params.width_counts[k] = static_cast<int32_t>(lowbit->width_counts[k]);
  return qz_norvo_execute(context, QZ_YPU_OP_REPACK_LOWBIT, &params);
}

// Deletes the buffers in reverse order of their creation, then the record; called by loader
// cleanup on partly built records and by the free callback.
void qz_norvo_lowbit_weight_destroy(qz_ypu_context_t *context, qz_norvo_lowbit_weight_t *weight) {
  if (!weight) return;
  qz_norvo_buffer_delete(context, &weight->offset);
  qz_norvo_buffer_delete(context, &weight->tiles);
  qz_norvo_buffer_delete(context, &weight->scales);
  qz_norvo_buffer_delete(context, &weight->perm);
  qz_norvo_record_delete(context, weight);
}

void qz_norvo_lowbit_weight_free(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  qz_norvo_lowbit_weight_destroy(context, reinterpret_cast<qz_norvo_lowbit_weight_t *>(weight));
}

// Runs the low-bit op on the column order, scales, tiles and width counts for n input rows; when
// an offset was loaded, a second op adds it to the output rows.
qz_status_t qz_norvo_lowbit_weight_forward(qz_ypu_context_t *context, qz_ypu_buffer_t *out,
                                           qz_ypu_buffer_t *in, qz_norvo_weight_t *weight,
                                           int32_t n, int32_t out_offset, int32_t in_offset) {
  auto lowbit = reinterpret_cast<qz_norvo_lowbit_weight_t *>(weight);
  qz_ypu_linear_lowbit_params_t params{.out = out,
                                       .in = in,
                                       .perm = lowbit->perm,
                                       .scales = lowbit->scales,
                                       .tiles = lowbit->tiles,
                                       .n = n,
                                       .row_blocks = weight->rows / lowbit->tile_rows,
                                       .out_offset = out_offset,
                                       .in_offset = in_offset};
  for (int k = 0; k < QZ_NORVO_LOWBIT_WIDTHS; ++k)
    params.width_counts[k] = static_cast<int32_t>(lowbit->width_counts[k]);
  qz_status_t status = qz_norvo_execute(context, QZ_YPU_OP_LINEAR_LOWBIT, &params);
  // Returns early both on failure and when there is no offset, so the add runs only after a
  // successful low-bit op.
  if (status != QZ_STATUS_SUCCESS || !lowbit->offset) return status;
  // out is both source and destination at the same offset: each of the n rows of weight->rows
  // floats gets the offset vector added in place.
  const qz_ypu_add_row_f32_params_t add{.out = out,
                                        .a = out,
                                        .v = lowbit->offset,
                                        .rows = n,
                                        .cols = weight->rows,
                                        .out_offset = out_offset,
                                        .a_offset = out_offset,
                                        .v_offset = 0};
  return qz_norvo_execute(context, QZ_YPU_OP_ADD_ROW_F32, &add);
}

// ---------------------------------------------------------------------------
// Float embedding tables (embedding kinds 0 and -666).

qz_status_t qz_norvo_embedding_table_load(qz_ypu_context_t *context, FILE *file,
                                          qz_norvo_weight_t **out) {
  // Same header as dense weights: rows and cols, checked by qz_norvo_matrix_bytes before any
  // allocation.
  int32_t rows = 0, cols = 0, bytes = 0;
  qz_status_t status = qz_norvo_read_i32(file, &rows);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, &cols);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_matrix_bytes(rows, cols, &bytes);
  if (status != QZ_STATUS_SUCCESS) return status;

  auto table = qz_norvo_record_new<qz_norvo_embedding_table_t>(context);
  if (!table) return QZ_STATUS_OUT_OF_MEMORY;
  qz_norvo_guard cleanup([&] { qz_norvo_embedding_table_free(context, &table->head); });
  qz_norvo_table_head(&table->head, QZ_NORVO_TABLE_FLOAT, rows, cols);
  table->head.free = qz_norvo_embedding_table_free;
  table->head.lookup_row = qz_norvo_embedding_table_lookup_row;

  // Lookups memcpy from this pointer directly, so it must be CPU-addressable; bytes equals rows *
  // cols * sizeof(float).
  table->data = static_cast<float *>(qz_ypu_ops(context).host_alloc(context->device, bytes));
  if (!table->data) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_DEVICE_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // fread returns the count of whole floats read, so a truncated file yields fewer than count.
  if (std::fread(table->data, sizeof(float), count, file) != count) {
    qz_error_push("", 0, &QZ_ERROR_READ_FILE);
    return QZ_STATUS_IO_ERROR;
  }

  cleanup.dismiss();
  *out = &table->head;
  return QZ_STATUS_SUCCESS;
}

// The name is skipped; the rest is read as for the unnamed table.
qz_status_t qz_norvo_named_embedding_table_load(qz_ypu_context_t *context, FILE *file,
                                                qz_norvo_weight_t **out) {
  const qz_status_t status = qz_norvo_skip_name(file);
  if (status != QZ_STATUS_SUCCESS) return status;
  return qz_norvo_embedding_table_load(context, file, out);
}

void qz_norvo_embedding_table_free(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  if (!weight) return;
  auto table = reinterpret_cast<qz_norvo_embedding_table_t *>(weight);
  qz_norvo_record_delete(context, table->data);
  qz_norvo_record_delete(context, table);
}

// Copies row number row, cols floats, into dst, which must hold at least cols floats. The context
// is not used.
qz_status_t qz_norvo_embedding_table_lookup_row(qz_ypu_context_t *, qz_norvo_weight_t *weight,
                                                float *dst, int32_t row) {
  const qz_status_t status = qz_norvo_check_row(weight, row);
  if (status != QZ_STATUS_SUCCESS) return status;
  auto table = reinterpret_cast<qz_norvo_embedding_table_t *>(weight);
  const size_t cols = static_cast<size_t>(weight->cols);
  // Rows are stored back to back, so row r starts r * cols floats in; the size_t math keeps large
  // tables from overflowing int32.
  std::memcpy(dst, table->data + static_cast<size_t>(row) * cols, cols * sizeof(float));
  return QZ_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Quantised embedding tables (embedding kind -665).

namespace {

// Blocks tile the table exactly and a block's codes fill whole bytes, so
// every block unpacks into block_rows x block_cols codes.
qz_status_t qz_norvo_quantized_check_shape(int32_t rows, int32_t cols, int32_t block_rows,
                                           int32_t block_cols, int32_t bits) {
  qz_status_t status = qz_norvo_check_positive(rows, "rows");
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_check_positive(cols, "cols");
  if (status != QZ_STATUS_SUCCESS) return status;
  // block_rows < 1 is tested before the modulo, so a zero block size never divides; the same holds
  // for block_cols.
  if (block_rows < 1 || rows % block_rows != 0) return qz_norvo_invalid("block_rows");
  if (block_cols < 1 || cols % block_cols != 0) return qz_norvo_invalid("block_cols");
  if (bits < 1 || bits > 8) return qz_norvo_invalid("bits");
  // A 4 x 4 block at 3 bits is 48 bits, 6 bytes, and passes; a 3 x 3 block at 3 bits is 27 bits
  // and is refused.
  if (int64_t{block_rows} * block_cols * bits % 8 != 0) return qz_norvo_invalid("bits");
  // A lookup writes one row of floats.
  int32_t bytes = 0;
  // A lookup writes cols floats into the caller's row, so cols floats must fit a buffer.
  return qz_norvo_byte_size(cols, sizeof(float), "cols", &bytes);
}

}  // namespace

qz_status_t qz_norvo_quantized_embedding_load(qz_ypu_context_t *context, FILE *file,
                                              qz_norvo_weight_t **out) {
  int32_t rows = 0, cols = 0, block_rows = 0, block_cols = 0, bits = 0;
  qz_status_t status = qz_norvo_skip_name(file);
  // File order: name, rows, cols, block_rows, block_cols, bits, an ignored int32, the scales, the
  // codes, and a trailing int32 that must be 0.
  for (int32_t *field : {&rows, &cols, &block_rows, &block_cols, &bits})
    if (status == QZ_STATUS_SUCCESS) status = qz_norvo_read_i32(file, field);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_quantized_check_shape(rows, cols, block_rows, block_cols, bits);
  if (status != QZ_STATUS_SUCCESS) return status;
  // Both divisions are exact after the shape check; blocks counts the whole table, stored
  // row-major by block.
  const int64_t blocks = int64_t{rows / block_rows} * (cols / block_cols);
  const int64_t block_bytes = int64_t{block_rows} * block_cols * bits / 8;
  int32_t scale_bytes = 0, code_bytes = 0, scratch_bytes = 0;
  // Two 16-bit values per block, an offset then a scale, hence 4 bytes per block.
  status = qz_norvo_byte_size(blocks, 4, "rows", &scale_bytes);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_byte_size(blocks, block_bytes, "rows", &code_bytes);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_byte_size(int64_t{block_rows} * block_cols, 1, "block_rows", &scratch_bytes);
  if (status != QZ_STATUS_SUCCESS) return status;

  auto table = qz_norvo_record_new<qz_norvo_quantized_embedding_t>(context);
  if (!table) return QZ_STATUS_OUT_OF_MEMORY;
  qz_norvo_guard cleanup([&] { qz_norvo_quantized_embedding_destroy(context, table); });
  qz_norvo_table_head(&table->head, QZ_NORVO_TABLE_QUANTIZED, rows, cols);
  table->block_rows = block_rows;
  table->block_cols = block_cols;
  table->bits = bits;
  table->head.free = qz_norvo_quantized_embedding_free;
  table->head.lookup_row = qz_norvo_quantized_embedding_lookup_row;

  int32_t dropped = 0;
  // Read only to advance past it.
  status = qz_norvo_read_i32(file, &dropped);
  if (status != QZ_STATUS_SUCCESS) return status;

  const qz_ypu_device_ops_t &ops = qz_ypu_ops(context);
  table->scales = static_cast<uint16_t *>(qz_norvo_record_alloc(context, scale_bytes));
  if (!table->scales) return QZ_STATUS_OUT_OF_MEMORY;
  // The byte count is halved to count uint16 values; scale_bytes is a multiple of 4, so nothing is
  // lost.
  if (std::fread(table->scales, sizeof(uint16_t), static_cast<size_t>(scale_bytes) / 2, file) !=
      static_cast<size_t>(scale_bytes) / 2) {
    qz_error_push("", 0, &QZ_ERROR_READ_FILE);
    return QZ_STATUS_IO_ERROR;
  }

  // Codes are read directly by lookups on the CPU and unpacked anew on each lookup.
  table->codes = static_cast<uint8_t *>(ops.host_alloc(context->device, code_bytes));
  if (!table->codes) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_DEVICE_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  if (std::fread(table->codes, 1, static_cast<size_t>(code_bytes), file) !=
      static_cast<size_t>(code_bytes)) {
    qz_error_push("", 0, &QZ_ERROR_READ_FILE);
    return QZ_STATUS_IO_ERROR;
  }

  int32_t trailer = 0;
  status = qz_norvo_read_i32(file, &trailer);
  if (status != QZ_STATUS_SUCCESS) return status;
  // A nonzero trailer is reported as a kind error, not as a read error.
  if (trailer != 0) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_KIND);
    return QZ_STATUS_INVALID_ARGUMENT;
  }

  table->scratch =
      static_cast<uint8_t *>(qz_ypu_alloc(context->backend, context->device, scratch_bytes));
  if (!table->scratch) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_DEVICE_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  // Zeroed once; each lookup then writes all block_rows * block_cols codes of a block before
  // reading any.
  std::memset(table->scratch, 0, static_cast<size_t>(scratch_bytes));

  cleanup.dismiss();
  *out = &table->head;
  return QZ_STATUS_SUCCESS;
}

// Releases scratch, codes and scales, then the record; called by the loader's guard on partly
// built tables and through the free callback.
void qz_norvo_quantized_embedding_destroy(qz_ypu_context_t *context,
                                          qz_norvo_quantized_embedding_t *table) {
  if (!table) return;
  qz_norvo_record_delete(context, table->scratch);
  qz_norvo_record_delete(context, table->codes);
  qz_norvo_record_delete(context, table->scales);
  qz_norvo_record_delete(context, table);
}

void qz_norvo_quantized_embedding_free(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  qz_norvo_quantized_embedding_destroy(context,
                                       reinterpret_cast<qz_norvo_quantized_embedding_t *>(weight));
}

// For each block along the row, unpacks the whole block into the table's single scratch and takes
// its row r; because scratch is shared, calls on one table must not overlap.
qz_status_t qz_norvo_quantized_embedding_lookup_row(qz_ypu_context_t *, qz_norvo_weight_t *weight,
                                                    float *dst, int32_t row) {
  const qz_status_t status = qz_norvo_check_row(weight, row);
  if (status != QZ_STATUS_SUCCESS) return status;
  auto table = reinterpret_cast<qz_norvo_quantized_embedding_t *>(weight);
  // With cols 8, block_cols 4 and block_rows 4 there are 2 blocks per row; row 5 lies in block row
  // 1 at r = 1, so blocks 2 and 3 are read.
  const int32_t blocks_per_row = weight->cols / table->block_cols;
  const int32_t block_row = row / table->block_rows;
  const int32_t r = row % table->block_rows;
  const size_t block_bytes = static_cast<size_t>(table->block_rows) *
                             static_cast<size_t>(table->block_cols) *
                             static_cast<size_t>(table->bits) / 8;
  // bits is at most 8, so the mask is at most 0xFF and each code fits a byte.
  const uint32_t mask = (1u << table->bits) - 1u;
  for (int32_t j = 0; j < blocks_per_row; ++j) {
    const size_t b = static_cast<size_t>(block_row) * static_cast<size_t>(blocks_per_row) +
                     static_cast<size_t>(j);
    // Block b's pair is stored offset first, then scale.
    const float offset = qz_scale16_decode(table->scales[2 * b]);
    const float scale = qz_scale16_decode(table->scales[2 * b + 1]);
    // Unpack the block's little-endian bit stream, lowest bits first.
    const uint8_t *bytes = table->codes + b * block_bytes;
    // After a byte is added, held is at most bits - 1 + 8, so at most 15, and the 32-bit
    // accumulator never loses bits.
    uint32_t accumulator = 0;
    int held = 0;
    uint8_t *code = table->scratch;
    for (size_t i = 0; i < block_bytes; ++i) {
      // New bytes go above the bits still held. With 3-bit codes, byte 0xB5 yields codes 5 and 6
      // and leaves 2 bits held for the next byte.
      accumulator |= static_cast<uint32_t>(bytes[i]) << held;
      held += 8;
      while (held >= table->bits) {
        *code++ = static_cast<uint8_t>(accumulator & mask);
        accumulator >>= table->bits;
        held -= table->bits;
      }
    }
    // Codes in scratch run row by row through the block, so row r starts at r * block_cols.
    const uint8_t *codes = table->scratch + static_cast<size_t>(r) * table->block_cols;
    float *out = dst + static_cast<size_t>(j) * table->block_cols;
    for (int32_t c = 0; c < table->block_cols; ++c)
      out[c] = static_cast<float>(codes[c]) * scale + offset;
  }
  return QZ_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch by kind and freeing.

qz_status_t qz_norvo_embedding_weight_load(qz_ypu_context_t *context, FILE *file,
                                           qz_norvo_weight_t **out) {
  // A leading int32 kind picks the table reader, and that reader consumes the rest of the record.
  int32_t kind = 0;
  const qz_status_t status = qz_norvo_read_i32(file, &kind);
  if (status != QZ_STATUS_SUCCESS) return status;
  switch (kind) {
    case QZ_NORVO_KIND_DENSE:
      return qz_norvo_embedding_table_load(context, file, out);
    case QZ_NORVO_KIND_NAMED:
      return qz_norvo_named_embedding_table_load(context, file, out);
    case QZ_NORVO_KIND_QUANTIZED:
      return qz_norvo_quantized_embedding_load(context, file, out);
    // An unknown kind reads nothing further and pushes the kind error.
    default:
      qz_error_push("", 0, &QZ_NORVO_ERROR_KIND);
      return QZ_STATUS_INVALID_ARGUMENT;
  }
}

// Null is ignored; otherwise the free callback set by whichever loader built the weight releases
// it.
void qz_norvo_weight_free(qz_ypu_context_t *context, qz_norvo_weight_t *weight) {
  if (weight) weight->free(context, weight);
}
