// Creating, querying and destroying engines through the public interface.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc.h"
#include "common/file_reader.h"
#include "engine/engine.h"
#include "engine/test_models.h"
#include "qz_norvo.h"
#include "ypu/cpu/device.h"
#include "support/error_stack.h"
#include "support/output_capture.h"
#include "test_paths.h"

namespace {

std::string null_argument(const std::string &name) {
  return text_message(0x64, "Argument `" + name + "` is NULL.");
}
std::string invalid(const std::string &name) {
  return text_message(0x65, "Argument `" + name + "` is invalid.");
}

// A model file in the test's temporary directory, removed at the end.
class model_file {
 public:
  explicit model_file(const std::vector<uint8_t> &bytes, const std::string &tag = "model")
      : path_(::testing::TempDir() + "engine_" + tag + "_" + std::to_string(getpid()) + ".qz") {
    EXPECT_TRUE(test_models::save(bytes, path_));
  }
  explicit model_file(const model_record &model) : model_file(write_model(model).data()) {}
  ~model_file() { std::remove(path_.c_str()); }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(EngineInit, NullArgumentsAreNamedInOrder) {
  model_file model(test_models::abc_model());
  qz_norvo_t *engine = nullptr;
  struct null_case {
    const char *path, *device;
    qz_norvo_t **object;
    const char *name;
  };
  const null_case cases[] = {
      {nullptr, nullptr, nullptr, "model_path"},
      {model.path(), nullptr, nullptr, "device"},
      {model.path(), "cpu", nullptr, "object"},
      {nullptr, "cpu", &engine, "model_path"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(qz_norvo_init(k.path, k.device, k.object), QZ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), (std::vector<std::string>{null_argument(k.name)}));
  }
}

TEST(EngineInit, RefusedDeviceEndsWithTheCallerRecord) {
  model_file model(test_models::abc_model());
  qz_norvo_t *engine = nullptr;
  EXPECT_EQ(qz_norvo_init(model.path(), "cpux:2", &engine), QZ_STATUS_INVALID_ARGUMENT);
  const auto stack = take_error_stack();
  ASSERT_GE(stack.size(), 2u);
  EXPECT_EQ(stack.back(), caller_message(0x12c));
}

// Whatever fails, the output is null afterwards: an application that
// initialises it to something else (or not at all) never keeps a stale value.
TEST(EngineInit, EveryFailureLeavesTheOutputNull) {
  model_file model(test_models::abc_model());
  const auto bytes = write_model(test_models::abc_model()).data();
  model_file cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40), "cut");
  struct failing_init {
    const char *name;
    const char *device;
    const char *path;
    int fail_allocation;  // 0: none
  };
  const std::string missing = ::testing::TempDir() + "no_such_model.qz";
  const failing_init cases[] = {
      {"null model path", "cpu", nullptr, 0},
      {"null device", nullptr, model.path(), 0},
      {"name no prefix of cpu or gpu", "cpux:2", model.path(), 0},
      {"number that does not read", "cpu:abc", model.path(), 0},
      {"number out of range", "cpu:99999999999", model.path(), 0},
      {"too many threads", "cpu:1025", model.path(), 0},
      {"no GPU", "gpu:7", model.path(), 0},
      {"CPU device out of memory", "cpu:2", model.path(), 1},
      {"missing file", "cpu:1", missing.c_str(), 0},
      {"truncated file", "cpu:1", cut.path(), 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    qz_norvo_t *engine = reinterpret_cast<qz_norvo_t *>(0x1);
    qz_alloc_fail_at(k.fail_allocation);
    EXPECT_NE(qz_norvo_init(k.path, k.device, &engine), QZ_STATUS_SUCCESS);
    qz_alloc_fail_at(0);
    EXPECT_EQ(engine, nullptr);
    EXPECT_TRUE(has_explanation(take_error_stack()));
  }
}

// A file that cannot be opened: the path first, then why. Memory that ran
// out says so, with the status of every other failed allocation; any other
// cause gives the system's reason, unless the system left errno at 0: its
// text for 0 would call the failure a success, so there is none.
TEST(EngineInit, UnopenableFileNamesThePathAndWhy) {
  const std::string missing = ::testing::TempDir() + "no_such_model.qz";
  // A real refusal needs a user whom permissions bind; root reads any file,
  // so there the open is made to fail the same way.
  const bool root = geteuid() == 0;
  model_file locked(write_model(test_models::abc_model()).data(), "locked");
  ASSERT_EQ(chmod(locked.path(), 0), 0);
  const std::string directory = ::testing::TempDir() + "engine_dir_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  struct {
    const char *name;
    std::string path;
    int injected;  // errno the open fails with, -1: the real open
    qz_status_t status;
    std::string reason;  // empty: none
  } cases[] = {
      {"out of memory", locked.path(), ENOMEM, QZ_STATUS_OUT_OF_MEMORY,
       text_message(0xc8, "Failed to allocate, out of memory.")},
      {"missing", missing, -1, QZ_STATUS_IO_ERROR,
       text_message(0xcd, "The system's reason: No such file or directory.")},
      {"no permission", locked.path(), root ? EACCES : -1, QZ_STATUS_IO_ERROR,
       text_message(0xcd, "The system's reason: Permission denied.")},
      {"errno left at 0", locked.path(), 0, QZ_STATUS_IO_ERROR, ""},
      // Opened by the system, refused at its first read.
      {"directory", directory, -1, QZ_STATUS_IO_ERROR,
       text_message(0xcd, "The system's reason: Is a directory.")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    qz_norvo_t *engine = reinterpret_cast<qz_norvo_t *>(0x1);
    qz_norvo_open_fail_next(c.injected);
    EXPECT_EQ(qz_norvo_init(c.path.c_str(), "cpu", &engine), c.status);
    qz_norvo_open_fail_next(-1);
    EXPECT_EQ(engine, nullptr);
    std::vector<std::string> expected{text_message(0xc9, "Failed to open file `" + c.path + "`.")};
    if (!c.reason.empty()) expected.push_back(c.reason);
    expected.push_back(site_message("2524b28"));
    EXPECT_EQ(take_error_stack(), expected);
  }
  rmdir(directory.c_str());
}

// A file cut at the start of each section fails in that section: its site
// code comes right before the creation's own.
TEST(EngineInit, EachSectionReportsItsSiteCode) {
  const model_bytes bytes = write_model(test_models::abc_model());
  const std::pair<const char *, const char *> sections[] = {
      {"header", "9a0af96"},  {"output", "611a66d"},   {"token", "35f2ccf"},
      {"position", "35f2ccf"}, {"encoder", "f4e18c0"}, {"decoder", "de72bca"},
      {"language", "8404cd1"}, {"tokenizer", "96dfe58"},
  };
  for (const auto &[mark, site] : sections) {
    SCOPED_TRACE(mark);
    std::vector<uint8_t> cut(bytes.data().begin(), bytes.data().begin() + long(bytes.at(mark)));
    model_file model(cut, mark);
    qz_norvo_t *engine = nullptr;
    EXPECT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_IO_ERROR);
    EXPECT_EQ(engine, nullptr);
    const auto stack = take_error_stack();
    ASSERT_GE(stack.size(), 2u);
    EXPECT_EQ(stack[stack.size() - 2], site_message(site));
    EXPECT_EQ(stack.back(), site_message("2524b28"));
  }
  {
    SCOPED_TRACE("tokenizer kind");
    std::vector<uint8_t> bad(bytes.data().begin(),
                             bytes.data().begin() + long(bytes.at("tokenizer")));
    for (uint8_t b : {3, 0, 0, 0}) bad.push_back(b);
    model_file model(bad, "kind");
    qz_norvo_t *engine = nullptr;
    EXPECT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_INVALID_ARGUMENT);
    const auto stack = take_error_stack();
    ASSERT_GE(stack.size(), 2u);
    EXPECT_EQ(stack[stack.size() - 2], site_message("96dfe58"));
    EXPECT_EQ(stack.back(), site_message("2524b28"));
  }
}

