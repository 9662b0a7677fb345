// The model-file readers: header, language pair, linear, attention, norm and
// stack records, their messages and site codes, the checks on untrusted
// sizes and widths, and cut-short and out-of-memory sweeps over whole files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "common/alloc.h"
#include "tokenizer/tokenizer.h"
#include "model/model_test_util.h"

namespace {

using namespace model_test;

model_record small_dense_model(uint32_t seed, int32_t encoder_layers = 1, int32_t decoder_layers = 1,
                               bool named = true) {
  std::mt19937 rng(seed);
  model_shape shape;
  shape.dim = 8;
  shape.heads = 2;
  shape.hidden = 12;
  shape.vocab = 6;
  shape.positions = 5;
  shape.encoder_layers = encoder_layers;
  shape.decoder_layers = decoder_layers;
  shape.linear_kinds = {weight_kind::dense};
  if (named) shape.linear_kinds.push_back(weight_kind::named_dense);
  shape.table_kinds = {embedding_table::kind::float_table, embedding_table::kind::named_float,
                       embedding_table::kind::quantized};
  return random_model(rng, shape);
}

// Low-bit weights of both kinds, quantised and named tables.
model_record small_lowbit_model(uint32_t seed) {
  std::mt19937 rng(seed);
  model_shape shape;
  shape.dim = 16;
  shape.heads = 4;
  shape.hidden = 16;
  shape.vocab = 16;
  shape.positions = 2;
  shape.linear_kinds = {weight_kind::lowbit_mixed, weight_kind::lowbit, weight_kind::named_dense};
  shape.table_kinds = {embedding_table::kind::quantized, embedding_table::kind::named_float};
  return random_model(rng, shape);
}

struct read_result {
  qz_status_t status;
  strings messages;
};

// Reads the sections of `bytes` (cut to `length`) and frees everything.
read_result read_file(qz_ypu_context_t *context, const std::vector<uint8_t> &bytes,
                      size_t length = SIZE_MAX) {
  take_error_stack();
  qz_norvo_t engine{};
  file_ptr file = open_bytes(bytes, length == SIZE_MAX ? bytes.size() : length);
  const qz_status_t status = read_sections(context, file.get(), &engine);
  free_sections(context, &engine);
  return {status, take_error_stack()};
}

// ---------------------------------------------------------------------------
// Header.

TEST(Header, HandMadeBytes) {
  // The header is five magic bytes, five version bytes and then seven little-endian 32-bit
  // integers, 38 bytes in all; the fgetc at the end shows the reader consumes exactly that many.
  const std::vector<uint8_t> bytes = bytes_of({
      'n', 'o', 'r', 'v', 'o', '1', '.', '1', '.', '0',
      0x00, 0x02, 0x00, 0x00,  // max_source_tokens 512
      0x40, 0x00, 0x00, 0x00,  // max_output_length 64
      0x04, 0x00, 0x00, 0x00,  // beam_size 4
      0xff, 0xff, 0xff, 0xff,  // fourth integer -1
      0x02, 0x00, 0x00, 0x00,  // start_id 2
      0x00, 0x00, 0x00, 0x80,  // sixth integer INT32_MIN
      0x03, 0x00, 0x00, 0x00,  // end_id 3
  });
  qz_norvo_t engine{};
  file_ptr file = open_bytes(bytes);
  ASSERT_EQ(qz_norvo_read_header(&engine, file.get()), QZ_STATUS_SUCCESS);
  EXPECT_EQ(engine.max_source_tokens, 512);
  EXPECT_EQ(engine.max_output_length, 64);
  EXPECT_EQ(engine.beam_size, 4);
  // The fourth and sixth integers are kept as read, even at -1 and INT32_MIN, while the other
  // limits are range-checked.
  EXPECT_EQ(engine.header_reserved_4, -1);
  EXPECT_EQ(engine.start_id, 2);
  EXPECT_EQ(engine.header_reserved_6, INT32_MIN);
  EXPECT_EQ(engine.end_id, 3);
  // EOF here means the reader neither stopped short of the end id nor read past it.
  EXPECT_EQ(std::fgetc(file.get()), EOF);
}

// A limit below 1 follows the record without text with its name and value.
std::string below_one(const std::string &field, int32_t value) {
  return message(0x71, "The model file's `" + field + "` is " + std::to_string(value) +
                           "; it must be above 0.");
}

TEST(Header, Failures) {
  const std::string format =
      message(0x69, "Norvo model (.qz) file has incorrect format or belongs to a different platform.");
  // The message quotes the file's version as the reader renders it; the library's own version is
  // fixed in the text.
  auto version = [](const std::string &file_version) {
    return message(0x6a, "Norvo model (.qz) file belongs to a different version of the library. File is `" +
                             file_version + "` while library is `1.1.0`.");
  };
  struct header_case {
    const char *label;
    std::function<void(model_record &)> edit;
    size_t cut;  // bytes kept; SIZE_MAX keeps the header whole
    qz_status_t status;
    strings messages;
  };
  // Each case writes a default header, edits one field and keeps `cut` bytes. Cut 4 lands inside
  // the magic. Cut 8 lands inside the version (5 + 3). Cut 22 ends right after beam_size (10 + 3 x
  // 4), so the beam-size cases can only pass by being refused before more is read. Cut 37 drops
  // the last byte of end_id (38 - 1).
  const header_case cases[] = {
      {"four bytes", [](model_record &) {}, 4, QZ_STATUS_IO_ERROR, {read_failed()}},
      {"bad magic", [](model_record &m) { m.magic = "norvx"; }, SIZE_MAX, QZ_STATUS_INVALID_ARGUMENT,
       {format}},
      {"version cut short", [](model_record &) {}, 8, QZ_STATUS_IO_ERROR, {read_failed()}},
      {"older version", [](model_record &m) { m.version = "1.0.9"; }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {version("1.0.9")}},
      {"version with a NUL", [](model_record &m) { m.version = std::string("1.\0.0", 5); }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {version("1.")}},
      // The file's bytes as a caller's path is quoted: a byte that is not
      // UTF-8 or a control character as \xNN, so that the message is
      // printable UTF-8; valid UTF-8 as it is.
      {"version not UTF-8", [](model_record &m) { m.version = "\xCE.1.0"; }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {version("\\xCE.1.0")}},
      {"version with a control byte", [](model_record &m) { m.version = "\x11.1.0"; }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {version("\\x11.1.0")}},
      {"version cut in a character", [](model_record &m) { m.version = "1.1\xE2\x82"; },
       SIZE_MAX, QZ_STATUS_INVALID_ARGUMENT, {version("1.1\\xE2\\x82")}},
      {"version in UTF-8", [](model_record &m) { m.version = "1.\xC3\xA9."; }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {version("1.\xC3\xA9.")}},
      {"no source tokens", [](model_record &m) { m.max_source_tokens = 0; }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {no_text(0x6f), below_one("max_source_tokens", 0)}},
      {"negative output length", [](model_record &m) { m.max_output_length = -3; }, SIZE_MAX,
       QZ_STATUS_INVALID_ARGUMENT, {no_text(0x6f), below_one("max_output_length", -3)}},
      // Refused before the fourth integer is read: the file ends right here.
      {"beam size 0", [](model_record &m) { m.beam_size = 0; }, 22, QZ_STATUS_INVALID_ARGUMENT,
       {no_text(0x6f), below_one("beam_size", 0)}},
      {"beam size -1", [](model_record &m) { m.beam_size = -1; }, 22, QZ_STATUS_INVALID_ARGUMENT,
       {no_text(0x6f), below_one("beam_size", -1)}},
      {"ends in the end id", [](model_record &) {}, 37, QZ_STATUS_IO_ERROR, {read_failed()}},
  };
  for (const header_case &c : cases) {
    SCOPED_TRACE(c.label);
    model_record model;
    c.edit(model);
    model_bytes bytes;
    // Only the header is written, so any read past it would meet the end of the stream.
    write_header(bytes, model);
    take_error_stack();
    qz_norvo_t engine{};
    // std::min turns SIZE_MAX into the header's own length, so the whole header is kept.
    file_ptr file = open_bytes(bytes.data(), std::min(c.cut, bytes.size()));
    EXPECT_EQ(qz_norvo_read_header(&engine, file.get()), c.status);
    // An empty vector here means the reader must report nothing on that path.
    EXPECT_EQ(take_error_stack(), c.messages);
  }
}

TEST(LanguagePair, FieldsAndFailures) {
  model_record model;
  model.first_language = "fr";
  model.second_language = "it";
  model.max_character_limit = 1000;
  model.dropped_id = 17;
  model_bytes bytes;
  write_language_pair(bytes, model);
  {
    qz_norvo_t engine{};
    // Filling language_pair with 'x' first shows that the reader writes both the hyphen and the
    // terminating NUL itself, instead of relying on zeroed memory.
    std::memset(engine.language_pair, 'x', sizeof engine.language_pair);
    file_ptr file = open_bytes(bytes.data());
    ASSERT_EQ(qz_norvo_read_language_pair(&engine, file.get()), QZ_STATUS_SUCCESS);
    // Six bytes are compared so that the NUL after "fr-it" is checked too.
    EXPECT_EQ(std::string(engine.language_pair, 6), std::string("fr-it\0", 6));
    EXPECT_EQ(engine.max_character_limit, 1000);
    EXPECT_EQ(engine.dropped_id, 17);
  }
  // Cuts inside the first field, partway in, and one byte before the end each give a plain read
  // failure with no site code.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{6}, bytes.size() - 1}) {
    take_error_stack();
    qz_norvo_t engine{};
    file_ptr file = open_bytes(bytes.data(), cut);
    EXPECT_EQ(qz_norvo_read_language_pair(&engine, file.get()), QZ_STATUS_IO_ERROR) << cut;
    EXPECT_EQ(take_error_stack(), strings{read_failed()});
  }
  // A zero limit is refused after the section has been read, with the same message pair the header
  // uses for its limits.
  model.max_character_limit = 0;
  model_bytes zero;
  write_language_pair(zero, model);
  take_error_stack();
  qz_norvo_t engine{};
  file_ptr file = open_bytes(zero.data());
  EXPECT_EQ(qz_norvo_read_language_pair(&engine, file.get()), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take_error_stack(), (strings{no_text(0x6f), below_one("max_character_limit", 0)}));
}

