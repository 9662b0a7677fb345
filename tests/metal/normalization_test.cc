// The Metal normalisations, row softmaxes, column reductions, the LSTM
// cell, the Gaussian-weighted average and the polar spectrum against the
// host implementations, through qz_ypu_execute on the stand-in device.
//
// Bounds: where a kernel adds in the host's order (the layer norms' two
// passes, the column loops) the results are compared bit for bit. The RMS
// norm and the float softmax add n terms of one sign in another order
// (per-thread strides, then the SIMD group, then the groups); two orders of
// one sum of n non-negative terms differ by at most 2(n - 1)u of the sum
// (u = 2^-24), and a reciprocal or a square root adds a few u, so their
// outputs are compared within (2n + 8)u relative.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "metal_twin.h"
#include "ypu/params.h"

namespace {

using qz_gpu_harness::schedule;

float order_bound(int32_t n) { return (2.0f * static_cast<float>(n) + 8.0f) * kUnitRoundoff; }

struct row_shape {
  const char *name;
  int32_t rows, cols;
};

// One element, rows shorter than a SIMD group, exactly one, one more, a
// whole 512-thread group and rows longer than it.
constexpr row_shape ROW_SHAPES[] = {
    {"one", 1, 1},           {"short_rows", 3, 7},   {"simd_width", 2, 32},
    {"simd_plus_one", 2, 33}, {"group_width", 2, 512}, {"long_rows", 3, 1100},
};

class MetalRowOps : public testing::TestWithParam<row_shape> {};

// Layer norm with scale and shift, every operand at its own byte offset:
// the same two passes as the host, so the same bits.
TEST_P(MetalRowOps, LayerNormMatchesHostBitForBit) {
  const row_shape s = GetParam();
  metal_twin t;
  const size_t n = size_t(s.rows) * s.cols;
  auto in = t.buffer(random_floats(n + 2, -3.0f, 5.0f, 1));
  auto gamma = t.buffer(random_floats(s.cols + 1, 0.5f, 2.0f, 2));
  auto beta = t.buffer(random_floats(s.cols + 3, -1.0f, 1.0f, 3));
  auto out = t.bytes(int32_t(n + 1) * 4);
  t.run(QZ_YPU_OP_LAYER_NORM_F32, [&](bool g) {
    return qz_ypu_layer_norm_f32_params_t{out.on(g), in.on(g), gamma.on(g), beta.on(g), 1e-5f,
                                          s.rows, s.cols, 4, 8, 4, 12};
  });
  t.expect_same<float>(out, n + 1);
}

// The plain form: the host takes the variance in one pass (mean of squares
// less the squared mean), the kernel in two, so they differ by the
// cancellation of the one-pass form: for values within [-3, 5] and variance
// near 4/3 * 16, about n u times the mean square over the variance.
TEST_P(MetalRowOps, PlainLayerNormMatchesHostWithinTheOnePassError) {
  const row_shape s = GetParam();
  metal_twin t;
  const size_t n = size_t(s.rows) * s.cols;
  auto in = t.buffer(random_floats(n, -3.0f, 5.0f, 4));
  auto out = t.bytes(int32_t(n) * 4);
  t.run(QZ_YPU_OP_LAYER_NORM_PLAIN_F32, [&](bool g) {
    return qz_ypu_layer_norm_plain_f32_params_t{out.on(g), in.on(g), 1e-3f, s.rows, s.cols, 0, 0};
  });
  t.expect_close(out, n, 8.0f * order_bound(s.cols), 8.0f * order_bound(s.cols));
}

// RMS norm: 512 threads per row, sums combined per SIMD group and across
// the groups, under every order in which the harness resumes threads.
TEST_P(MetalRowOps, RmsNormMatchesHostUnderEverySchedule) {
  const row_shape s = GetParam();
  const size_t n = size_t(s.rows) * s.cols;
  for (schedule order : kAllSchedules) {
    metal_twin t(order);
    auto in = t.buffer(random_floats(n + 1, -2.0f, 2.0f, 5));
    auto weight = t.buffer(random_floats(s.cols, 0.5f, 1.5f, 6));
    auto out = t.bytes(int32_t(n + 2) * 4);
    t.run(QZ_YPU_OP_RMS_NORM_F32, [&](bool g) {
      return qz_ypu_rms_norm_f32_params_t{out.on(g), in.on(g), weight.on(g), 1e-6f,
                                          s.rows,    s.cols,   8,            4,   0};
    });
    t.expect_close(out, n + 2, order_bound(s.cols), 1e-30f);
  }
}

// Float softmax: one SIMD group per row.
TEST_P(MetalRowOps, SoftmaxMatchesHostUnderEverySchedule) {
  const row_shape s = GetParam();
  const size_t n = size_t(s.rows) * s.cols;
  for (schedule order : kAllSchedules) {
    metal_twin t(order);
    auto in = t.buffer(random_floats(n, -20.0f, 20.0f, 7));
    auto out = t.bytes(int32_t(n) * 4);
    t.run(QZ_YPU_OP_SOFTMAX_F32, [&](bool g) {
      return qz_ypu_softmax_f32_params_t{out.on(g), in.on(g), s.rows, s.cols, 0, 0};
    });
    t.expect_close(out, n, order_bound(s.cols), 1e-37f);
  }
}

// Fixed-point softmax: integers throughout, so the same integers as the
// host, whatever the threadgroup's width against the row (rows up to 1100
// take the 1024-thread group's stride loop).
TEST_P(MetalRowOps, FixedSoftmaxMatchesHostExactly) {
  const row_shape s = GetParam();
  const size_t n = size_t(s.rows) * s.cols;
  for (schedule order : kAllSchedules) {
    metal_twin t(order);
    auto in = t.buffer(random_ints<int16_t>(n, -20000, 20000, 8));
    auto out = t.bytes(int32_t(n) * 4);
    t.run(QZ_YPU_OP_SOFTMAX_FIXED_I16, [&](bool g) {
      return qz_ypu_softmax_fixed_i16_params_t{out.on(g), in.on(g), s.rows, s.cols, 0, 0};
    });
    t.expect_same<int32_t>(out, n);
  }
}

// Column reductions over the rows of the shape: the host's order.
TEST_P(MetalRowOps, ColumnMeanAndQ10SumMatchHostExactly) {
  const row_shape s = GetParam();
  const size_t n = size_t(s.rows) * s.cols;
  metal_twin t;
  auto in = t.buffer(random_floats(n, -4.0f, 4.0f, 9));
  auto mean = t.bytes(s.cols * 4);
  t.run(QZ_YPU_OP_MEAN_ROWS_F32, [&](bool g) {
    return qz_ypu_mean_rows_f32_params_t{mean.on(g), in.on(g), s.rows, s.cols, 0, 0};
  });
  t.expect_same<float>(mean, s.cols);
  auto q10 = t.buffer(random_ints<int16_t>(n, -32768, 32767, 10));
  auto sum = t.bytes(s.cols * 4);
  t.run(QZ_YPU_OP_SUM_ROWS_I16, [&](bool g) {
    return qz_ypu_sum_rows_i16_params_t{sum.on(g), q10.on(g), s.rows, s.cols, 0, 0};
  });
  t.expect_same<float>(sum, s.cols);
}

// Normalisation down the columns: rows of the shape become the normalised
// axis of `batches` blocks.
TEST_P(MetalRowOps, ColumnLayerNormMatchesHostBitForBit) {
  const row_shape s = GetParam();
  const int32_t batches = 2;
  const size_t n = size_t(batches) * s.rows * s.cols;
  metal_twin t;
  auto in = t.buffer(random_floats(n, -2.0f, 3.0f, 11));
  auto gamma = t.buffer(random_floats(s.rows, 0.5f, 2.0f, 12));
  auto beta = t.buffer(random_floats(s.rows, -1.0f, 1.0f, 13));
  auto out = t.bytes(int32_t(n) * 4);
  t.run(QZ_YPU_OP_LAYER_NORM_COLUMNS_F32, [&](bool g) {
    return qz_ypu_layer_norm_columns_f32_params_t{
        out.on(g), in.on(g), gamma.on(g), beta.on(g), 1e-4f, batches, s.rows, s.cols, 0, 0, 0, 0};
  });
  t.expect_same<float>(out, n);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MetalRowOps, testing::ValuesIn(ROW_SHAPES),
                         [](const testing::TestParamInfo<row_shape> &info) {
                           return std::string(info.param.name);
                         });

// Rows of special values at every SIMD width the GPUs have (the fixture
// sets the stand-in's), each row of one kind: an entry function gives entry
// j of a row of n of each kind.
class MetalSpecialRows : public testing::TestWithParam<int32_t> {
 protected:
  using entry_of = float (*)(int32_t kind, int32_t j, int32_t n);
  static std::vector<float> rows(entry_of entry, int32_t kinds, int32_t n) {
    std::vector<float> v;
    for (int32_t kind = 0; kind < kinds; ++kind)
      for (int32_t j = 0; j < n; ++j) v.push_back(entry(kind, j, n));
    return v;
  }
  // The same entries down the columns of one [n][kinds] block.
  static std::vector<float> columns(entry_of entry, int32_t kinds, int32_t n) {
    std::vector<float> v;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t kind = 0; kind < kinds; ++kind) v.push_back(entry(kind, i, n));
    return v;
  }
  static std::vector<float> cycle(int32_t n, std::vector<float> values) {
    std::vector<float> v;
    for (int32_t j = 0; j < n; ++j) v.push_back(values[size_t(j) % values.size()]);
    return v;
  }
  // Weights of both signs and 0, biases of both signs and 0.
  static std::vector<float> weights(int32_t n) { return cycle(n, {1.5f, -2.0f, 0.0f, 1.0f, 0.5f}); }
  static std::vector<float> biases(int32_t n) { return cycle(n, {0.25f, 1.0f, -1.0f, 0.0f, -2.0f}); }
  // A row of each kind and the same down the columns, weights, biases and
  // an output buffer of kinds x n floats.
  struct special_rows {
    int32_t kinds, n;
    twin_buffer in, in_columns, gamma, beta, out;
  };
  static special_rows make_rows(metal_twin &t, entry_of entry, int32_t kinds, int32_t n) {
    return {kinds,
            n,
            t.buffer(rows(entry, kinds, n)),
            t.buffer(columns(entry, kinds, n)),
            t.buffer(weights(n)),
            t.buffer(biases(n)),
            t.bytes(kinds * n * 4, 0xA5)};
  }
  // What the GPU gave for each norm.
  struct norm_outputs {
    std::vector<float> layer, plain, rms, columns;
  };
  // The layer, plain layer, RMS and column layer norms of the rows (the
  // columns for the last) at eps, each bit for bit against the host.
  static norm_outputs expect_norms_match_host(metal_twin &t, const special_rows &r, float eps) {
    const size_t count = size_t(r.kinds) * r.n;
    const auto &[kinds, n, in, in_columns, gamma, beta, out] = r;
    norm_outputs gpu;
    t.run(QZ_YPU_OP_LAYER_NORM_F32, "taabe175", [&](bool g) {
      return qz_ypu_layer_norm_f32_params_t{out.on(g), in.on(g), gamma.on(g), beta.on(g), eps,
                                            kinds,     n,        0,           0,           0, 0};
    });
    t.expect_same<float>(out, count);
    gpu.layer = t.gpu_values<float>(out, count);
    t.run(QZ_YPU_OP_LAYER_NORM_PLAIN_F32, "taabe88", [&](bool g) {
      return qz_ypu_layer_norm_plain_f32_params_t{out.on(g), in.on(g), eps, kinds, n, 0, 0};
    });
    t.expect_same<float>(out, count);
    gpu.plain = t.gpu_values<float>(out, count);
    t.run(QZ_YPU_OP_RMS_NORM_F32, "taabe164", [&](bool g) {
      return qz_ypu_rms_norm_f32_params_t{out.on(g), in.on(g), gamma.on(g), eps, kinds, n,
                                          0,         0,        0};
    });
    t.expect_same<float>(out, count);
    gpu.rms = t.gpu_values<float>(out, count);
    t.run(QZ_YPU_OP_LAYER_NORM_COLUMNS_F32, "taabe268", [&](bool g) {
      return qz_ypu_layer_norm_columns_f32_params_t{out.on(g), in_columns.on(g), gamma.on(g),
                                                    beta.on(g), eps, 1, n, kinds, 0, 0, 0, 0};
    });
    t.expect_same<float>(out, count);
    gpu.columns = t.gpu_values<float>(out, count);
    return gpu;
  }
  void SetUp() override { qz_metal_standin::standin().thread_execution_width = uint64_t(GetParam()); }
};