// Ids the search would use outside a row of logits, or a length that leaves
// no room for a predicted position, are refused when the engine is made.
TEST(EngineInit, RefusesModelsTheSearchCannotRun) {
  struct model_case {
    const char *name;
    void (*change)(model_record &);
    std::string cause;
  };
  const model_case cases[] = {
      {"start id past the vocabulary", [](model_record &m) { m.start_id = 16; }, invalid("start_id")},
      {"negative start id", [](model_record &m) { m.start_id = -1; }, invalid("start_id")},
      {"end id past the vocabulary", [](model_record &m) { m.end_id = 16; }, invalid("end_id")},
      {"negative end id", [](model_record &m) { m.end_id = -5; }, invalid("end_id")},
      {"output length 1", [](model_record &m) { m.max_output_length = 1; },
       invalid("max_output_length")},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    model_record m = test_models::abc_model();
    k.change(m);
    model_file model(m);
    qz_norvo_t *engine = nullptr;
    EXPECT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(take_error_stack(), (std::vector<std::string>{k.cause, site_message("076b9aa"),
                                                            site_message("2524b28")}));
  }
}

// The demo model's bytes.
std::vector<uint8_t> demo_model() {
  std::vector<uint8_t> demo;
  FILE *file = std::fopen(QZ_SOURCE_DIR "/models/en-de.qz", "rb");
  EXPECT_NE(file, nullptr);
  if (!file) return demo;
  for (int c; (c = std::fgetc(file)) != EOF;) demo.push_back(uint8_t(c));
  std::fclose(file);
  return demo;
}