// ---------------------------------------------------------------------------
// Records. Each failing case runs on the fake backend, whose counters show
// that nothing is left behind.

template <class T>
struct record_case {
  const char *label;
  std::function<void(model_bytes &)> write;
  qz_status_t status;
  strings messages;
};

// Each case gets a fresh fake backend. host_before is taken after the harness exists because the
// context may own host blocks of its own, whereas device buffers must be back at zero. The record
// pointer must stay null, so a failing reader never hands out a half-built record.
template <class T>
void run_record_cases(qz_status_t (*reader)(qz_ypu_context_t *, FILE *, T **),
                      const std::vector<record_case<T>> &cases) {
  for (const record_case<T> &c : cases) {
    SCOPED_TRACE(c.label);
    ypu_harness h(ypu_backend::fake);
    const int host_before = h.fake()->live_host;
    model_bytes bytes;
    c.write(bytes);
    take_error_stack();
    T *record = nullptr;
    // load opens `bytes` as a stream and passes it to the reader.
    EXPECT_EQ(load(reader, h.context(), bytes.data(), &record), c.status);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(take_error_stack(), c.messages);
    EXPECT_EQ(h.fake()->live_buffers, 0);
    EXPECT_EQ(h.fake()->live_host, host_before);
  }
}

// The seed comes from the shape alone, so equal shapes give identical records; for example, 2 x 3
// gives seed 2 x 31 + 3 = 65.
linear_record dense_linear(int32_t rows, int32_t cols) {
  std::mt19937 rng(rows * 31 + cols);
  return random_linear(rng, weight_kind::dense, rows, cols);
}

