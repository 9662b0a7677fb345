// Whole-section sweeps over every kind: sections cut at every length,
// allocations failing one after the other, and random byte changes. Run
// under the sanitizers they show any read out of bounds, crash or leak on
// the failure paths.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "common/alloc.h"
#include "fixtures.h"
#include "test_paths.h"

namespace {

struct section_case {
  const char *name;
  std::vector<uint8_t> bytes;
  // Cuts that legitimately load: a kind-2 section may end where its output
  // flag starts, and a flag cut short counts as absent.
  size_t ok_from = SIZE_MAX;
  size_t ok_to = 0;
  bool reads_push_messages = true;  // kind 1 reports reads by status only
  size_t mutable_end = SIZE_MAX;    // bytes past this are left alone by the mutations
};

piece_model lattice_pieces() {
  return {.pieces = {{"<unk>", 0},
                     {"<s>", 0},
                     {"</s>", 0},
                     {" ", -3},
                     {"a", -1},
                     {"b", -2},
                     {"ab", -2.5},
                     {" hello", -4},
                     {"\xC3\xA9", -2},
                     {"", -9}},
          .specials = {1, 2, 9},
          .start_id = 1,
          .end_id = 2,
          .flags = 1};
}

std::vector<section_case> sections() {
  std::vector<section_case> out;
  out.push_back({"piece lattice", tokenizer_section(lattice_pieces())});

  piece_model merge = lattice_pieces();
  merge.mode = 2;
  merge.pieces.push_back({"<0xC3>", -5});
  merge.pieces.push_back({"<0xFF>", -5});
  out.push_back({"piece merge", tokenizer_section(merge)});

  bpe_model bpe{.vocab_limit = 3,
                .specials = {{"<s>", 100}, {"<s>x", 101}},
                .vocab = {{"a", 0},
                          {"b", 1},
                          {"ab", 2},
                          {alphabet_form(" "), 3},
                          {alphabet_form(" a"), 4},
                          {alphabet_form("\xC3"), 5},
                          {alphabet_form("\xA9"), 6}},
                .merges = {{0, 1, 0}, {3, 0, 1}, {5, 6, 2}},
                .pattern = R"( ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+)",
                .icu_package = icu_package({{"qzsweep.txt", icu_item("sweep")}})};
  std::vector<uint8_t> bpe_bytes = tokenizer_section(bpe);
  const size_t package_at = bpe_bytes.size() - bpe.icu_package.size();
  out.push_back({"byte pair", bpe_bytes, SIZE_MAX, 0, false, package_at});

  vocab_model vocab{.start_id = 0,
                    .end_id = 1,
                    .unknown_id = 2,
                    .pieces = lattice_pieces(),
                    .strings = {"<pad>", "</s>", "<unk>", "a", " hello", "ab"},
                    .id_values = {1, 2},
                    .output_strings = std::vector<std::string>{"", "", "?", "A", " Hello", "AB"}};
  byte_writer payload;
  const size_t flag_at = 4 + write_vocab_payload(payload, vocab);
  out.push_back({"vocabulary", tokenizer_section(vocab), flag_at, flag_at + 4});
  return out;
}

const char *const kTexts[] = {
    "", "ab", "a b", "hello ab\xC3\xA9", "<s>x<s>", "\xC3\xA9\xE6\x97\xA5", "x\xFF", "  a  b  42!"};

// Encodes every text and decodes what comes out, plus ids in no table.
void exercise(const qz_norvo_tokenizer_t *t) {
  for (const char *text : kTexts) {
    int32_t count = 0;
    uint32_t *ids = nullptr;
    if (qz_norvo_tokenizer_encode(t, text, 1, 1, &count, &ids) != QZ_STATUS_SUCCESS) continue;
    std::vector<uint32_t> all(ids, ids + count);
    std::free(ids);
    all.insert(all.end(), {0, 1, 7, 5000, kNoId});
    int cut = 0;
    char *decoded = nullptr;
    if (qz_norvo_tokenizer_decode(t, all.data(), static_cast<int32_t>(all.size()), 0, &cut,
                                  &decoded) == QZ_STATUS_SUCCESS)
      std::free(decoded);
  }
  take_error_stack();
}

TEST(TokenizerSweep, EverySectionCutShortFailsCleanly) {
  for (const section_case &c : sections()) {
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      load_result r = load_section(c.bytes, cut);
      if (cut >= c.ok_from && cut < c.ok_to) {
        EXPECT_EQ(r.status, QZ_STATUS_SUCCESS) << c.name << " cut at " << cut;
        continue;
      }
      ASSERT_EQ(r.status, QZ_STATUS_IO_ERROR) << c.name << " cut at " << cut;
      EXPECT_FALSE(r.tokenizer);
      if (cut < 4 || !c.reads_push_messages) {
        EXPECT_TRUE(r.errors.empty()) << c.name << " cut at " << cut;
      } else {
        ASSERT_FALSE(r.errors.empty()) << c.name << " cut at " << cut;
        EXPECT_EQ(r.errors[0], "0633a7d 000000CA: Failed to read parameter from file.") << c.name;
      }
    }
    load_result whole = load_section(c.bytes);
    ASSERT_EQ(whole.status, QZ_STATUS_SUCCESS) << c.name;
    exercise(whole.tokenizer.get());
  }
}