// What the engine says of a header limit whose buffers need more than 32
// bits, with the largest value this file could take.
std::string limit_too_large(const std::string &field, int64_t value, int64_t largest) {
  return text_message(0x70, "The model file's `" + field + "` of " + std::to_string(value) +
                                " needs a buffer of more than 2147483647 bytes; this file's "
                                "largest is " + std::to_string(largest) + ".");
}

// ... and of one that needs more rows than the position table has.
std::string limit_past_positions(const std::string &field, int64_t value, int64_t rows_needed,
                                 int64_t rows) {
  return text_message(0x72, "The model file's `" + field + "` of " + std::to_string(value) +
                                " needs " + std::to_string(rows_needed) +
                                " rows of its position table, which has " + std::to_string(rows) +
                                ".");
}

struct limit_case {
  const char *name;
  std::vector<uint8_t> bytes;
  std::vector<std::string> causes;  // empty: loads; else the messages before the site codes
};

// Loads each case's file: those with causes are refused with them (and the
// creation's site codes), the others load.
void expect_limit_cases(const std::vector<limit_case> &cases, const char *tag,
                        const std::vector<std::string> &sites) {
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    model_file model(k.bytes, tag);
    qz_norvo_t *engine = reinterpret_cast<qz_norvo_t *>(0x1);
    const qz_status_t status = qz_norvo_init(model.path(), "cpu:1", &engine);
    if (k.causes.empty()) {
      EXPECT_EQ(status, QZ_STATUS_SUCCESS) << ::testing::PrintToString(take_error_stack());
      qz_norvo_delete(engine);
      continue;
    }
    EXPECT_EQ(status, QZ_STATUS_INVALID_ARGUMENT);
    if (status == QZ_STATUS_SUCCESS) qz_norvo_delete(engine);
    EXPECT_EQ(engine, nullptr);
    std::vector<std::string> expected = k.causes;
    for (const auto &site : sites) expected.push_back(site_message(site));
    EXPECT_EQ(take_error_stack(), expected);
  }
}

// The header's limits size the translation's largest buffers (the beam's
// decoder rows, caches and logits; the encoder output of the source-token
// limit, once per beam) and the search state that init allocates, whose
// token histories grow with the output length. Buffers have 32-bit sizes,
// so a limit that needs more is refused when the engine is made, naming
// the field and the largest value the file could take, rather than failing
// every translation with a message about memory or a width; limits at the
// bound still load.
TEST(EngineInit, RefusesHeaderLimitsNoBufferCanHold) {
  // 1024 position rows of width 16, two output positions and one source
  // token: the self-attention caches (beam x 1024 x 16 bytes of codes), not
  // the search or the encoder, set the beam's bound.
  auto with_outputs = [](int32_t beam, int32_t max_output_length) {
    using namespace test_models;
    model_record m = chain_model({{kStart, kEnd}}, beam, 1024);
    m.max_output_length = max_output_length;
    m.max_source_tokens = 1;
    return write_model(m).data();
  };
  auto beams = [&](int32_t beam) { return with_outputs(beam, 2); };
  // The same with every position an output position: the search state
  // binds. Per beam it holds 5 token rows of 1025 ids (8 bytes) and 5 parent
  // rows of 1024 (4 bytes), 2 candidates of 18 bytes, 21 bytes of its own
  // and 3 pool rows of 13 bytes: 61576 bytes, so 34875 beams take
  // 2147463000 bytes and 34876 take 2^31 + 37528.
  auto histories = [&](int32_t beam) { return with_outputs(beam, 1025); };
  expect_limit_cases(
      {
          {"caches of 2^31 - 16384 bytes", beams(131071), {}},
          {"caches of 2^31 bytes", beams(131072), {limit_too_large("beam_size", 131072, 131071)}},
          {"search state past 2^31 bytes",
           histories(34876),
           {limit_too_large("beam_size", 34876, 34875)}},
      },
      "limits", {"076b9aa", "2524b28"});
}