attention_record dense_attention(int32_t dim, int32_t heads) {
  return attention_record{dim, heads, dense_linear(dim, dim), dense_linear(dim, dim), dense_linear(dim, dim),
                          dense_linear(dim, dim)};
}

TEST(LinearRecord, Failures) {
  const linear_record good = dense_linear(2, 3);
  model_bytes whole;
  write_linear(whole, good);
  // bias_at is the offset where the bias starts inside the whole record, so keeping bias_at - 1
  // bytes cuts off the last weight byte.
  const size_t bias_at = whole.at("bias");
  // Kind 0 is dense, as in the hand-made record, and 7 is a kind the reader rejects. "weight
  // refused" writes kind 0 with rows -1 and fails on rows. A short weight stacks two site codes,
  // while a short bias gives only one.
  run_record_cases<qz_norvo_linear_t>(
      qz_norvo_linear_load,
      {
          {"kind cut short", [](model_bytes &b) { b.text("\x00\x00"); }, QZ_STATUS_IO_ERROR,
           {read_failed(), site("a7d897f")}},
          {"unknown kind", [](model_bytes &b) { b.i32(7); }, QZ_STATUS_INVALID_ARGUMENT,
           {no_text(0xd2), site("a7d897f")}},
          // A convolution kernel has no linear forward.
          {"convolution kernel",
           [](model_bytes &b) {
             // The linear loader accepts the convolution kind as a record but refuses it as a
             // linear weight, and names the field `weight`.
             write_linear(b, linear_record{conv2d_weight{.rows = 1, .cols = 1, .values = {1.0f}}, {0.0f}});
           },
           QZ_STATUS_INVALID_ARGUMENT, {invalid("weight"), site("a7d897f")}},
          {"weight refused", [](model_bytes &b) { b.i32(0).i32(-1).i32(2); }, QZ_STATUS_INVALID_ARGUMENT,
           {invalid("rows"), site("a7d897f")}},
          {"weight cut short", [&](model_bytes &b) { b.raw(whole.data().data(), bias_at - 1); },
           QZ_STATUS_IO_ERROR, {site("5143e09"), site("a7d897f")}},
          // No "Failed to read parameter" message for a short bias.
          {"bias cut short", [&](model_bytes &b) { b.raw(whole.data().data(), whole.size() - 1); },
           QZ_STATUS_IO_ERROR, {site("5143e09")}},
      });
}