std::string simd_width_name(const testing::TestParamInfo<int32_t> &info) {
  return "width" + std::to_string(info.param);
}

// Rows with no spread at eps 0: a constant row (mean exact, every deviation
// 0), a row of zeros, and a row of tiny values whose squares underflow
// (variance 0, deviations not: signed infinities on the host). The host's
// scale is then infinite; the kernels give its values, bits and all, made
// as integers (fast math would leave an infinity in arithmetic undefined,
// and the harness stops on one). Rows shorter and longer than a SIMD group;
// weights of 0 make 0 x infinity, NaN.
class MetalNoSpread : public MetalSpecialRows {
 protected:
  static constexpr int32_t kKinds = 4;
  static float entry(int32_t kind, int32_t j, int32_t) {
    switch (kind) {
      case 0: return 3.0f;
      case 1: return 0.0f;
      case 2: return -0.75f;
      default: return j == 0 ? 1e-30f : 0.0f;
    }
  }
};

TEST_P(MetalNoSpread, RowsAndColumnsMatchHostBitForBit) {
  for (const int32_t n : {5, 128}) {
    SCOPED_TRACE(n);
    metal_twin t;
    const norm_outputs gpu = expect_norms_match_host(t, make_rows(t, entry, kKinds, n), 0.0f);
    // The constant and zero rows are NaN throughout; the tiny row's first
    // deviation is positive and the others negative.
    for (size_t i = 0; i < size_t(3) * n; ++i) EXPECT_TRUE(std::isnan(gpu.plain[i])) << i;
    EXPECT_EQ(gpu.plain[size_t(3) * n], INFINITY);
    EXPECT_EQ(gpu.plain[size_t(3) * n + 1], -INFINITY);
  }
}