// Edits of the demo's header (256 source tokens at byte 10, 256 output
// positions at byte 14, a beam of 4 at byte 18; width 256 and 256 rows of
// positions). Each limit that no translation could use is refused, naming
// that limit: the beam when the buffers it multiplies pass 32 bits (the
// encoder output takes beam x 256 x 256 floats, so 8191 beams fit), a
// source-token or output limit past the rows of the position table (a source
// token takes a row, and so does every decoder step, the last at L - 2), and
// a limit below 1 by its value.
TEST(EngineInit, DemoHeaderEditsNameTheLimitOutOfRange) {
  const std::vector<uint8_t> demo = demo_model();
  ASSERT_GT(demo.size(), 22u);
  ASSERT_EQ(demo[18], 4);
  auto with = [&demo](size_t at, int32_t value) {
    std::vector<uint8_t> bytes = demo;
    std::memcpy(&bytes[at], &value, sizeof value);
    return bytes;
  };
  auto flip = [&demo](size_t at) {
    std::vector<uint8_t> bytes = demo;
    bytes[at] ^= 0xFF;
    return bytes;
  };
  constexpr size_t kTokens = 10, kLength = 14, kBeam = 18;
  const auto beam_too_wide = [](int64_t beam) { return limit_too_large("beam_size", beam, 8191); };
  const auto below_one = [](const std::string &field, int32_t value) {
    return std::vector<std::string>{
        text_message(0x6f, "Velthrane Error."),
        text_message(0x71, "The model file's `" + field + "` is " + std::to_string(value) +
                               "; it must be above 0."),
        text_message(0xcc, "The model file's header is malformed.")};
  };
  expect_limit_cases(
      {
          {"as committed", demo, {}},
          {"beam 8191", with(kBeam, 8191), {}},
          {"beam 8192", with(kBeam, 8192), {beam_too_wide(8192)}},
          {"beam 32767", with(kBeam, 32767), {beam_too_wide(32767)}},
          {"beam's second byte flipped", flip(kBeam + 1), {beam_too_wide(65284)}},
          {"beam's third byte flipped", flip(kBeam + 2), {beam_too_wide(16711684)}},
          {"beam 2^30", with(kBeam, 1 << 30), {beam_too_wide(1 << 30)}},
          {"beam 2^31 - 1", with(kBeam, INT32_MAX), {beam_too_wide(INT32_MAX)}},
          {"source tokens 1", with(kTokens, 1), {}},
          {"source tokens 257", with(kTokens, 257),
           {limit_past_positions("max_source_tokens", 257, 257, 256)}},
          {"source tokens 512", with(kTokens, 512),
           {limit_past_positions("max_source_tokens", 512, 512, 256)}},
          {"output length 257", with(kLength, 257), {}},
          {"output length 258", with(kLength, 258),
           {limit_past_positions("max_output_length", 258, 257, 256)}},
          {"output length 512", with(kLength, 512),
           {limit_past_positions("max_output_length", 512, 511, 256)}},
          {"output length's third byte flipped", flip(kLength + 2),
           {limit_past_positions("max_output_length", 16711936, 16711935, 256)}},
      },
      "demo", {"076b9aa", "2524b28"});
  expect_limit_cases(
      {
          {"source tokens 0", with(kTokens, 0), below_one("max_source_tokens", 0)},
          {"source tokens -1", with(kTokens, -1), below_one("max_source_tokens", -1)},
          {"output length 0", with(kLength, 0), below_one("max_output_length", 0)},
          {"output length -1", with(kLength, -1), below_one("max_output_length", -1)},
          {"beam 0", with(kBeam, 0), below_one("beam_size", 0)},
          {"beam -1", with(kBeam, -1), below_one("beam_size", -1)},
      },
      "demo", {"9a0af96", "2524b28"});
}

// At the position table's bound a translation uses every row: a source of
// as many tokens as the table has rows, and an output length one above
// them (the start id takes no row), on a chain that never ends.
TEST(EngineInit, LimitsAtThePositionTablesRowsTranslate) {
  using namespace test_models;
  model_record m = chain_model({{kStart, kA}, {kA, kB}, {kB, kA}}, 2, 12);
  m.max_source_tokens = 12;
  m.max_output_length = 13;
  model_file model(m);
  qz_norvo_t *engine = nullptr;
  ASSERT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_SUCCESS)
      << ::testing::PrintToString(take_error_stack());
  char *out = nullptr;
  ASSERT_EQ(qz_norvo_translate(engine, "a b c d a b c d a b c d", &out), QZ_STATUS_SUCCESS)
      << ::testing::PrintToString(take_error_stack());
  EXPECT_STREQ(out, "a b a b a b a b a b a b");
  qz_norvo_translation_delete(engine, out);
  qz_norvo_delete(engine);
}