TEST(AttentionRecord, LoadsInFileOrder) {
  ypu_harness h(ypu_backend::cpu);
  // dim 6 split over 3 heads gives head_dim 6 / 3 = 2, checked below.
  attention_record record = dense_attention(6, 3);
  model_bytes bytes;
  write_attention(bytes, record);
  qz_norvo_attention_t *attention = nullptr;
  ASSERT_EQ(load(qz_norvo_attention_load, h.context(), bytes.data(), &attention), QZ_STATUS_SUCCESS);
  EXPECT_EQ(attention->dim, 6);
  EXPECT_EQ(attention->heads, 3);
  EXPECT_EQ(attention->head_dim, 2);
  // Each loaded linear is paired with the record it came from, listed as key, value, query,
  // output.
  const std::pair<qz_norvo_linear_t *, const linear_record *> parts[] = {
      {attention->key, &record.key},
      {attention->value, &record.value},
      {attention->query, &record.query},
      {attention->output, &record.output}};
  // Every linear is dim x dim, so each bias holds 6 floats.
  for (auto [linear, expected] : parts)
    EXPECT_EQ(download<float>(h.context(), linear->bias, 6), expected->bias);
  qz_norvo_attention_free(h.context(), attention);
}

TEST(AttentionRecord, Failures) {
  // Builds a valid dense attention and then swaps in the given query, so the query is the only
  // thing at fault.
  auto attention = [](int32_t dim, int32_t heads, const linear_record &query) {
    return [=](model_bytes &b) {
      attention_record a = dense_attention(dim, heads);
      a.query = query;
      write_attention(b, a);
    };
  };
  // An attention record starts with dim and then heads. Heads of 0, -2 and 3 are refused; 8 / 3
  // leaves a remainder of 2. "dim 0" uses heads 1 so that only dim is at fault.
  run_record_cases<qz_norvo_attention_t>(
      qz_norvo_attention_load,
      {
          {"heads cut short", [](model_bytes &b) { b.i32(8); }, QZ_STATUS_IO_ERROR, {read_failed()}},
          {"heads 0", [](model_bytes &b) { b.i32(8).i32(0); }, QZ_STATUS_INVALID_ARGUMENT,
           {invalid("heads")}},
          {"heads -2", [](model_bytes &b) { b.i32(8).i32(-2); }, QZ_STATUS_INVALID_ARGUMENT,
           {invalid("heads")}},
          {"heads do not divide dim", [](model_bytes &b) { b.i32(8).i32(3); }, QZ_STATUS_INVALID_ARGUMENT,
           {invalid("heads")}},
          {"dim 0", [](model_bytes &b) { b.i32(0).i32(1); }, QZ_STATUS_INVALID_ARGUMENT, {invalid("dim")}},
          {"query not dim x dim", attention(4, 2, dense_linear(4, 3)), QZ_STATUS_INVALID_ARGUMENT,
           {invalid("query")}},
          {"value linear fails",
           [](model_bytes &b) {
             // dim 4 and heads 2, then a whole 4 x 4 key linear, then the unknown kind 9 where the
             // value linear's kind belongs. The messages stack from the linear reader outward
             // through the attention reader.
             b.i32(4).i32(2);
             write_linear(b, dense_linear(4, 4));
             b.i32(9);
           },
           QZ_STATUS_INVALID_ARGUMENT, {no_text(0xd2), site("a7d897f"), site("611a66d")}},
      });
}

