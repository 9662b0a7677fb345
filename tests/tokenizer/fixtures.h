// Helpers shared by the tokenizer tests: loading sections from bytes,
// encoding and decoding into standard containers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_reader.h"
#include "tokenizer/tokenizer.h"
#include "support/error_stack.h"
#include "support/tokenizer_writer.h"

struct tokenizer_deleter {
  void operator()(qz_norvo_tokenizer_t *t) const { qz_norvo_tokenizer_free(t); }
};
using tokenizer_ptr = std::unique_ptr<qz_norvo_tokenizer_t, tokenizer_deleter>;

struct load_result {
  qz_status_t status;
  tokenizer_ptr tokenizer;
  std::vector<std::string> errors;  // the error stack after the load
};

inline load_result load_section(const std::vector<uint8_t> &bytes, size_t length = SIZE_MAX) {
  memory_file file(bytes, length);
  qz_norvo_tokenizer_t *t = nullptr;
  const qz_status_t status = qz_norvo_tokenizer_load(file.get(), &t);
  return {status, tokenizer_ptr(t), take_error_stack()};
}

// The same load from a pipe, which has no position, so that the loaders
// cannot say where a field lies. The section is written whole before the
// load reads it: one too large for the pipe's buffer fails here rather than
// waiting for a reader.
inline load_result load_section_from_pipe(const std::vector<uint8_t> &bytes) {
  int ends[2];
  if (pipe(ends) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {QZ_STATUS_RUNTIME_ERROR, nullptr, {}};
  }
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(ends[1]);
  EXPECT_EQ(done, bytes.size());
  FILE *file = fdopen(ends[0], "rb");
  if (!file) {
    ADD_FAILURE() << "fdopen: " << std::strerror(errno);
    close(ends[0]);
    return {QZ_STATUS_RUNTIME_ERROR, nullptr, {}};
  }
  EXPECT_EQ(qz_norvo_file_offset(file), -1);
  qz_norvo_tokenizer_t *t = nullptr;
  const qz_status_t status = qz_norvo_tokenizer_load(file, &t);
  std::fclose(file);
  return {status, tokenizer_ptr(t), take_error_stack()};
}

// A loader's reason as given for a file without positions: the same text
// with " at byte N" left out.
inline std::string without_place(std::string reason) {
  const size_t at = reason.find(" at byte ");
  if (at == std::string::npos) return reason;
  const size_t end = reason.find_first_not_of("0123456789", at + 9);
  return reason.erase(at, end - at);
}

inline std::string record_message(unsigned code) { return caller_message(code); }

// A section with one bad field, and what the loader says of it after the
// format record: what is wrong and where.
struct bad_section {
  const char *name;
  std::vector<uint8_t> bytes;
  unsigned code;
  std::string reason;
};

// Each section is refused with the format record and its reason: read from
// a file, as written; read from a pipe, which has no position, the same
// text without its place, under the same code.
inline void expect_refused(const std::vector<bad_section> &sections, bool from_pipe) {
  for (const auto &c : sections) {
    SCOPED_TRACE(c.name);
    load_result r = from_pipe ? load_section_from_pipe(c.bytes) : load_section(c.bytes);
    EXPECT_EQ(r.status, QZ_STATUS_INVALID_ARGUMENT);
    const std::string reason = from_pipe ? without_place(c.reason) : c.reason;
    EXPECT_EQ(r.errors,
              (std::vector<std::string>{record_message(0xd2), text_message(c.code, reason)}));
  }
}

template <class Model>
tokenizer_ptr load_model(const Model &model) {
  load_result r = load_section(tokenizer_section(model));
  EXPECT_EQ(r.status, QZ_STATUS_SUCCESS) << ::testing::PrintToString(r.errors);
  return std::move(r.tokenizer);
}

struct encode_result {
  qz_status_t status;
  std::vector<uint32_t> ids;
  bool null_array;
};

inline encode_result encode_text(const qz_norvo_tokenizer_t *t, const std::string &text,
                                 bool add_start = false, bool add_end = false) {
  int32_t count = -1;
  uint32_t *ids = reinterpret_cast<uint32_t *>(1);
  const qz_status_t status =
      qz_norvo_tokenizer_encode(t, text.c_str(), add_start, add_end, &count, &ids);
  encode_result r{status, {}, ids == nullptr};
  if (status == QZ_STATUS_SUCCESS && ids) r.ids.assign(ids, ids + count);
  if (status == QZ_STATUS_SUCCESS) {
    EXPECT_EQ(count == 0, ids == nullptr);
  }
  std::free(ids);
  return r;
}

inline std::vector<uint32_t> encode(const qz_norvo_tokenizer_t *t, const std::string &text,
                                    bool add_start = false, bool add_end = false) {
  encode_result r = encode_text(t, text, add_start, add_end);
  EXPECT_EQ(r.status, QZ_STATUS_SUCCESS)
      << text << ": " << ::testing::PrintToString(take_error_stack());
  return r.ids;
}

struct decode_result {
  std::string text;
  int cut;
};

inline decode_result decode(const qz_norvo_tokenizer_t *t, const std::vector<uint32_t> &ids,
                            int32_t previous = -1) {
  int cut = -1;
  char *text = nullptr;
  const qz_status_t status = qz_norvo_tokenizer_decode(
      t, ids.data(), static_cast<int32_t>(ids.size()), previous, &cut, &text);
  EXPECT_EQ(status, QZ_STATUS_SUCCESS);
  if (!text) return {"<null>", cut};
  decode_result r{text, cut};
  std::free(text);
  return r;
}

constexpr uint32_t kNoId = 0xFFFFFFFFu;  // -1 as an encoded id