// Every proper prefix of a valid file fails cleanly; under the sanitizers a
// leak or a bad read on any of the partial-free paths fails the test.
TEST(EngineInit, EveryTruncatedFileFailsWithoutLeaks) {
  const auto bytes = write_model(test_models::random_network(7, 8, 8, 8)).data();
  model_file model(bytes, "sweep");
  {
    qz_norvo_t *engine = nullptr;
    ASSERT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_SUCCESS);
    qz_norvo_delete(engine);
  }
  for (size_t length = bytes.size(); length-- > 0;) {
    ASSERT_EQ(truncate(model.path(), static_cast<off_t>(length)), 0);
    qz_norvo_t *engine = reinterpret_cast<qz_norvo_t *>(0x1);
    const qz_status_t status = qz_norvo_init(model.path(), "cpu:1", &engine);
    ASSERT_TRUE(status == QZ_STATUS_IO_ERROR || status == QZ_STATUS_INVALID_ARGUMENT)
        << "length " << length << " status " << status;
    ASSERT_EQ(engine, nullptr) << "length " << length;
    const auto stack = take_error_stack();
    ASSERT_FALSE(stack.empty());
    ASSERT_EQ(stack.back(), site_message("2524b28")) << "length " << length;
  }
}

// Every damaged file is explained: a file cut at any length says where it
// ends, and a tokenizer section with changed bytes says what is wrong with
// it, whatever records without text the readers push on the way.
TEST(EngineInit, EveryDamagedFileIsExplained) {
  const auto bytes = write_model(test_models::random_network(7, 8, 8, 8)).data();
  model_file model(bytes, "explain");
  for (size_t length = bytes.size(); length-- > 0;) {
    ASSERT_EQ(truncate(model.path(), static_cast<off_t>(length)), 0);
    qz_norvo_t *engine = nullptr;
    ASSERT_NE(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_SUCCESS);
    const auto stack = take_error_stack();
    // Every cut is reached inside some section, which says where.
    const std::string ends =
        text_message(0xcb, "The model file ends early, at byte " + std::to_string(length) + ".");
    ASSERT_TRUE(std::find(stack.begin(), stack.end(), ends) != stack.end())
        << "length " << length << "\n" << ::testing::PrintToString(stack);
  }

  const model_record m = test_models::random_network(7, 8, 8, 8);
  const model_bytes written = write_model(m);
  const size_t tokenizer = written.at("tokenizer");
  std::mt19937 rng(28);
  int failures = 0;
  for (size_t at = tokenizer; at < written.data().size(); ++at) {
    for (uint8_t flip : {uint8_t{0x80}, uint8_t{0xFF}, uint8_t(rng() | 1)}) {
      std::vector<uint8_t> changed = written.data();
      changed[at] ^= flip;
      model_file damaged(changed, "flip");
      qz_norvo_t *engine = nullptr;
      if (qz_norvo_init(damaged.path(), "cpu:1", &engine) == QZ_STATUS_SUCCESS) {
        qz_norvo_delete(engine);
        take_error_stack();
        continue;
      }
      ++failures;
      const auto stack = take_error_stack();
      ASSERT_TRUE(has_explanation(stack))
          << "byte " << at << " ^ " << int(flip) << "\n" << ::testing::PrintToString(stack);
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(EngineInit, TrailingBytesAndEveryDeviceStringWork) {
  auto bytes = write_model(test_models::abc_model()).data();
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  model_file model(bytes);
  for (const char *device : {"cpu", "cpu:1", "cpu:4", "best", ""}) {
    SCOPED_TRACE(device);
    qz_norvo_t *engine = nullptr;
    ASSERT_EQ(qz_norvo_init(model.path(), device, &engine), QZ_STATUS_SUCCESS);
    ASSERT_NE(engine, nullptr);
    int32_t limit = 0;
    EXPECT_EQ(qz_norvo_max_character_limit(engine, &limit), QZ_STATUS_SUCCESS);
    EXPECT_EQ(limit, 256);
    qz_norvo_delete(engine);
  }
}

// "best" is the engine's preferred "cpu:1": one thread, no worker pool.
TEST(EngineInit, BestRunsOnOneCpuThread) {
  model_file model(test_models::abc_model());
  qz_norvo_t *engine = nullptr;
  ASSERT_EQ(qz_norvo_init(model.path(), "best", &engine), QZ_STATUS_SUCCESS);
  ASSERT_EQ(engine->context->backend, QZ_YPU_BACKEND_CPU);
  const auto *device = static_cast<const qz_ypu_cpu_device_t *>(engine->context->device);
  EXPECT_EQ(device->threads, 1);
  EXPECT_EQ(device->pool, nullptr);
  qz_norvo_delete(engine);
}

// A kind-2 tokenizer section over the abc model's sixteen ids (pieces and
// strings alike), with or without its output flag.
std::vector<uint8_t> vocab_tokenizer(bool output_flag, std::vector<std::string> output = {}) {
  vocab_model v;
  v.pieces.pieces = {{"<unk>", 0.0f}, {" a", -1.0f}, {" b", -1.0f}, {" c", -1.0f}};
  v.pieces.flags = 1;
  for (int i = 0; i < test_models::kVocabulary; ++i) v.strings.push_back("s" + std::to_string(i));
  v.write_output_flag = output_flag;
  if (!output.empty()) v.output_strings = std::move(output);
  return tokenizer_section(v);
}

// A kind-1 tokenizer section: every byte a string of its own, one merge.
std::vector<uint8_t> bpe_tokenizer() {
  bpe_model b;
  b.pattern = R"( ?\p{L}+|\s+)";
  b.icu_package = icu_package();
  b.specials = {{"<|s|>", 1}};
  for (int i = 0; i < 256; ++i) b.vocab.push_back({alphabet_form(std::string(1, char(i))), 2 + i});
  b.merges = {{2 + 'a', 2 + 'b', 0}};
  return tokenizer_section(b);
}

// A tokenizer whose output table disagrees with its string table fails with
// both counts on the stack, which then needs no "malformed" from the engine,
// and the caller's standard output receives nothing.
TEST(EngineInit, TokenizerCountMismatchIsExplainedNotPrinted) {
  model_record m = test_models::abc_model();
  m.tokenizer = vocab_tokenizer(true, std::vector<std::string>(17, "x"));
  model_file model(write_model(m).data(), "counts");
  qz_norvo_t *engine = nullptr;
  output_capture stdout_capture;
  const qz_status_t status = qz_norvo_init(model.path(), "cpu:1", &engine);
  EXPECT_EQ(stdout_capture.finish(), "");
  EXPECT_EQ(status, QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(take_error_stack(),
            (std::vector<std::string>{
                caller_message(0xd2),
                text_message(0xd3,
                             "The tokenizer's output table has 17 strings where its string "
                             "table has 16."),
                site_message("96dfe58"), site_message("2524b28")}));
}

// A model whose tokenizer fault its loader can name: the piece model's
// flags 4, at byte 36 of the section.
struct flags_fault {
  std::vector<uint8_t> bytes;
  size_t flags_at;
};
flags_fault tokenizer_flags_fault() {
  model_record m = test_models::abc_model();
  m.tokenizer = vocab_tokenizer(false);
  const model_bytes written = write_model(m);
  flags_fault fault{written.data(), written.at("tokenizer") + 36};
  fault.bytes[fault.flags_at] = 4;
  return fault;
}

// Such a fault comes with its reason, and the engine still says that the
// tokenizer data is malformed.
TEST(EngineInit, TokenizerFaultGivesItsReasonAndTheSection) {
  const auto [bytes, flags_at] = tokenizer_flags_fault();
  model_file model(bytes, "flags");
  qz_norvo_t *engine = nullptr;
  EXPECT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(take_error_stack(),
            (std::vector<std::string>{
                caller_message(0xd2),
                text_message(0xd7, "The tokenizer's flags field at byte " +
                                       std::to_string(flags_at) +
                                       " is 4; it must be from 0 to 3."),
                site_message("e55d655"),
                text_message(0xcc, "The model file's tokenizer data is malformed."),
                site_message("96dfe58"), site_message("2524b28")}));
}

// Whether a message is printable UTF-8: well-formed sequences (no overlong
// forms, surrogates or code points past U+10FFFF) and no control characters.
bool printable_utf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    int n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || end - p < n || (n == 1 && (c < 0x20 || c == 0x7F))) return false;
    for (int i = 1; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] > 0x8F))
      return false;
    p += n;
  }
  return true;
}