TEST(LayerNormRecord, LoadsAndFails) {
  {
    ypu_harness h(ypu_backend::fake);
    // gamma and beta differ in sign, so a swap between them would show.
    const norm_record record{{1.0f, 2.0f, 3.0f}, {-1.0f, -2.0f, -3.0f}};
    model_bytes bytes;
    write_norm(bytes, record);
    qz_norvo_layer_norm_t *norm = nullptr;
    ASSERT_EQ(load(qz_norvo_layer_norm_load, h.context(), bytes.data(), &norm), QZ_STATUS_SUCCESS);
    EXPECT_EQ(norm->size, 3);
    EXPECT_EQ(download<float>(h.context(), norm->gamma, 3), record.gamma);
    EXPECT_EQ(download<float>(h.context(), norm->beta, 3), record.beta);
    qz_norvo_layer_norm_free(h.context(), norm);
  }
  // A norm record is its size, then size floats of gamma, then size floats of beta. "gamma cut
  // short" gives size 2 but one float. "beta cut short" gives both gamma floats and one of beta.
  // INT32_MAX floats exceed any buffer's byte size.
  run_record_cases<qz_norvo_layer_norm_t>(
      qz_norvo_layer_norm_load,
      {
          {"size cut short", [](model_bytes &b) { b.text("\x03"); }, QZ_STATUS_IO_ERROR, {read_failed()}},
          {"negative size", [](model_bytes &b) { b.i32(-3); }, QZ_STATUS_INVALID_ARGUMENT, {invalid("size")}},
          {"size too large for a buffer", [](model_bytes &b) { b.i32(INT32_MAX); },
           QZ_STATUS_INVALID_ARGUMENT, {invalid("size")}},
          {"gamma cut short", [](model_bytes &b) { b.i32(2).f32(1.0f); }, QZ_STATUS_IO_ERROR,
           {site("5143e09")}},
          {"beta cut short", [](model_bytes &b) { b.i32(2).f32(1.0f).f32(1.0f).f32(0.0f); },
           QZ_STATUS_IO_ERROR, {site("5143e09")}},
      });
}

// ---------------------------------------------------------------------------
// Stacks.

class Stacks : public testing::Test {
 protected:
  // The fake backend's counters let the Failures test spot leaks; seed 7 gives one encoder and one
  // decoder layer.
  ypu_harness h{ypu_backend::fake};
  qz_norvo_t engine{};
  model_record model = small_dense_model(7);

  // Both tables are loaded once, since the stack loaders take them as arguments and keep the same
  // pointers (DecoderLayersGetTheirCaches checks this). The position table must follow the token
  // table in the stream.
  void SetUp() override {
    model_bytes tables;
    write_embedding(tables, model.token);
    write_embedding(tables, model.position);
    file_ptr file = open_bytes(tables.data());
    ASSERT_EQ(qz_norvo_embedding_load(h.context(), file.get(), &engine.token_embedding), QZ_STATUS_SUCCESS);
    ASSERT_EQ(qz_norvo_embedding_load(h.context(), file.get(), &engine.position_embedding),
              QZ_STATUS_SUCCESS);
  }
  // free_sections releases the embeddings and any stack a test stored in `engine`.
  void TearDown() override { free_sections(h.context(), &engine); }

  qz_status_t load_stack(bool decoder, const model_bytes &bytes, qz_norvo_stack_t **out) {
    take_error_stack();
    file_ptr file = open_bytes(bytes.data());
    // Both loaders share one signature, so a single call site serves either stack.
    auto loader = decoder ? qz_norvo_decoder_load : qz_norvo_encoder_load;
    return loader(h.context(), file.get(), engine.token_embedding, engine.position_embedding, out);
  }
};

TEST_F(Stacks, DecoderLayersGetTheirCaches) {
  // Duplicating layer 0 gives the decoder two identical layers.
  model.decoder.push_back(model.decoder[0]);
  model.decoder_scale = 2.5f;
  model_bytes bytes;
  write_decoder(bytes, model);
  ASSERT_EQ(load_stack(true, bytes, &engine.decoder), QZ_STATUS_SUCCESS);
  EXPECT_EQ(engine.decoder->layer_count, 2);
  EXPECT_EQ(engine.decoder->embedding_scale, 2.5f);
  EXPECT_EQ(engine.decoder->token_embedding, engine.token_embedding);
  EXPECT_EQ(engine.decoder->position_embedding, engine.position_embedding);
  for (int i = 0; i < 2; ++i) {
    auto layer = static_cast<qz_norvo_decoder_layer_t *>(engine.decoder->layers[i]);
    // The self cache's capacity comes from the position table's rows, 5 for this model. The cross
    // cache starts at 0, and neither cache holds key codes until it is used.
    EXPECT_EQ(layer->self_cache->capacity, model.position.rows);
    EXPECT_EQ(layer->cross_cache->capacity, 0);
    for (auto *cache : {layer->self_cache, layer->cross_cache}) {
      EXPECT_EQ(cache->length, 0);
      EXPECT_EQ(cache->key_codes, nullptr);
    }
  }
}

TEST_F(Stacks, NoLayersGiveAnEmptyStack) {
  for (bool decoder : {false, true}) {
    // Both lists are cleared, so either writer emits a stack head with layer count 0 and no
    // layers.
    model.encoder.clear();
    model.decoder.clear();
    model_bytes bytes;
    decoder ? write_decoder(bytes, model) : write_encoder(bytes, model);
    qz_norvo_stack_t *stack = nullptr;
    ASSERT_EQ(load_stack(decoder, bytes, &stack), QZ_STATUS_SUCCESS);
    EXPECT_EQ(stack->layer_count, 0);
    // This stack is not stored in `engine`, so TearDown would not free it; it is freed here with
    // its own free function.
    decoder ? qz_norvo_decoder_free(h.context(), stack) : qz_norvo_encoder_free(h.context(), stack);
  }
}