INSTANTIATE_TEST_SUITE_P(SimdWidths, MetalNoSpread, testing::Values(8, 16, 32, 64),
                         simd_width_name);

// Rows whose sums overflow on the host: alternating +-1e20 (the squares of
// the deviations overflow: an infinite variance, so a scale of 0 and each
// element (d x 0) x g + b, which is b), a constant 3e38 (the sum overflows:
// an infinite mean, every deviation infinite and every element
// infinity x 0, NaN), alternating +-3.4e38 (the sum stays finite but the
// deviations of one sign overflow: NaN there, b elsewhere), a constant 1e20
// (the plain norm's one-pass sum of squares and the RMS norm's overflow, the
// variance does not), alternating +-2^62 (squares that do not overflow,
// their sum does in 128 of them: in the layer norms' sums, and in the RMS
// norm across SIMD groups of 8 lanes or within wider ones), alternating
// +-2^53 (finite throughout; at eps of the largest float the spread
// overflows) and alternating +-1.5 x 2^63 (each square finite, any two of
// them overflow: within one RMS thread's own sum where it holds several
// elements, as every thread does in rows of 4097). Every value and sum is
// exact where it is finite, so the host's order of the RMS norm's sum gives
// the same bits. The RMS norm gives 0 wherever its mean square overflows;
// the plain norm, whose host variance is the mean of squares less the
// squared mean, gives signed zeros or NaN.
// The kernels give the host's values without meeting an infinity (the
// harness stops on one, as fast math leaves it undefined), at every SIMD
// width, in rows shorter and longer than a SIMD group; the Q10 column norm,
// whose scale is 0 there too, gives 0.
class MetalOverflow : public MetalSpecialRows {
 protected:
  static constexpr int32_t kKinds = 7;
  static float entry(int32_t kind, int32_t j, int32_t n) {
    const bool odd = j % 2 != 0;
    switch (kind) {
      case 0: return odd ? -1e20f : 1e20f;
      case 1: return 3e38f;
      // Partial sums -3.4e38 and 0, ending at -3.4e38.
      case 2: return n % 2 == 0 && j == n - 1 ? 0.0f : odd ? 3.4e38f : -3.4e38f;
      case 3: return 1e20f;
      case 4: return odd ? -0x1p62f : 0x1p62f;
      case 5: return odd ? -0x1p53f : 0x1p53f;
      default: return odd ? -0x1.8p63f : 0x1.8p63f;
    }
  }
};