// The n-th allocation fails, for n = 1, 2, ... until the call succeeds: every
// failure is reported as such, and the result after it is the normal one.
TEST(TokenizerSweep, EveryAllocationFailureIsReportedAndFreed) {
  for (const section_case &c : sections()) {
    int n = 1;
    for (;; ++n) {
      qz_alloc_fail_at(n);
      load_result r = load_section(c.bytes);
      qz_alloc_fail_at(0);
      if (r.status == QZ_STATUS_SUCCESS) break;
      ASSERT_EQ(r.status, QZ_STATUS_OUT_OF_MEMORY) << c.name << " failing allocation " << n;
      ASSERT_LT(n, 10000);
    }
    EXPECT_GT(n, 3) << c.name;
    tokenizer_ptr t = load_section(c.bytes).tokenizer;
    ASSERT_TRUE(t);
    for (const char *text : kTexts) {
      const encode_result expected = encode_text(t.get(), text, true, true);
      take_error_stack();
      for (int k = 1;; ++k) {
        qz_alloc_fail_at(k);
        const encode_result got = encode_text(t.get(), text, true, true);
        qz_alloc_fail_at(0);
        take_error_stack();
        if (got.status == expected.status && got.status != QZ_STATUS_OUT_OF_MEMORY) {
          EXPECT_EQ(got.ids, expected.ids) << c.name << ": " << text;
          break;
        }
        ASSERT_EQ(got.status, QZ_STATUS_OUT_OF_MEMORY)
            << c.name << ": " << text << " failing " << k;
        ASSERT_LT(k, 10000);
      }
      if (expected.status != QZ_STATUS_SUCCESS) continue;
      for (int k = 1;; ++k) {
        qz_alloc_fail_at(k);
        int cut = 0;
        char *decoded = nullptr;
        const qz_status_t status =
            qz_norvo_tokenizer_decode(t.get(), expected.ids.data(),
                                      static_cast<int32_t>(expected.ids.size()), 0, &cut, &decoded);
        qz_alloc_fail_at(0);
        take_error_stack();
        std::free(decoded);
        if (status == QZ_STATUS_SUCCESS) break;
        ASSERT_EQ(status, QZ_STATUS_OUT_OF_MEMORY) << c.name << ": " << text;
        ASSERT_LT(k, 10000);
      }
    }
  }
}