TEST_F(Stacks, Failures) {
  // Counters are taken after SetUp, so the embeddings the fixture holds are not counted as
  // leftovers.
  const int buffers_before = h.fake()->live_buffers, host_before = h.fake()->live_host;
  struct stack_case {
    const char *label;
    bool decoder;
    std::function<void(model_bytes &)> write;
    qz_status_t status;
    strings messages;
  };
  // These references into the fixture's model are captured by the lambdas below.
  const decoder_layer_record &dec = model.decoder[0];
  const encoder_layer_record &enc = model.encoder[0];
  // A stack head is a 32-bit layer count and then a float scale. "head cut short" gives the count
  // but not a whole scale. INT32_MAX layers is refused as more than a layer array can hold. "layer
  // attention fails" reaches the first layer's attention with dim 8 and heads 0.
  const stack_case cases[] = {
      {"head cut short", false, [](model_bytes &b) { b.i32(1).text("\x00"); }, QZ_STATUS_IO_ERROR,
       {read_failed()}},
      {"negative layer count", true, [](model_bytes &b) { b.i32(-1).f32(1.0f); }, QZ_STATUS_INVALID_ARGUMENT,
       {invalid("layer_count")}},
      {"more layers than an array can hold", false, [](model_bytes &b) { b.i32(INT32_MAX).f32(1.0f); },
       QZ_STATUS_INVALID_ARGUMENT, {invalid("layer_count")}},
      {"layer attention fails", false,
       [](model_bytes &b) { b.i32(1).f32(1.0f).i32(8).i32(0); }, QZ_STATUS_INVALID_ARGUMENT,
       {invalid("heads"), site("5410a32"), site("033aa19")}},
      {"second decoder layer norm cut short", true,
       [&](model_bytes &b) {
         // Two layers are promised. The first is whole; the second gets its self attention and
         // then a norm of size 8 with a single float.
         b.i32(2).f32(1.0f);
         write_decoder_layer(b, dec);
         write_attention(b, dec.self_attention);
         b.i32(8).f32(1.0f);
       },
       QZ_STATUS_IO_ERROR, {site("5143e09"), site("58b7f20"), site("b01c145")}},
      {"encoder feed-forward bias cut short", false,
       [&](model_bytes &b) {
         // One encoder layer is written piece by piece in the order attention, attention norm,
         // ffn_in. The ffn_out record then starts with dense kind 0 and shape 8 x 12, but no
         // values follow.
         b.i32(1).f32(1.0f);
         write_attention(b, enc.attention);
         write_norm(b, enc.attention_norm);
         write_linear(b, enc.ffn_in);
         b.i32(0).i32(8).i32(12);
       },
       QZ_STATUS_IO_ERROR, {site("5143e09"), site("a7d897f"), site("611a66d"), site("033aa19")}},
      // Widths the forward pass would combine must agree.
      {"encoder layer wider than the embeddings", false,
       [&](model_bytes &b) {
         // A random model of dim 4 and hidden 6 supplies a layer half as wide as the fixture's
         // 8-wide embeddings.
         std::mt19937 rng(3);
         model_shape wide;
         wide.dim = 4;
         wide.hidden = 6;
         model_record other = random_model(rng, wide);
         b.i32(1).f32(1.0f);
         write_encoder_layer(b, other.encoder[0]);
       },
       QZ_STATUS_INVALID_ARGUMENT, {invalid("attention"), site("033aa19")}},
      {"feed-forward output of the wrong width", false,
       [&](model_bytes &b) {
         encoder_layer_record layer = enc;
         // Rows are outputs and cols are inputs, so ffn_out must be 8 x 12 to map hidden 12 back
         // to dim 8; 11 cols do not match.
         layer.ffn_out = dense_linear(8, 11);
         b.i32(1).f32(1.0f);
         write_encoder_layer(b, layer);
       },
       QZ_STATUS_INVALID_ARGUMENT, {invalid("ffn_out"), site("033aa19")}},
      {"cross norm of the wrong size", true,
       [&](model_bytes &b) {
         decoder_layer_record layer = dec;
         // Dropping one entry from each leaves a norm of size 7 against dim 8.
         layer.cross_attention_norm.gamma.pop_back();
         layer.cross_attention_norm.beta.pop_back();
         b.i32(1).f32(1.0f);
         write_decoder_layer(b, layer);
       },
       QZ_STATUS_INVALID_ARGUMENT, {invalid("cross_attention_norm"), site("b01c145")}},
      {"decoder feed-forward input of the wrong width", true,
       [&](model_bytes &b) {
         decoder_layer_record layer = dec;
         // ffn_in must take the 8-wide input; a 12 x 4 linear takes only 4.
         layer.ffn_in = dense_linear(12, 4);
         b.i32(1).f32(1.0f);
         write_decoder_layer(b, layer);
       },
       QZ_STATUS_INVALID_ARGUMENT, {invalid("ffn_in"), site("b01c145")}},
  };
  for (const stack_case &c : cases) {
    SCOPED_TRACE(c.label);
    model_bytes bytes;
    c.write(bytes);
    qz_norvo_stack_t *stack = nullptr;
    EXPECT_EQ(load_stack(c.decoder, bytes, &stack), c.status);
    EXPECT_EQ(stack, nullptr);
    EXPECT_EQ(take_error_stack(), c.messages);
    // Each failing case must return the counters to the values taken after SetUp.
    EXPECT_EQ(h.fake()->live_buffers, buffers_before);
    EXPECT_EQ(h.fake()->live_host, host_before);
  }
}