TEST_P(MetalOverflow, RowsAndColumnsMatchHostBitForBit) {
  // One element per RMS thread, and several.
  for (const int32_t n : {4, 128, 4097}) {
    for (const float eps : {1e-5f, std::numeric_limits<float>::max()}) {
      SCOPED_TRACE(testing::Message() << n << " values at eps " << eps);
      metal_twin t;
      const special_rows r = make_rows(t, entry, kKinds, n);
      const norm_outputs gpu = expect_norms_match_host(t, r, eps);
      t.run(QZ_YPU_OP_GROUP_NORM_F32, "taabe211", [&](bool g) {
        return qz_ypu_group_norm_f32_params_t{r.out.on(g), r.in_columns.on(g), eps, n, kKinds};
      });
      t.expect_same<int16_t>(r.out, size_t(kKinds) * n);
      // What the host gives: b where the variance overflows, 0 where the
      // mean square does.
      const std::vector<float> b = biases(n);
      EXPECT_EQ(std::vector<float>(gpu.layer.begin(), gpu.layer.begin() + n), b);
      for (size_t i = 0; i < size_t(4) * n; ++i) EXPECT_EQ(gpu.rms[i], 0.0f) << i;
      for (size_t i = size_t(6) * n; i < size_t(7) * n; ++i) EXPECT_EQ(gpu.rms[i], 0.0f) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SimdWidths, MetalOverflow, testing::Values(8, 16, 32, 64),
                         simd_width_name);

// The fixed-point softmax's exact values: e^0, e^-1, the smallest
// exponential, and rows of equal values (the sum then saturates the
// reciprocal for one element).
TEST(MetalFixedSoftmax, GivesTheExactQ31Values) {
  struct fixed_case {
    std::vector<int16_t> row;
    std::vector<int32_t> expected;
  };
  const fixed_case cases[] = {
      {{0}, {2147483645}},
      {{5, 5}, {1073741824, 1073741824}},
      {{-7, -7, -7, -7}, {536870912, 536870912, 536870912, 536870912}},
      // e^(-1) / (1 + e^(-1)) and the smallest exponential against e^0.
      {{1024, 0}, {1569936343, 577547305}},
      {{16383, 0}, {2147483406, 242}},
  };
  for (const fixed_case &c : cases) {
    metal_context gpu;
    const auto n = static_cast<int32_t>(c.row.size());
    qz_ypu_buffer_t *in = gpu.buffer(c.row);
    qz_ypu_buffer_t *out = gpu.buffer(n * 4);
    const qz_ypu_softmax_fixed_i16_params_t p{out, in, 1, n, 0, 0};
    ASSERT_EQ(gpu.run(QZ_YPU_OP_SOFTMAX_FIXED_I16, &p), QZ_STATUS_SUCCESS);
    EXPECT_EQ(gpu.read<int32_t>(out, c.row.size()), c.expected) << "row of " << n;
  }
}

// An empty row has nothing to normalise: the host implementation reports it.
TEST(MetalFixedSoftmax, EmptyRowsAreRefusedAsOnTheHost) {
  metal_context gpu;
  qz_ypu_buffer_t *b = gpu.buffer(16);
  const qz_ypu_softmax_fixed_i16_params_t p{b, b, 2, 0, 0, 0};
  EXPECT_EQ(gpu.run(QZ_YPU_OP_SOFTMAX_FIXED_I16, &p), QZ_STATUS_INVALID_ARGUMENT);
}

// Group norm to Q10, within one code of the host (which multiplies by
// 1 / sqrt and then by 1024, the kernel by 1024 / sqrt: the products may
// straddle an integer). Deviations of +-0.5 with variance 0.25 + 1e-3 scale
// to +-1021.96, truncated toward zero on both sides.
TEST(MetalGroupNorm, TruncatesTowardZeroLikeTheHost) {
  {
    metal_context gpu;
    qz_ypu_buffer_t *in = gpu.buffer(std::vector<float>{0.5f, -0.5f});
    qz_ypu_buffer_t *out = gpu.buffer(4);
    const qz_ypu_group_norm_f32_params_t p{out, in, 1e-3f, 2, 1};
    ASSERT_EQ(gpu.run(QZ_YPU_OP_GROUP_NORM_F32, &p), QZ_STATUS_SUCCESS);
    EXPECT_EQ(gpu.read<int16_t>(out, 2), (std::vector<int16_t>{1021, -1021}));
  }
  {
    // A constant column with eps 0 scales 0 by 1024 / 0: NaN, which has no
    // integer value and becomes 0, as on the host.
    metal_context gpu;
    qz_ypu_buffer_t *in = gpu.buffer(std::vector<float>{3.0f, 3.0f});
    qz_ypu_buffer_t *out = gpu.buffer(4, 0x55);
    const qz_ypu_group_norm_f32_params_t p{out, in, 0.0f, 2, 1};
    ASSERT_EQ(gpu.run(QZ_YPU_OP_GROUP_NORM_F32, &p), QZ_STATUS_SUCCESS);
    EXPECT_EQ(gpu.read<int16_t>(out, 2), (std::vector<int16_t>{0, 0}));
  }
  {
    // Deviations of +-5e-31 square to 0: the variance is 0 with eps 0 and
    // the host's infinite scale saturates each by its sign.
    metal_twin t;
    auto x = t.buffer(std::vector<float>{1e-30f, 0.0f});
    auto out = t.bytes(4, 0x55);
    t.run(QZ_YPU_OP_GROUP_NORM_F32, "taabe211", [&](bool g) {
      return qz_ypu_group_norm_f32_params_t{out.on(g), x.on(g), 0.0f, 2, 1};
    });
    t.expect_same<int16_t>(out, 2);
    EXPECT_EQ(t.gpu_values<int16_t>(out, 2), (std::vector<int16_t>{32767, -32768}));
  }
  const int32_t rows = 37, cols = 9;
  metal_twin t;
  auto x = t.buffer(random_floats(size_t(rows) * cols, -1.0f, 1.0f, 14));
  auto out = t.bytes(rows * cols * 2);
  t.run(QZ_YPU_OP_GROUP_NORM_F32, [&](bool g) {
    return qz_ypu_group_norm_f32_params_t{out.on(g), x.on(g), 1e-5f, rows, cols};
  });
  const auto g = t.gpu_values<int16_t>(out, size_t(rows) * cols);
  const auto h = t.host_values<int16_t>(out, size_t(rows) * cols);
  for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], h[i], 1) << i;
}