// Every change of the demo's version bytes is refused with messages that
// are printable UTF-8: the file's bytes are quoted as a path is, a byte that
// is not UTF-8 or a control character written as \xNN.
TEST(EngineInit, VersionBytesAreQuotedPrintable) {
  const std::vector<uint8_t> demo = demo_model();
  ASSERT_GT(demo.size(), 38u);
  // The header alone: the version is refused before anything after it is read.
  const std::vector<uint8_t> header(demo.begin(), demo.begin() + 38);
  const std::string version_message =
      "Norvo model (.qz) file belongs to a different version of the library. File is `";
  int refused = 0;
  for (size_t at = 5; at < 10; ++at) {
    for (int mask = 1; mask < 256; ++mask) {
      std::vector<uint8_t> bytes = header;
      bytes[at] ^= uint8_t(mask);
      model_file model(bytes, "version");
      qz_norvo_t *engine = nullptr;
      ASSERT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_INVALID_ARGUMENT);
      const auto stack = take_error_stack();
      ASSERT_FALSE(stack.empty());
      ASSERT_NE(stack.front().find(version_message), std::string::npos) << stack.front();
      for (const auto &message : stack)
        ASSERT_TRUE(printable_utf8(message))
            << "byte " << at << " ^ " << mask << ": " << ::testing::PrintToString(message);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 5 * 255);
  // The issue's own examples: byte 5 ^ 0xFF and ^ 0x20.
  for (const auto &[mask, quoted] : {std::pair<uint8_t, std::string>{0xFF, "\\xCE.1.0"},
                                     std::pair<uint8_t, std::string>{0x20, "\\x11.1.0"}}) {
    std::vector<uint8_t> bytes = header;
    bytes[5] ^= mask;
    model_file model(bytes, "version");
    qz_norvo_t *engine = nullptr;
    ASSERT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(),
              (std::vector<std::string>{
                  text_message(0x6a, version_message + quoted + "` while library is `1.1.0`."),
                  site_message("9a0af96"), site_message("2524b28")}));
  }
}