TEST_F(Stacks, PositionRowsMustMatchTokenRows) {
  // The fixture's position table is replaced, and the pointer is nulled so TearDown does not free
  // it twice if the load below fails.
  qz_norvo_embedding_free(h.context(), engine.position_embedding);
  engine.position_embedding = nullptr;
  std::mt19937 rng(5);
  model_bytes table;
  // The replacement is a 5 x 7 float table, which the stack loader checks against the token table.
  write_embedding(table, random_table(rng, embedding_table::kind::float_table, 5, 7));
  ASSERT_EQ(load(qz_norvo_embedding_load, h.context(), table.data(), &engine.position_embedding),
            QZ_STATUS_SUCCESS);
  // With no encoder layers, the embedding check is the only thing left to refuse.
  model.encoder.clear();
  model_bytes bytes;
  write_encoder(bytes, model);
  qz_norvo_stack_t *stack = nullptr;
  EXPECT_EQ(load_stack(false, bytes, &stack), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take_error_stack(), strings{invalid("position_embedding")});
}

// ---------------------------------------------------------------------------
// Whole files.

TEST(ModelFile, SectionsLoadAndTrailingBytesAreIgnored) {
  for (ypu_backend backend : kReaderBackends) {
    SCOPED_TRACE(ypu_backend_name(backend));
    ypu_harness h(backend);
    model_record model = small_dense_model(21, 2, 2);
    const model_bytes bytes = write_model(model);
    std::vector<uint8_t> file_bytes = bytes.data();
    // Three extra bytes follow the tokenizer section.
    file_bytes.insert(file_bytes.end(), {0xde, 0xad, 0xbe});
    qz_norvo_t engine{};
    file_ptr file = open_bytes(file_bytes);
    ASSERT_EQ(read_sections(h.context(), file.get(), &engine), QZ_STATUS_SUCCESS);
    // read_sections stops exactly where the tokenizer section begins.
    EXPECT_EQ(std::ftell(file.get()), long(bytes.at("tokenizer")));
    // The tokenizer section follows right where the readers stopped.
    qz_norvo_tokenizer_t *tokenizer = nullptr;
    ASSERT_EQ(qz_norvo_tokenizer_load(file.get(), &tokenizer), QZ_STATUS_SUCCESS);
    // The tokenizer reader ends at the end of the written model, so the three extra bytes are
    // never read.
    EXPECT_EQ(std::ftell(file.get()), long(bytes.size()));
    qz_norvo_tokenizer_free(tokenizer);
    EXPECT_EQ(engine.encoder->layer_count, 2);
    EXPECT_EQ(engine.decoder->layer_count, 2);
    EXPECT_EQ(engine.output_linear->weight->rows, model.output.rows());
    // "en-de" is the language pair the default model_record carries.
    EXPECT_STREQ(engine.language_pair, "en-de");
    free_sections(h.context(), &engine);
  }
}