// The LSTM cell: integers through the sigmoid table, the same as the host,
// including the gates left in the gates buffer.
TEST(MetalLstmCell, MatchesHostExactlyOverTheWholeInputRange) {
  const int32_t hidden = 300;
  metal_twin t;
  auto gates = t.buffer(random_ints<int16_t>(size_t(3 * hidden) + 2, -32768, 32767, 15));
  auto cell = t.buffer(random_ints<int16_t>(hidden + 1, -32768, 32767, 16));
  auto h = t.bytes((hidden + 3) * 2);
  t.run(QZ_YPU_OP_LSTM_CELL_I16, [&](bool g) {
    return qz_ypu_lstm_cell_i16_params_t{h.on(g), cell.on(g), gates.on(g), hidden, 6, 2, 4};
  });
  t.expect_same<int16_t>(h, hidden + 3);
  t.expect_same<int16_t>(cell, hidden + 1);
  t.expect_same<int16_t>(gates, size_t(3 * hidden) + 2);
}

TEST(MetalLstmCell, ZeroGatesAndCellGiveTheDocumentedState) {
  metal_context gpu;
  qz_ypu_buffer_t *gates = gpu.buffer(std::vector<int16_t>{0, 0, 0});
  qz_ypu_buffer_t *cell = gpu.buffer(std::vector<int16_t>{0});
  qz_ypu_buffer_t *h = gpu.buffer(std::vector<int16_t>{77});
  const qz_ypu_lstm_cell_i16_params_t p{h, cell, gates, 1, 0, 0, 0};
  ASSERT_EQ(gpu.run(QZ_YPU_OP_LSTM_CELL_I16, &p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(gpu.read<int16_t>(h, 1), std::vector<int16_t>{0});
  EXPECT_EQ(gpu.read<int16_t>(cell, 1), std::vector<int16_t>{0});
  EXPECT_EQ(gpu.read<int16_t>(gates, 3), (std::vector<int16_t>{0, 0, 16384}));
}

// Gaussian weights: the window around each bucket clipped to the sources,
// buckets outside (and far outside, where bucket +- reach passes int32)
// giving 0. The weights' denominators round differently ((w 2) w against
// w w 2) and the host divides in double: a few u per term.
TEST(MetalGaussianWeights, MatchesHostWithWindowsClippedAtBothEnds) {
  const int32_t frames = 7, sources = 5, dim = 6;
  metal_twin t;
  auto values = t.buffer(random_floats(size_t(sources) * dim, -1.0f, 1.0f, 17));
  auto sigma = t.buffer(random_floats(sources, 0.5f, 2.0f, 18));
  auto mu = t.buffer(std::vector<float>{0.0f, 1.5f, 2.0f, 4.0f, 6.5f});
  auto centers = t.buffer(std::vector<int32_t>{0, 1, 4, 2, -3, 9, 2147483647});
  auto out = t.bytes(frames * dim * 4, 0xFF);
  for (const auto &[right, left] : {std::pair{1, 2}, std::pair{0, 0}, std::pair{10, 10}}) {
    t.run(QZ_YPU_OP_GAUSSIAN_WEIGHTS_F32, [&](bool g) {
      return qz_ypu_gaussian_weights_f32_params_t{out.on(g), values.on(g), sigma.on(g), mu.on(g),
                                                  centers.on(g), frames, sources, dim, right, left};
    });
    t.expect_close(out, size_t(frames) * dim, 16 * kUnitRoundoff, 1e-7f);
    const auto g = t.gpu_values<float>(out, size_t(frames) * dim);
    for (int32_t j = 0; j < dim; ++j) {
      // Bucket 9 of 5 sources reaches back to them only with a reach of 5.
      if (left < 5) {
        EXPECT_EQ(g[5 * dim + j], 0.0f) << "bucket 9";
      }
      EXPECT_EQ(g[6 * dim + j], 0.0f) << "bucket INT32_MAX";
    }
  }
}

// Polar spectrum: n = 4 gives three bins weighted 1, 2, 1 over 4 with the
// first and last imaginary parts 0; n = 7 (odd) has no zeroed last bin.
TEST(MetalPolarSpectrum, MatchesHostAndZeroesTheEdgeBins) {
  for (const int32_t n : {4, 7, 16}) {
    const int32_t frames = 3, width = n + 2;
    metal_twin t;
    // Log-magnitudes past 88.72, whose exponentials overflow, cap at 100
    // like the others past ln 100.
    std::vector<float> logmag = random_floats(size_t(frames) * width, -3.0f, 3.0f, 19);
    const float large[] = {5.0f, 88.8f, 1e30f, 40.0f};
    for (int32_t k = 0; k < 4 && k <= n / 2; ++k) logmag[size_t(width) + k] = large[k];
    auto in = t.buffer(logmag);
    auto out = t.bytes(frames * width * 4, 0xFF);
    t.run(QZ_YPU_OP_POLAR_SPECTRUM_F32, [&](bool g) {
      return qz_ypu_polar_spectrum_f32_params_t{out.on(g), in.on(g), frames, n, 0, 0};
    });
    t.expect_close(out, size_t(frames) * width, 8 * kUnitRoundoff, 1e-7f);
    const auto g = t.gpu_values<float>(out, size_t(frames) * width);
    for (int32_t f = 0; f < frames; ++f) {
      EXPECT_EQ(g[f * width + 1], 0.0f);
      EXPECT_EQ(g[f * width + n + 1], 0.0f);
    }
  }
}

}  // namespace

namespace {

// A pipeline allowing fewer than the RMS norm's 512 threads per
// threadgroup: the refused dispatch is reported, not passed off as done.
TEST(MetalRmsNormLimits, RefusedThreadgroupIsReported) {
  qz_metal_standin::standin().max_threads_per_threadgroup = 256;
  metal_context gpu;
  qz_ypu_buffer_t *b = gpu.buffer(64, 0);
  const qz_ypu_rms_norm_f32_params_t p{b, b, b, 1e-6f, 2, 8, 0, 0, 0};
  EXPECT_EQ(gpu.run(QZ_YPU_OP_RMS_NORM_F32, &p), QZ_STATUS_RUNTIME_ERROR);
  EXPECT_EQ(take_error_stack(),
            std::vector<std::string>{"0633a7d 00000344: Device state error."});
}

// A pipeline allowing 2048 threads: the fixed-point softmax's threadgroup
// still stops at the 1024 entries of its per-thread arrays.
TEST(MetalFixedSoftmaxLimits, WideRowsOnAWidePipelineMatchHost) {
  qz_metal_standin::standin().max_threads_per_threadgroup = 2048;
  const int32_t rows = 2, cols = 1500;
  metal_twin t;
  auto in = t.buffer(random_ints<int16_t>(size_t(rows) * cols, -30000, 30000, 20));
  auto out = t.bytes(rows * cols * 4);
  t.run(QZ_YPU_OP_SOFTMAX_FIXED_I16, [&](bool g) {
    return qz_ypu_softmax_fixed_i16_params_t{out.on(g), in.on(g), rows, cols, 0, 0};
  });
  t.expect_same<int32_t>(out, size_t(rows) * cols);
  EXPECT_EQ(qz_metal_standin::standin().dispatches.back().group[0], 1024u);
}

}  // namespace
