// Creating, querying and destroying engines through the public interface.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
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

// The header's limits size the translation's largest buffers (the beam's
// decoder rows, caches and logits; the search's histories of the output
// length; the encoder output of the source-token limit, once per beam).
// Buffers have 32-bit sizes, so a limit that needs more is refused when the
// engine is made, naming the field, rather than failing every translation
// with a message about memory or a width; limits at the bound still load.
TEST(EngineInit, RefusesHeaderLimitsNoBufferCanHold) {
  std::vector<uint8_t> demo;
  {
    FILE *file = std::fopen(QZ_SOURCE_DIR "/models/en-de.qz", "rb");
    ASSERT_NE(file, nullptr);
    for (int c; (c = std::fgetc(file)) != EOF;) demo.push_back(uint8_t(c));
    std::fclose(file);
  }
  // The demo's header: 256 source tokens, 256 positions of output, a beam
  // of 4 (bytes 18 to 21). Its width and position rows are 256, so each
  // self-attention cache holds beam x 65536 bytes of codes.
  ASSERT_GT(demo.size(), 22u);
  ASSERT_EQ(demo[18], 4);
  auto demo_flip = [&demo](size_t at) {
    std::vector<uint8_t> bytes = demo;
    bytes[at] ^= 0xFF;
    return bytes;
  };
  auto demo_beam = [&demo](int32_t beam) {
    std::vector<uint8_t> bytes = demo;
    std::memcpy(&bytes[18], &beam, sizeof beam);
    return bytes;
  };
  // Writer-made chains of width 16, a beam of 2 unless changed.
  auto sources = [](int32_t limit) {
    model_record m = test_models::abc_model();
    m.max_source_tokens = limit;
    return write_model(m).data();
  };
  auto outputs = [](int32_t limit) {
    model_record m = test_models::abc_model();
    m.max_output_length = limit;
    return write_model(m).data();
  };
  // 1024 position rows, two output positions and one source token: the
  // self-attention caches, not the search or the encoder, set the beam's bound.
  auto beams = [](int32_t beam) {
    using namespace test_models;
    model_record m = chain_model({{kStart, kEnd}}, beam, 1024);
    m.max_output_length = 2;
    m.max_source_tokens = 1;
    return write_model(m).data();
  };
  struct limit_case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *field;  // null: loads
    int32_t value;
  };
  const limit_case cases[] = {
      {"demo as committed", demo, nullptr, 0},
      {"demo, beam's second byte flipped", demo_flip(19), "beam_size", 65284},
      {"demo, beam's third byte flipped", demo_flip(20), "beam_size", 16711684},
      {"demo, caches of 2^31 bytes", demo_beam(32768), "beam_size", 32768},
      {"caches of 2^31 - 16384 bytes", beams(131071), nullptr, 0},
      {"caches of 2^31 bytes", beams(131072), "beam_size", 131072},
      // 3 x 2 beams x L tokens of 8 bytes.
      {"histories past 2^31 bytes", outputs(44739243), "max_output_length", 44739243},
      // 2 beams x S rows of 16 floats.
      {"encoder output of 2^31 - 128 bytes", sources(16777215), nullptr, 0},
      {"encoder output of 2^31 bytes", sources(16777216), "max_source_tokens", 16777216},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    model_file model(k.bytes, "limits");
    qz_norvo_t *engine = reinterpret_cast<qz_norvo_t *>(0x1);
    const qz_status_t status = qz_norvo_init(model.path(), "cpu:1", &engine);
    if (!k.field) {
      EXPECT_EQ(status, QZ_STATUS_SUCCESS) << ::testing::PrintToString(take_error_stack());
      qz_norvo_delete(engine);
      continue;
    }
    EXPECT_EQ(status, QZ_STATUS_INVALID_ARGUMENT);
    if (status == QZ_STATUS_SUCCESS) qz_norvo_delete(engine);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(take_error_stack(),
              (std::vector<std::string>{
                  text_message(0x70, std::string("The model file's `") + k.field + "` of " +
                                         std::to_string(k.value) +
                                         " needs a buffer of more than 2147483647 bytes."),
                  site_message("076b9aa"), site_message("2524b28")}));
  }

  // At the source-token bound a text still translates.
  model_file model(sources(16777215), "bound");
  qz_norvo_t *engine = nullptr;
  ASSERT_EQ(qz_norvo_init(model.path(), "cpu:1", &engine), QZ_STATUS_SUCCESS);
  char *out = nullptr;
  ASSERT_EQ(qz_norvo_translate(engine, "a b", &out), QZ_STATUS_SUCCESS);
  EXPECT_STREQ(out, "a b c");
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

// A fault the tokenizer's loader can name (here the piece model's flags 4,
// at byte 36 of the section) comes with its reason, and the engine still
// says that the tokenizer data is malformed.
TEST(EngineInit, TokenizerFaultGivesItsReasonAndTheSection) {
  model_record m = test_models::abc_model();
  m.tokenizer = vocab_tokenizer(false);
  const model_bytes written = write_model(m);
  std::vector<uint8_t> bytes = written.data();
  const size_t flags_at = written.at("tokenizer") + 36;
  bytes[flags_at] = 4;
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
