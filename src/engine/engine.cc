// The engine's exported functions: creating an engine from a model file,
// destroying it, and its small queries.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/error.h"
#include "common/file_reader.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/search.h"
#include "tokenizer/tokenizer.h"
#include "qz_norvo.h"
#include "qz_norvo_version.h"

namespace {

constexpr const char *SITE_INIT = "2524b28";
constexpr const char *SITE_HEADER = "9a0af96";
constexpr const char *SITE_OUTPUT = "611a66d";
constexpr const char *SITE_EMBEDDINGS = "35f2ccf";
constexpr const char *SITE_ENCODER = "f4e18c0";
constexpr const char *SITE_DECODER = "de72bca";
constexpr const char *SITE_LANGUAGE = "8404cd1";
constexpr const char *SITE_TOKENIZER = "96dfe58";
constexpr const char *SITE_SEARCH = "076b9aa";

// Frees whatever a complete or partly built engine holds, then drops its
// context reference.
void destroy(qz_norvo_t *engine) {
  if (!engine) return;
  qz_ypu_context_t *context = engine->context;
  if (engine->tokenizer) qz_norvo_tokenizer_free(engine->tokenizer);
  qz_norvo_decoder_free(context, engine->decoder);
  qz_norvo_encoder_free(context, engine->encoder);
  qz_norvo_embedding_free(context, engine->position_embedding);
  qz_norvo_embedding_free(context, engine->token_embedding);
  qz_norvo_linear_free(context, engine->output_linear);
  qz_norvo_search_delete(engine->search);
  qz_ypu_ops(context).host_free(context->device, engine);
  qz_ypu_context_destroy(context);
}

constexpr qz_error_record_t ERROR_IN_USE{
    0x6d, "The engine is in use by another thread; an engine serves one thread at a time."};
constexpr qz_error_record_t ERROR_FILE_ENDS{0xcb, "The model file ends early, at byte %lld."};
// Where the offset is unknown (a pipe on a system without counting streams).
constexpr qz_error_record_t ERROR_FILE_ENDS_UNPLACED{0xcb, "The model file ends early."};
constexpr qz_error_record_t ERROR_MALFORMED{0xcc, "The model file's %s is malformed."};

// The end of a failed section: many of the readers' messages only name a
// site or a record, so a chain that explains nothing says here what failed
// on what: memory ran out, the file ended, or the section's contents are
// wrong. A reader that ran out of memory after reading to the end (an
// optional field that is absent) has not met the end early.
qz_status_t section_failed(FILE *file, qz_error_mark_t mark, const char *section,
                           const char *site, qz_status_t status) {
  if (status != QZ_STATUS_OUT_OF_MEMORY && std::feof(file)) {
    const long long offset = qz_norvo_file_offset(file);
    if (offset >= 0)
      qz_error_push("", 0, &ERROR_FILE_ENDS, offset);
    else
      qz_error_push("", 0, &ERROR_FILE_ENDS_UNPLACED);
  } else {
    qz_error_explain(mark, status, &ERROR_MALFORMED, section);
  }
  qz_error_site(site);
  return status;
}

// The model's sections in file order, each pushing its site code when it
// fails.
qz_status_t read_model(qz_norvo_t *engine, FILE *file) {
  qz_ypu_context_t *context = engine->context;
  const qz_error_mark_t mark = qz_error_mark();
  qz_status_t status = qz_norvo_read_header(engine, file);
  if (status != QZ_STATUS_SUCCESS) return section_failed(file, mark, "header", SITE_HEADER, status);
  status = qz_norvo_linear_load(context, file, &engine->output_linear);
  if (status != QZ_STATUS_SUCCESS)
    return section_failed(file, mark, "output projection", SITE_OUTPUT, status);
  status = qz_norvo_embedding_load(context, file, &engine->token_embedding);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_embedding_load(context, file, &engine->position_embedding);
  if (status != QZ_STATUS_SUCCESS)
    return section_failed(file, mark, "embeddings", SITE_EMBEDDINGS, status);
  status = qz_norvo_encoder_load(context, file, engine->token_embedding,
                                 engine->position_embedding, &engine->encoder);
  if (status != QZ_STATUS_SUCCESS)
    return section_failed(file, mark, "encoder", SITE_ENCODER, status);
  status = qz_norvo_decoder_load(context, file, engine->token_embedding,
                                 engine->position_embedding, &engine->decoder);
  if (status != QZ_STATUS_SUCCESS)
    return section_failed(file, mark, "decoder", SITE_DECODER, status);
  status = qz_norvo_read_language_pair(engine, file);
  if (status != QZ_STATUS_SUCCESS)
    return section_failed(file, mark, "language section", SITE_LANGUAGE, status);
  status = qz_norvo_tokenizer_load(file, &engine->tokenizer);
  if (status != QZ_STATUS_SUCCESS)
    return section_failed(file, mark, "tokenizer data", SITE_TOKENIZER, status);
  return QZ_STATUS_SUCCESS;
}

// The search masks the start id in every row of logits and compares tokens
// with the end id, and the translation pass sizes its step buffer from the
// output projection's input width: ids outside the vocabulary would reach
// outside a row, and a width other than the embeddings' would overrun the
// step buffer.
qz_status_t check_search_inputs(const qz_norvo_t *engine) {
  const int32_t vocabulary = engine->output_linear->weight->rows;
  if (engine->start_id < 0 || engine->start_id >= vocabulary) return qz_norvo_invalid("start_id");
  if (engine->end_id < 0 || engine->end_id >= vocabulary) return qz_norvo_invalid("end_id");
  if (engine->output_linear->weight->cols != engine->token_embedding->table->cols)
    return qz_norvo_invalid("output_linear");
  return QZ_STATUS_SUCCESS;
}

constexpr qz_error_record_t ERROR_LIMIT_TOO_LARGE{
    0x70, "The model file's `%s` of %d needs a buffer of more than 2147483647 bytes."};
constexpr qz_error_record_t ERROR_LIMIT_LARGEST{
    0x70,
    "The model file's `%s` of %d needs a buffer of more than 2147483647 bytes; this file's "
    "largest is %lld."};
constexpr qz_error_record_t ERROR_LIMIT_POSITIONS{
    0x72, "The model file's `%s` of %d needs %lld rows of its position table, which has %d."};

// The bytes of a buffer of factors[0] x factors[1] x ...; a product past
// INT32_MAX is given as INT32_MAX + 1, so that products of 32-bit counts
// never overflow. A factor of 0 or less makes an empty buffer.
constexpr int64_t kPastBuffer = int64_t{INT32_MAX} + 1;
int64_t buffer_bytes(std::initializer_list<int64_t> factors) {
  for (int64_t factor : factors)
    if (factor <= 0) return 0;
  int64_t bytes = 1;
  for (int64_t factor : factors) {
    if (bytes > INT32_MAX / factor) return kPastBuffer;
    bytes *= factor;
  }
  return bytes;
}

// The widest feed-forward layer of a stack.
template <class Layer>
int32_t widest_feed_forward(const qz_norvo_stack_t *stack) {
  int32_t widest = 0;
  for (int32_t i = 0; i < stack->layer_count; ++i)
    widest = std::max(widest, static_cast<const Layer *>(stack->layers[i])->ffn_in->weight->rows);
  return widest;
}

// The header's three limits, and the sizes of the file's tables they meet.
struct header_limits {
  int64_t max_source_tokens, max_output_length, beam_size;
};
struct model_sizes {
  int64_t width;           // D, of the embeddings and the decoder's rows
  int64_t positions;       // P, rows of the position table
  int64_t vocabulary;      // V, rows of the output projection
  int64_t encoder_hidden;  // the widest feed-forward rows of each stack
  int64_t decoder_hidden;
};

// Whether a translation can run with these limits: the position table has a
// row for every source position (0 .. S - 1) and every decoder step's
// position (0 .. L - 2), every buffer a translation makes from the limits
// fits the 32-bit sizes of buffers and host arrays, and so does the search
// state that init allocates, all its arrays together.
bool limits_fit(const model_sizes &m, const header_limits &h) {
  const int64_t S = h.max_source_tokens, L = h.max_output_length, B = h.beam_size;
  if (S > m.positions || L - 1 > m.positions) return false;
  constexpr int64_t F = sizeof(float);
  constexpr int64_t PAIR = 2 * sizeof(float);  // a cached row's {slope, intercept}
  const int64_t buffers[] = {
      buffer_bytes({B, m.width, F}),             // a decoder step's rows
      buffer_bytes({B, m.decoder_hidden, F}),    // its feed-forward rows
      buffer_bytes({B, m.vocabulary, F}),        // logits
      buffer_bytes({B, m.positions, m.width}),   // self-attention cache codes
      buffer_bytes({B, m.positions, PAIR}),      // and their rows' pairs
      buffer_bytes({B, S, m.width, F}),          // encoder output, once per beam
      buffer_bytes({B, S, PAIR}),                // cross-attention cache pairs
      buffer_bytes({S, m.encoder_hidden, F}),    // the encoder's feed-forward rows
  };
  for (int64_t bytes : buffers)
    if (bytes > INT32_MAX) return false;
  return qz_norvo_search_bytes(B, 2 * B, L) <= INT32_MAX;
}

// The largest value of one limit that still fits, the others as they are;
// 0 when none does. `h` does not fit.
int64_t largest_fitting(const model_sizes &m, header_limits h, int64_t header_limits::*field) {
  int64_t fits = 0, fails = h.*field;
  while (fails - fits > 1) {
    const int64_t middle = fits + (fails - fits) / 2;
    h.*field = middle;
    (limits_fit(m, h) ? fits : fails) = middle;
  }
  return fits;
}

// The header's limits size the largest buffers of a translation, and the
// search state that init allocates: a beam of B rows through the decoder,
// its attention caches and the search, the search's token histories of L
// positions, and up to S source tokens through the encoder, copied once per
// beam, each source token and each decoder step taking a row of the position
// table. A limit that the file's tables cannot meet would fail every long
// translation with a message about a row or a width the caller never gave,
// and one whose buffers cannot be made would fail them with a message about
// memory (or take gigabytes at init for positions no table has); the file is
// refused here, naming the limit that is out of range.
//
// Only the beam multiplies the other two limits (S and L never meet in one
// buffer), so a limit that fails with the other two at 1 is out of range on
// its own, and a file whose limits each fit alone but not together has a
// beam too wide for its source-token and output limits.
qz_status_t check_header_limits(const qz_norvo_t *engine) {
  const model_sizes m{
      engine->token_embedding->table->cols,
      engine->position_embedding->table->rows,
      engine->output_linear->weight->rows,
      widest_feed_forward<qz_norvo_encoder_layer_t>(engine->encoder),
      widest_feed_forward<qz_norvo_decoder_layer_t>(engine->decoder),
  };
  const header_limits h{engine->max_source_tokens, engine->max_output_length,
                        engine->beam_size};
  const struct {
    const char *name;
    int64_t header_limits::*field;
    int64_t positions;  // the rows of the position table it needs
  } fields[] = {
      {"max_source_tokens", &header_limits::max_source_tokens, h.max_source_tokens},
      {"max_output_length", &header_limits::max_output_length, h.max_output_length - 1},
      {"beam_size", &header_limits::beam_size, 0},
  };
  for (const auto &f : fields) {
    if (f.positions <= m.positions) continue;
    qz_error_push("", 0, &ERROR_LIMIT_POSITIONS, f.name, static_cast<int32_t>(h.*f.field),
                  static_cast<long long>(f.positions), static_cast<int32_t>(m.positions));
    return QZ_STATUS_INVALID_ARGUMENT;
  }
  auto refuse = [&](const char *name, int64_t header_limits::*field) {
    const int64_t largest = largest_fitting(m, h, field);
    const int32_t value = static_cast<int32_t>(h.*field);
    if (largest >= 1)
      qz_error_push("", 0, &ERROR_LIMIT_LARGEST, name, value, static_cast<long long>(largest));
    else
      qz_error_push("", 0, &ERROR_LIMIT_TOO_LARGE, name, value);
    return QZ_STATUS_INVALID_ARGUMENT;
  };
  for (const auto &f : fields) {
    header_limits alone{1, 1, 1};
    alone.*f.field = h.*f.field;
    if (!limits_fit(m, alone)) return refuse(f.name, f.field);
  }
  if (!limits_fit(m, h)) return refuse("beam_size", &header_limits::beam_size);
  return QZ_STATUS_SUCCESS;
}

}  // namespace