// Creates an engine from `bytes` written into a named pipe by another
// thread, which stops early when the reader does; returns the messages. A
// positive `fail_allocation` fails that allocation of the creation, which
// may then end before it opens the pipe: the writer, which waits for a
// reader without blocking, gives up once the creation has returned.
std::vector<std::string> init_through_pipe(const std::vector<uint8_t> &bytes,
                                           int fail_allocation = 0) {
  std::signal(SIGPIPE, SIG_IGN);  // the writer meets a reader that has stopped
  const std::string path = ::testing::TempDir() + "engine_pipe_" + std::to_string(getpid());
  std::remove(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    return {};
  }
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    int fd;
    while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      if (errno != ENXIO || returned.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fd);
  });
  qz_norvo_t *engine = nullptr;
  qz_alloc_fail_at(fail_allocation);
  EXPECT_NE(qz_norvo_init(path.c_str(), "cpu:1", &engine), QZ_STATUS_SUCCESS);
  qz_alloc_fail_at(0);
  returned.store(true);
  writer.join();
  std::remove(path.c_str());
  qz_norvo_delete(engine);
  return take_error_stack();
}

// A creation from `bytes` in a file: the messages.
std::vector<std::string> init_from_file(const std::vector<uint8_t> &bytes) {
  model_file model(bytes, "pipe_twin");
  qz_norvo_t *engine = nullptr;
  EXPECT_NE(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_SUCCESS);
  return take_error_stack();
}

// A creation through a pipe whose counting stream cannot be had: the
// allocations of the creation fail in turn from the first, and every one
// before the counting stream's fails it for memory; the counting stream's
// is the first the creation does without, reading the pipe as it is, with
// positions unknown. The messages of that creation.
std::vector<std::string> init_through_uncounted_pipe(const std::vector<uint8_t> &bytes) {
  for (int n = 1; n < 100; ++n) {
    std::vector<std::string> stack = init_through_pipe(bytes, n);
    if (!says_out_of_memory(stack)) return stack;
  }
  ADD_FAILURE() << "every allocation up to the 100th fails the creation for memory";
  return {};
}

// Models damaged where a message says where: that message as a file gives
// it, and as it reads where the file's positions are unknown.
struct placed_fault {
  const char *name;
  std::vector<uint8_t> bytes;
  std::string placed;
  std::string unplaced;
};
std::vector<placed_fault> placed_faults() {
  const std::vector<uint8_t> demo = demo_model();
  EXPECT_GT(demo.size(), 100000u);
  auto cut = [&demo](size_t length) {
    return std::vector<uint8_t>(demo.begin(), demo.begin() + long(length));
  };
  auto ends = [](size_t at) {
    return text_message(0xcb, "The model file ends early, at byte " + std::to_string(at) + ".");
  };
  const std::string ends_unplaced = text_message(0xcb, "The model file ends early.");
  const auto [flags, flags_at] = tokenizer_flags_fault();
  return {
      {"empty", {}, ends(0), ends_unplaced},
      {"demo cut in its header", cut(30), ends(30), ends_unplaced},
      {"demo cut in its weights", cut(100000), ends(100000), ends_unplaced},
      {"demo cut in its tokenizer", cut(demo.size() - 100), ends(demo.size() - 100),
       ends_unplaced},
      {"tokenizer flags of 4", flags,
       text_message(0xd7, "The tokenizer's flags field at byte " + std::to_string(flags_at) +
                              " is 4; it must be from 0 to 3."),
       text_message(0xd7, "The tokenizer's flags field is 4; it must be from 0 to 3.")},
  };
}

// A pipe has no position of its own: the bytes read through it are counted,
// so each message that says where a file is damaged gives the same byte for
// a model read through a pipe as for the same bytes in a file.
TEST(EngineInit, APipeGivesTheSameBytePositionsAsAFile) {
  for (const auto &k : placed_faults()) {
    SCOPED_TRACE(k.name);
    const std::vector<std::string> from_file = init_from_file(k.bytes);
    EXPECT_NE(std::find(from_file.begin(), from_file.end(), k.placed), from_file.end())
        << ::testing::PrintToString(from_file);
    EXPECT_EQ(init_through_pipe(k.bytes), from_file);
  }
}