// Random byte changes must never crash the loader, nor the encoder or
// decoder of whatever still loads.
TEST(TokenizerSweep, ChangedBytesNeverCrash) {
  const uint32_t seed = 20261211;
  std::mt19937 random(seed);
  const uint8_t interesting[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x02, 0x20, 0xC3};
  // Kind 2 prints its count mismatches; keep them out of the test log.
  testing::internal::CaptureStdout();
  for (const section_case &c : sections()) {
    const size_t end = std::min(c.mutable_end, c.bytes.size());
    int loaded = 0;
    for (int round = 0; round < 1500; ++round) {
      std::vector<uint8_t> bytes = c.bytes;
      const int changes = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < changes; ++i) {
        const size_t at = 4 + random() % (end - 4);
        bytes[at] = random() % 2 ? interesting[random() % std::size(interesting)]
                                 : static_cast<uint8_t>(random());
      }
      load_result r = load_section(bytes);
      if (r.status != QZ_STATUS_SUCCESS) continue;
      ++loaded;
      exercise(r.tokenizer.get());
    }
    EXPECT_GT(loaded, 0) << c.name << " (seed " << seed << ")";
  }
  testing::internal::GetCapturedStdout();
}

// The demo model's tokenizer section: it follows the language section (the
// two codes "en" and "de", the character limit and the dropped id) and runs
// to the end of the file.
std::vector<uint8_t> demo_tokenizer_section() {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/models/en-de.qz", std::ios::binary);
  const std::vector<uint8_t> model{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  static const uint8_t kCodes[] = {'e', 'n', 'd', 'e'};
  for (auto at = model.end(); at != model.begin();) {
    at = std::find_end(model.begin(), at, std::begin(kCodes), std::end(kCodes));
    if (at == model.end() || model.end() - at < 12) continue;
    std::vector<uint8_t> section(at + 12, model.end());
    memory_file file(section);
    qz_norvo_tokenizer_t *t = nullptr;
    const qz_status_t status = qz_norvo_tokenizer_load(file.get(), &t);
    qz_norvo_tokenizer_free(t);
    take_error_stack();
    if (status == QZ_STATUS_SUCCESS && file.remaining() == 0) return section;
  }
  return {};
}

// Bytes of the demo model's tokenizer section changed one at a time (each
// bit inverted): a load that fails says why, beyond the format record
// without text, as the engine then reports it (a section that ends early is
// explained by the engine itself). Offsets in the messages count from the
// section's start here. Changed are every byte of the piece model's fields,
// every fourth zero byte (the strings' ends, and the high bytes of counts
// and ids) and every 512th byte besides: other changes inside a string's
// text or a score load as well, and each such load sorts the whole
// vocabulary. The kind in the first four bytes is left alone: an unknown
// kind is the wrapper's to report, by status only.
TEST(TokenizerSweep, DemoModelChangedBytesSayWhy) {
  const std::vector<uint8_t> section = demo_tokenizer_section();
  ASSERT_FALSE(section.empty());
  memory_file file(section);
  FILE *f = file.get();
  int changed = 0, failures = 0, unexplained = 0;
  std::vector<std::string> examples;
  int zeros = 0;
  for (size_t at = 4; at < section.size(); ++at) {
    const bool zero_taken = section[at] == 0 && zeros++ % 4 == 0;
    if (at >= 48 && !zero_taken && at % 512 != 0) continue;
    ++changed;
    ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
    std::fputc(section[at] ^ 0xFF, f);
    std::rewind(f);
    qz_norvo_tokenizer_t *t = nullptr;
    const qz_status_t status = qz_norvo_tokenizer_load(f, &t);
    const bool ended = std::feof(f);
    qz_norvo_tokenizer_free(t);
    const std::vector<std::string> stack = take_error_stack();
    std::clearerr(f);
    ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
    std::fputc(section[at], f);
    if (status == QZ_STATUS_SUCCESS) continue;
    ++failures;
    if (ended || status == QZ_STATUS_OUT_OF_MEMORY || has_explanation(stack)) continue;
    ++unexplained;
    if (examples.size() < 5)
      examples.push_back("byte " + std::to_string(at) + ": " + ::testing::PrintToString(stack));
  }
  std::printf("%d bytes changed, %d loads failed, %d of them unexplained\n", changed, failures,
              unexplained);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(unexplained, 0) << ::testing::PrintToString(examples);
}

}  // namespace