extern "C" qz_status_t qz_norvo_init(const char *model_path, const char *device,
                                     qz_norvo_t **object) {
  qz_error_stack_begin();
  // Null on every failure, the arguments' and the device string's included.
  if (object) *object = nullptr;
  const char *missing = !model_path ? "model_path" : !device ? "device" : !object ? "object" : nullptr;
  if (missing) {
    qz_error_push("", 0, &QZ_ERROR_ARG_NULL, missing);
    return QZ_STATUS_INVALID_ARGUMENT;
  }

  qz_ypu_context_t *context = nullptr;
  const qz_status_t status = qz_ypu_context_from_device_string(device, "cpu:1", &context);
  if (status != QZ_STATUS_SUCCESS) {
    qz_error_push("", 0, &QZ_ERROR_CALLER);
    return status;
  }
  return qz_norvo_init_on_context(model_path, context, object);
}

qz_status_t qz_norvo_init_on_context(const char *model_path, qz_ypu_context_t *context,
                                     qz_norvo_t **object) {
  *object = nullptr;
  auto engine = static_cast<qz_norvo_t *>(
      qz_ypu_ops(context).host_alloc(context->device, static_cast<int32_t>(sizeof(qz_norvo_t))));
  if (!engine) {
    qz_error_push("", 0, &QZ_NORVO_ERROR_HOST_MEMORY);
    qz_ypu_context_destroy(context);
    qz_error_site(SITE_INIT);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  std::memset(engine, 0, sizeof *engine);
  engine->context = context;

  FILE *file = nullptr;
  qz_status_t status = qz_norvo_open(model_path, &file);
  if (status != QZ_STATUS_SUCCESS) {
    destroy(engine);
    qz_error_site(SITE_INIT);
    return status;
  }
  status = read_model(engine, file);
  std::fclose(file);
  if (status != QZ_STATUS_SUCCESS) {
    destroy(engine);
    qz_error_site(SITE_INIT);
    return status;
  }

  status = check_search_inputs(engine);
  if (status == QZ_STATUS_SUCCESS) status = check_header_limits(engine);
  if (status == QZ_STATUS_SUCCESS)
    status = qz_norvo_search_create(context, engine->beam_size, 2 * engine->beam_size,
                                    engine->max_output_length, engine->start_id, engine->end_id,
                                    &engine->search);
  if (status != QZ_STATUS_SUCCESS) {
    qz_error_site(SITE_SEARCH);
    destroy(engine);
    qz_error_site(SITE_INIT);
    return status;
  }
  *object = engine;
  return QZ_STATUS_SUCCESS;
}

bool qz_norvo_enter(qz_norvo_t *engine) {
  int32_t expected = QZ_NORVO_IDLE;
  if (std::atomic_ref<int32_t>(engine->use_state)
          .compare_exchange_strong(expected, QZ_NORVO_IN_USE, std::memory_order_acquire,
                                   std::memory_order_relaxed))
    return true;
  qz_error_push("", 0, &ERROR_IN_USE);
  return false;
}

void qz_norvo_leave(qz_norvo_t *engine) {
  int32_t expected = QZ_NORVO_IN_USE;
  if (std::atomic_ref<int32_t>(engine->use_state)
          .compare_exchange_strong(expected, QZ_NORVO_IDLE, std::memory_order_acq_rel))
    return;
  // Deleted by another thread while this call held it: freed now.
  destroy(engine);
}

extern "C" void qz_norvo_delete(qz_norvo_t *object) {
  if (!object) return;
  std::atomic_ref<int32_t> state(object->use_state);
  for (;;) {
    int32_t expected = QZ_NORVO_IDLE;
    // Idle: taken for good and freed here.
    if (state.compare_exchange_strong(expected, QZ_NORVO_DELETED, std::memory_order_acq_rel)) {
      destroy(object);
      return;
    }
    // Held by a call in another thread: that call frees it as it returns.
    if (expected == QZ_NORVO_IN_USE &&
        state.compare_exchange_strong(expected, QZ_NORVO_DELETED, std::memory_order_acq_rel))
      return;
    // Already deleted: nothing more to do. Otherwise the call just left; again.
    if (expected == QZ_NORVO_DELETED) return;
  }
}

extern "C" qz_status_t qz_norvo_max_character_limit(qz_norvo_t *object,
                                                   int32_t *max_character_limit) {
  qz_error_stack_begin();
  if (!object || !max_character_limit) {
    qz_error_push("", 0, &QZ_ERROR_ARG_NULL, !object ? "object" : "max_character_limit");
    return QZ_STATUS_INVALID_ARGUMENT;
  }
  const qz_norvo_hold hold(object);
  if (!hold.held) return QZ_STATUS_INVALID_STATE;
  *max_character_limit = object->max_character_limit;
  return QZ_STATUS_SUCCESS;
}

extern "C" const char *qz_norvo_version(void) { return QZ_NORVO_VERSION; }

extern "C" void qz_norvo_translation_delete(qz_norvo_t *, char *translation) {
  std::free(translation);
}