// Where a pipe cannot be counted, each message that says where the file is
// damaged says the same without the place, under the same code (never a
// place worked out from an unknown position); the rest of the chain is as
// for a file.
TEST(EngineInit, AnUncountedPipeGivesNoBytePositions) {
  for (const auto &k : placed_faults()) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> expected = init_from_file(k.bytes);
    const auto placed = std::find(expected.begin(), expected.end(), k.placed);
    ASSERT_NE(placed, expected.end()) << ::testing::PrintToString(expected);
    *placed = k.unplaced;
    EXPECT_EQ(init_through_uncounted_pipe(k.bytes), expected);
  }
}

// Every allocation of a creation fails in turn: each failure says that
// memory ran out (never that the file is malformed or ends early, whichever
// reader ran out, the tokenizer's included) with the creation's site code
// last, and nothing stays allocated (the sanitizers check).
TEST(EngineInit, AllocationFailuresLeaveNothing) {
  model_record kind2 = test_models::abc_model();
  // No output flag: the tokenizer reads to the end of the file and then
  // still allocates.
  kind2.tokenizer = vocab_tokenizer(false);
  model_record kind1 = test_models::abc_model();
  kind1.tokenizer = bpe_tokenizer();
  const std::pair<const char *, model_record> models[] = {
      {"layers, kind-0 tokenizer", test_models::random_network(3, 8, 8, 8)},
      {"kind-2 tokenizer", kind2},
      {"kind-1 tokenizer", kind1},
  };
  for (const auto &[name, record] : models) {
    SCOPED_TRACE(name);
    model_file model(write_model(record).data(), "alloc");
    bool created = false;
    int in_tokenizer = 0;
    for (int n = 1; n < 5000 && !created; ++n) {
      qz_norvo_t *engine = nullptr;
      qz_alloc_fail_at(n);
      const qz_status_t status = qz_norvo_init(model.path(), "cpu:2", &engine);
      qz_alloc_fail_at(0);
      const auto stack = take_error_stack();
      if (status == QZ_STATUS_SUCCESS) {
        created = true;
        qz_norvo_delete(engine);
        continue;
      }
      EXPECT_EQ(status, QZ_STATUS_OUT_OF_MEMORY) << "allocation " << n;
      EXPECT_EQ(engine, nullptr);
      ASSERT_FALSE(stack.empty()) << "allocation " << n;
      EXPECT_TRUE(says_out_of_memory(stack))
          << "allocation " << n << "\n" << ::testing::PrintToString(stack);
      for (const std::string &m : stack)
        EXPECT_TRUE(m.rfind("0633a7d 000000CC", 0) != 0 && m.rfind("0633a7d 000000CB", 0) != 0)
            << "allocation " << n << ": " << m;
      if (std::find(stack.begin(), stack.end(), site_message("96dfe58")) != stack.end())
        ++in_tokenizer;
    }
    EXPECT_TRUE(created);
    EXPECT_GT(in_tokenizer, 0);
  }
}

TEST(EngineQueries, CharacterLimitArgumentsAndTheBeginCallReset) {
  model_file model(test_models::abc_model());
  qz_norvo_t *engine = nullptr;
  ASSERT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_SUCCESS);
  int32_t limit = 0;
  EXPECT_EQ(qz_norvo_max_character_limit(nullptr, &limit), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take_error_stack(), (std::vector<std::string>{null_argument("object")}));
  EXPECT_EQ(qz_norvo_max_character_limit(engine, nullptr), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take_error_stack(), (std::vector<std::string>{null_argument("max_character_limit")}));

  // A successful call leaves an earlier failure's messages readable; the
  // next push replaces them.
  EXPECT_EQ(qz_norvo_max_character_limit(engine, nullptr), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qz_norvo_max_character_limit(engine, &limit), QZ_STATUS_SUCCESS);
  char **messages = nullptr;
  int32_t depth = 0;
  ASSERT_EQ(qz_get_error_stack(&messages, &depth), QZ_STATUS_SUCCESS);
  EXPECT_EQ(depth, 1);
  qz_free_error_stack(messages);
  EXPECT_EQ(qz_norvo_max_character_limit(nullptr, &limit), QZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(take_error_stack(), (std::vector<std::string>{null_argument("object")}));
  qz_norvo_delete(engine);
}

TEST(EngineQueries, DeleteAndTranslationDeleteAcceptNull) {
  qz_norvo_delete(nullptr);
  qz_norvo_translation_delete(nullptr, nullptr);
  char *text = static_cast<char *>(std::malloc(8));
  qz_norvo_translation_delete(nullptr, text);  // freed; the sanitizers see a leak otherwise
  EXPECT_STREQ(qz_norvo_version(), "1.1.0");
}

}  // namespace