TEST(ModelFile, SectionCodesAtKnownCuts) {
  ypu_harness h(ypu_backend::cpu);
  // Unnamed dense weights only, so that offsets inside a section are known.
  const model_record model = small_dense_model(22, 1, 1, false);
  const model_bytes bytes = write_model(model);
  struct cut_case {
    const char *label;
    size_t length;
    strings messages;
  };
  // Offsets are counted from the section starts. "token" - 2 lands in the last two bytes of the
  // output linear's bias. "encoder" + 8 + 8 + 12 skips the stack's count and scale, the
  // attention's dim and heads, and the key linear's kind, rows and cols, landing on its first
  // weight value. "decoder" + 5 is one byte into the scale. "tokenizer" - 1 is inside the last
  // field of the language section.
  const cut_case cases[] = {
      {"empty file", 0, {read_failed(), site("9a0af96")}},
      {"inside the output bias", bytes.at("token") - 2, {site("5143e09"), site("611a66d")}},
      {"inside the position kind", bytes.at("position") + 1,
       {read_failed(), site("bf3018f"), site("35f2ccf")}},
      {"inside the first encoder key weight", bytes.at("encoder") + 8 + 8 + 12,
       {site("5143e09"), site("a7d897f"), site("611a66d"), site("5410a32"), site("033aa19"),
        site("f4e18c0")}},
      {"inside the decoder head", bytes.at("decoder") + 5, {read_failed(), site("de72bca")}},
      {"inside the dropped id", bytes.at("tokenizer") - 1, {read_failed(), site("8404cd1")}},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each cut runs a full read and free, so one harness serves every case.
    const read_result got = read_file(h.context(), bytes.data(), c.length);
    EXPECT_EQ(got.status, QZ_STATUS_IO_ERROR);
    EXPECT_EQ(got.messages, c.messages);
  }
}

// Every prefix of a whole file fails cleanly: a short-read status, the
// failing section's site code last, and nothing left allocated.
TEST(ModelFile, EveryCutFailsCleanly) {
  const model_record models[] = {small_dense_model(23), small_lowbit_model(23)};
  // The "tokenizer" entry only bounds the last section; it has no code. That is why there are
  // eight names and seven codes, and the token and position tables share one code.
  const char *sections[] = {"header",  "output",  "token",    "position",
                            "encoder", "decoder", "language", "tokenizer"};
  const char *codes[] = {"9a0af96", "611a66d", "35f2ccf", "35f2ccf", "f4e18c0", "de72bca", "8404cd1"};
  for (const model_record &model : models) {
    ypu_harness h(ypu_backend::fake);
    const int buffers_before = h.fake()->live_buffers, host_before = h.fake()->live_host;
    const model_bytes bytes = write_model(model);
    // The tokenizer section after them has readers of its own.
    for (size_t length = 0; length < bytes.at("tokenizer"); ++length) {
      const read_result got = read_file(h.context(), bytes.data(), length);
      ASSERT_EQ(got.status, QZ_STATUS_IO_ERROR) << "cut at " << length;
      // Finds the last section whose start is at or below the cut. A cut exactly at a section's
      // start is blamed on that section, whose first read finds no bytes; for example, length
      // at("output") gives section 1 and code "611a66d".
      size_t section = 0;
      while (bytes.at(sections[section + 1]) <= length) ++section;
      ASSERT_FALSE(got.messages.empty());
      // The failing section's code is outermost, so it is the last message on the stack.
      ASSERT_EQ(got.messages.back(), site(codes[section])) << "cut at " << length;
      ASSERT_EQ(h.fake()->live_buffers, buffers_before) << "cut at " << length;
      ASSERT_EQ(h.fake()->live_host, host_before) << "cut at " << length;
    }
    // The uncut file reads, so every failure above came from its cut alone.
    EXPECT_EQ(read_file(h.context(), bytes.data()).status, QZ_STATUS_SUCCESS);
  }
}

// Every allocation of a load fails in turn: each run reports it and frees
// what was built (the sanitizer build checks the CPU backend for leaks).
TEST(ModelFile, EveryAllocationFailureIsReported) {
  for (const model_record &model : {small_dense_model(24), small_lowbit_model(24)}) {
    const model_bytes bytes = write_model(model);
    ypu_harness h(ypu_backend::cpu);
    int failures = 0;
    // n counts upward until a read succeeds, which happens once n passes the last allocation the
    // load makes.
    for (int n = 1;; ++n) {
      qz_alloc_fail_at(n);
      const read_result got = read_file(h.context(), bytes.data());
      // Failure injection is turned off before any check, so the assertions and the next iteration
      // run without it.
      qz_alloc_fail_at(0);
      if (got.status == QZ_STATUS_SUCCESS) break;
      ++failures;
      ASSERT_EQ(got.status, QZ_STATUS_OUT_OF_MEMORY) << "allocation " << n;
      ASSERT_FALSE(got.messages.empty());
      const std::string &first = got.messages.front();
      // Whichever allocation failed, the first message names host or device memory.
      EXPECT_TRUE(first == host_memory() || first == device_memory()) << first;
      // Caps the loop in case a read never succeeds.
      ASSERT_LT(n, 10000);
    }
    // Each model must give more than 50 failing allocation points.
    EXPECT_GT(failures, 50);
  }
}

}  // namespace
