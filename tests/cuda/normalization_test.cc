// Row and column normalisations, the row mean and the softmaxes against the
// host, over row lengths around the block and warp sizes, and under every
// harness schedule (a missing barrier shows as a schedule-dependent result).
#include "twin.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "gpu_harness/device_maths.h"
#include "ypu/params.h"

namespace {

using qz_gpu_harness::device_relative_error;
using qz_gpu_harness::kAllSchedules;
using qz_gpu_harness::kDeviceMaths;
using qz_gpu_harness::kHostMathsUlps;
using qz_gpu_harness::schedule;

// The relative difference the GPU's documented maths adds against the
// host: the row scale's rsqrtf (the host's 1 / sqrtf rounds twice), and for
// the softmax each exponential in its value and in the row's sum.
constexpr double kRsqrtRel = device_relative_error(kDeviceMaths.rsqrtf) + 2 * 0x1p-24;
constexpr double kSoftmaxRel =
    2 * (device_relative_error(kDeviceMaths.expf) + device_relative_error(kHostMathsUlps));

constexpr int32_t kLengths[] = {1, 31, 32, 33, 511, 512, 513, 700, 5000};

struct row_case {
  const char *name;
  uint32_t op;
  float rel, abs;    // the reductions' different orders against the host
  double maths_rel;  // the device maths' part, relative
};

class CudaRows : public ::testing::TestWithParam<row_case> {};

// Runs the row op on `rows` rows of n values; returns the device's output.
std::vector<float> run_rows(twin &t, const row_case &c, int32_t rows, int32_t n,
                            const std::vector<float> &in) {
  const int32_t total = rows * n;
  const twin_buffer out = t.bytes(4 * total + 4), x = t.buffer(in),
                    gamma = t.buffer(random_floats(n, 0.5f, 2, 7)),
                    beta = t.buffer(random_floats(n, -1, 1, 8));
  switch (c.op) {
    case QZ_YPU_OP_LAYER_NORM_F32:
      t.run(c.op, [&](bool g) {
        return qz_ypu_layer_norm_f32_params_t{out.on(g), x.on(g), gamma.on(g), beta.on(g), 1e-5f,
                                              rows,      n,       4,           0,          0,
                                              0};
      });
      break;
    case QZ_YPU_OP_LAYER_NORM_PLAIN_F32:
      t.run(c.op, [&](bool g) {
        return qz_ypu_layer_norm_plain_f32_params_t{out.on(g), x.on(g), 1e-5f, rows, n, 4, 0};
      });
      break;
    case QZ_YPU_OP_RMS_NORM_F32:
      t.run(c.op, [&](bool g) {
        return qz_ypu_rms_norm_f32_params_t{out.on(g), x.on(g), gamma.on(g), 1e-5f, rows, n,
                                            4,         0,       0};
      });
      break;
    default:
      t.run(c.op, [&](bool g) {
        return qz_ypu_softmax_f32_params_t{out.on(g), x.on(g), rows, n, 4, 0};
      });
  }
  const auto all = t.gpu_values<float>(out, total + 1);
  EXPECT_EQ(all[0], 0.0f) << "the float before the output offset is untouched";
  const auto host = t.host_values<float>(out, total + 1);
  for (int32_t i = 1; i <= total; ++i)
    EXPECT_NEAR(all[i], host[i], c.abs + (c.rel + c.maths_rel) * std::fabs(host[i]))
        << "element " << i - 1;
  return all;
}

TEST_P(CudaRows, MatchesHostAtEveryLengthAndSchedule) {
  const row_case &c = GetParam();
  for (int32_t n : kLengths) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const int32_t rows = n > 1000 ? 2 : 3;
    const std::vector<float> in = random_floats(rows * n, -4, 6, n);
    std::vector<float> first;
    for (schedule order : kAllSchedules) {
      twin t(order);
      const std::vector<float> out = run_rows(t, c, rows, n, in);
      if (first.empty())
        first = out;
      else
        EXPECT_EQ(std::memcmp(out.data(), first.data(), 4 * out.size()), 0)
            << "result depends on the schedule " << static_cast<int>(order);
    }
  }
}

// Values near 100 with a spread of 0.01: the one-pass variance cancels to
// about zero and may come out negative, which must not give NaN rows.
TEST(CudaRows, LargeMeanSmallSpreadStaysFinite) {
  const int32_t n = 700;
  const std::vector<float> in = random_floats(n, 99.995f, 100.005f, 3);
  twin t;
  const twin_buffer out = t.bytes(4 * n), plain = t.bytes(4 * n), x = t.buffer(in),
                    gamma = t.buffer(std::vector<float>(n, 1)),
                    beta = t.buffer(std::vector<float>(n, 0));
  t.run(QZ_YPU_OP_LAYER_NORM_F32, [&](bool g) {
    return qz_ypu_layer_norm_f32_params_t{out.on(g), x.on(g), gamma.on(g), beta.on(g), 1e-5f,
                                          1, n, 0, 0, 0, 0};
  });
  t.run(QZ_YPU_OP_LAYER_NORM_PLAIN_F32, [&](bool g) {
    return qz_ypu_layer_norm_plain_f32_params_t{plain.on(g), x.on(g), 1e-5f, 1, n, 0, 0};
  });
  for (float v : t.gpu_values<float>(out, n)) ASSERT_TRUE(std::isfinite(v));
  for (float v : t.gpu_values<float>(plain, n)) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(
    Ops, CudaRows,
    ::testing::Values(
        row_case{"layer_norm", QZ_YPU_OP_LAYER_NORM_F32, 2e-4f, 2e-4f, kRsqrtRel},
        row_case{"layer_norm_plain", QZ_YPU_OP_LAYER_NORM_PLAIN_F32, 2e-4f, 2e-4f, kRsqrtRel},
        row_case{"rms_norm", QZ_YPU_OP_RMS_NORM_F32, 1e-5f, 1e-6f, kRsqrtRel},
        row_case{"softmax", QZ_YPU_OP_SOFTMAX_F32, 2e-5f, 1e-9f, kSoftmaxRel}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CudaRows, IdenticalValuesGiveBeta) {
  twin t;
  const int32_t n = 600;
  const std::vector<float> beta_values = random_floats(n, -1, 1, 2);
  const twin_buffer out = t.bytes(4 * n), x = t.buffer(std::vector<float>(n, 3.25f)),
                    gamma = t.buffer(random_floats(n, 0.5f, 2, 1)), beta = t.buffer(beta_values);
  t.run(QZ_YPU_OP_LAYER_NORM_F32, [&](bool g) {
    return qz_ypu_layer_norm_f32_params_t{out.on(g), x.on(g), gamma.on(g), beta.on(g), 1e-5f,
                                          1, n, 0, 0, 0, 0};
  });
  EXPECT_EQ(t.gpu_values<float>(out, n), beta_values);
}

// Rows whose sums overflow on the host, each row of one kind. The host's
// results there hang on its order of additions: b where the variance
// overflows (scale 0), NaN where the mean or a deviation does, the plain
// norm's signed zeros where its one-pass sum of squares overflows, NaN
// where its squared mean does too and NaN where its one-pass variance,
// finite, rounds below -eps. The layer norms take such rows through
// the host's own sums, so they match it bit for bit (any NaN for a NaN: a
// GPU's has other bits). The RMS and column norms run along: NaNs, zeros
// and infinities as the host's, other values within the ordinary rows'
// bounds.
struct overflow_kind {
  const char *name;
  float (*entry)(int32_t j, int32_t n);
  // Squares that sum far below overflow: the layer norms' one-pass route
  // at an ordinary eps, within the ordinary rows' bounds.
  bool small;
};

constexpr overflow_kind kOverflowKinds[] = {
    // Squares of the deviations overflow; with an odd length the row sums
    // to 1e20, not 0.
    {"alternating 1e20", [](int32_t j, int32_t) { return j % 2 != 0 ? -1e20f : 1e20f; }, false},
    // The sum overflows: an infinite mean.
    {"constant 3e38", [](int32_t, int32_t) { return 3e38f; }, false},
    // Partial sums -3.4e38 and 0, ending at -3.4e38: the mean is finite, the
    // deviations of one sign overflow.
    {"alternating 3.4e38",
     [](int32_t j, int32_t n) {
       return n % 2 == 0 && j == n - 1 ? 0.0f : j % 2 != 0 ? 3.4e38f : -3.4e38f;
     },
     false},
    // Squares overflow, deviations do not: the host's mean, rounded in its
    // order, is not the value, so its deviations are not 0.
    {"constant 1e20", [](int32_t, int32_t) { return 1e20f; }, false},
    // Squares of 2^124 that do not overflow; 16 of them do.
    {"alternating 2^62", [](int32_t j, int32_t) { return j % 2 != 0 ? -0x1p62f : 0x1p62f; }, false},
    // Finite throughout; at an eps of the largest float the spread overflows.
    {"alternating 2^53", [](int32_t j, int32_t) { return j % 2 != 0 ? -0x1p53f : 0x1p53f; }, true},
    // Squares far past 2^120 that do not overflow. At n = 3 the plain
    // norm's one-pass variance rounds to about -5e30: finite, negative and
    // far below -eps, so the host's row is NaN there.
    {"constant 0x1.8828d4p+62", [](int32_t, int32_t) { return 0x1.8828d4p+62f; }, false},
};
constexpr int32_t kNegativeVarianceRow = 6;
constexpr int32_t kOverflowRows = static_cast<int32_t>(std::size(kOverflowKinds));

struct overflow_norm {
  const char *name;
  uint32_t op;
  bool host_order;  // follows the host's sums on the rows that are not small
  float rel, abs;   // the ordinary rows' bounds
  double maths_rel;
};

constexpr overflow_norm kOverflowNorms[] = {
    {"layer", QZ_YPU_OP_LAYER_NORM_F32, true, 2e-4f, 2e-4f, kRsqrtRel},
    {"plain", QZ_YPU_OP_LAYER_NORM_PLAIN_F32, true, 2e-4f, 2e-4f, kRsqrtRel},
    {"rms", QZ_YPU_OP_RMS_NORM_F32, false, 1e-5f, 1e-6f, kRsqrtRel},
    {"columns", QZ_YPU_OP_LAYER_NORM_COLUMNS_F32, false, 2e-6f, 2e-6f, 0},
};

std::vector<float> cycle(int32_t n, std::vector<float> values) {
  std::vector<float> v;
  for (int32_t j = 0; j < n; ++j) v.push_back(values[static_cast<size_t>(j) % values.size()]);
  return v;
}

class CudaOverflowRows : public ::testing::TestWithParam<int32_t> {};

TEST_P(CudaOverflowRows, MatchHost) {
  const int32_t n = GetParam(), count = kOverflowRows * n;
  // Element j of row k, in the rows and down the columns of one block.
  const auto row_at = [&](int32_t k, int32_t j) { return k * n + j; };
  const auto column_at = [&](int32_t k, int32_t j) { return j * kOverflowRows + k; };
  std::vector<float> rows(count), columns(count);
  for (int32_t k = 0; k < kOverflowRows; ++k)
    for (int32_t j = 0; j < n; ++j)
      rows[row_at(k, j)] = columns[column_at(k, j)] = kOverflowKinds[k].entry(j, n);
  // Weights and biases of both signs and 0.
  const std::vector<float> b = cycle(n, {0.25f, 1.0f, -1.0f, 0.0f, -2.0f});
  // Under every schedule: the first thread's sums reach the others through
  // shared memory.
  for (const schedule order : kAllSchedules) {
    for (const float eps : {1e-5f, std::numeric_limits<float>::max()}) {
      SCOPED_TRACE(::testing::Message()
                   << "eps " << eps << ", schedule " << static_cast<int>(order));
      twin t(order);
      const twin_buffer in = t.buffer(rows), in_columns = t.buffer(columns),
                        gamma = t.buffer(cycle(n, {1.5f, -2.0f, 0.0f, 1.0f, 0.5f})),
                        beta = t.buffer(b), out = t.bytes(4 * count, 0xA5),
                        q10 = t.bytes(2 * count, 0xA5);
      for (const overflow_norm &o : kOverflowNorms) {
        SCOPED_TRACE(o.name);
        const bool by_columns = o.op == QZ_YPU_OP_LAYER_NORM_COLUMNS_F32;
        switch (o.op) {
          case QZ_YPU_OP_LAYER_NORM_F32:
            t.run(o.op, [&](bool g) {
              return qz_ypu_layer_norm_f32_params_t{
                  out.on(g), in.on(g), gamma.on(g), beta.on(g), eps, kOverflowRows, n, 0, 0, 0, 0};
            });
            break;
          case QZ_YPU_OP_LAYER_NORM_PLAIN_F32:
            t.run(o.op, [&](bool g) {
              return qz_ypu_layer_norm_plain_f32_params_t{out.on(g), in.on(g), eps, kOverflowRows,
                                                          n,         0,        0};
            });
            break;
          case QZ_YPU_OP_RMS_NORM_F32:
            t.run(o.op, [&](bool g) {
              return qz_ypu_rms_norm_f32_params_t{
                  out.on(g), in.on(g), gamma.on(g), eps, kOverflowRows, n, 0, 0, 0};
            });
            break;
          default:
            t.run(o.op, [&](bool g) {
              return qz_ypu_layer_norm_columns_f32_params_t{
                  out.on(g), in_columns.on(g), gamma.on(g), beta.on(g), eps, 1, n, kOverflowRows,
                  0,         0,                0,           0};
            });
        }
        const auto g = t.gpu_values<float>(out, count), h = t.host_values<float>(out, count);
        for (int32_t k = 0; k < kOverflowRows; ++k) {
          SCOPED_TRACE(kOverflowKinds[k].name);
          const bool exact = o.host_order && !(kOverflowKinds[k].small && eps < 1);
          for (int32_t j = 0; j < n; ++j) {
            const int32_t i = by_columns ? column_at(k, j) : row_at(k, j);
            if (std::isnan(h[i])) {
              EXPECT_TRUE(std::isnan(g[i])) << "element " << j << ": " << g[i];
            } else if (exact || h[i] == 0 || std::isinf(h[i])) {
              EXPECT_EQ(std::memcmp(&g[i], &h[i], 4), 0)
                  << "element " << j << ": " << g[i] << " (gpu) vs " << h[i] << " (host)";
            } else {
              EXPECT_NEAR(g[i], h[i], o.abs + (o.rel + o.maths_rel) * std::fabs(h[i]))
                  << "element " << j;
            }
          }
        }
        if (o.op == QZ_YPU_OP_LAYER_NORM_F32) {
          // The host's values themselves: b where the variance overflows, NaN
          // where the mean does.
          EXPECT_EQ(std::vector<float>(g.begin(), g.begin() + n), b);
          for (int32_t j = 0; j < n; ++j) EXPECT_TRUE(std::isnan(g[row_at(1, j)])) << j;
        }
        if (o.op == QZ_YPU_OP_LAYER_NORM_PLAIN_F32 && n == 3 && eps < 1) {
          // A one-pass variance below -eps: NaN, not a variance taken as 0.
          for (int32_t j = 0; j < n; ++j)
            EXPECT_TRUE(std::isnan(g[row_at(kNegativeVarianceRow, j)])) << j;
        }
      }
      t.run(QZ_YPU_OP_GROUP_NORM_F32, [&](bool g) {
        return qz_ypu_group_norm_f32_params_t{q10.on(g), in_columns.on(g), eps, n, kOverflowRows};
      });
      t.expect_same<int16_t>(q10, count);
    }
  }
}

// Rows shorter than a warp, of odd length (3: the one-pass variance that
// rounds below -eps), of 128 (a sum of squares of 2^124 overflows within one
// warp's values) and one past the block.
INSTANTIATE_TEST_SUITE_P(Lengths, CudaOverflowRows, ::testing::Values(3, 4, 5, 128, 513),
                         [](const auto &info) { return "n" + std::to_string(info.param); });

TEST(CudaRows, SoftmaxOfOneElementIsOne) {
  twin t;
  const twin_buffer out = t.bytes(4 * 3), x = t.buffer(std::vector<float>{-7, 0, 88});
  t.run(QZ_YPU_OP_SOFTMAX_F32,
        [&](bool g) { return qz_ypu_softmax_f32_params_t{out.on(g), x.on(g), 3, 1, 0, 0}; });
  EXPECT_EQ(t.gpu_values<float>(out, 3), (std::vector<float>{1, 1, 1}));
}

// The fixed-point softmax truncates where the host rounds: within 2 units
// of Q31 per step; the row total stays near 2^31.
TEST(CudaRows, FixedSoftmaxAtEveryLengthAndSchedule) {
  for (int32_t n : kLengths) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const int32_t rows = 2;
    std::vector<int16_t> in = random_ints<int16_t>(rows * n, -20000, 20000, n);
    in[0] = 20000;
    if (n > 2) in[1] = 20000 - 16384;  // a = 16383, the tables' last entries
    std::vector<int32_t> first;
    for (schedule order : kAllSchedules) {
      twin t(order);
      const twin_buffer out = t.bytes(4 * rows * n), x = t.buffer(in);
      t.run(QZ_YPU_OP_SOFTMAX_FIXED_I16, [&](bool g) {
        return qz_ypu_softmax_fixed_i16_params_t{out.on(g), x.on(g), rows, n, 0, 0};
      });
      const auto g = t.gpu_values<int32_t>(out, rows * n), h = t.host_values<int32_t>(out, rows * n);
      for (int32_t i = 0; i < rows * n; ++i)
        ASSERT_NEAR(g[i], h[i], 4 + std::abs(h[i]) / 1000000) << "element " << i;
      if (first.empty())
        first = g;
      else
        EXPECT_EQ(g, first) << "result depends on the schedule";
    }
  }
}

TEST(CudaRows, FixedSoftmaxOfEqualValues) {
  twin t;
  const int32_t n = 8;
  const twin_buffer out = t.bytes(4 * n), x = t.buffer(std::vector<int16_t>(n, 1234));
  t.run(QZ_YPU_OP_SOFTMAX_FIXED_I16, [&](bool g) {
    return qz_ypu_softmax_fixed_i16_params_t{out.on(g), x.on(g), 1, n, 0, 0};
  });
  // e = (2^31 - 1)^2 >> 31 for every element, so each gets about 2^31 / 8.
  for (int32_t v : t.gpu_values<int32_t>(out, n)) EXPECT_NEAR(v, 268435456, 2);
}

TEST(CudaColumns, LayerNormColumns) {
  struct shape {
    int32_t batch, length, cols;
  } shapes[] = {{1, 1, 1}, {2, 5, 300}, {3, 33, 7}, {65537, 2, 1}};
  for (const shape &s : shapes) {
    SCOPED_TRACE(std::to_string(s.batch) + "x" + std::to_string(s.length) + "x" +
                 std::to_string(s.cols));
    twin t;
    const int32_t n = s.batch * s.length * s.cols;
    const twin_buffer out = t.bytes(4 * n + 4), x = t.buffer(random_floats(n, -3, 5, n)),
                      gamma = t.buffer(random_floats(s.length, 0.5f, 2, 1)),
                      beta = t.buffer(random_floats(s.length, -1, 1, 2));
    t.run(QZ_YPU_OP_LAYER_NORM_COLUMNS_F32, [&](bool g) {
      return qz_ypu_layer_norm_columns_f32_params_t{out.on(g), x.on(g), gamma.on(g), beta.on(g),
                                                    1e-5f,     s.batch, s.length,    s.cols,
                                                    4,         0,       0,           0};
    });
    t.expect_close(out, n + 1, 2e-6f, 2e-6f);
  }
}

TEST(CudaColumns, GroupNormToQ10) {
  for (auto [length, cols] : {std::pair{1, 1}, {7, 300}, {40, 5}}) {
    twin t;
    const int32_t n = length * cols;
    std::vector<float> in = random_floats(n, -3, 5, n);
    if (length > 1) in[0] = 1e4f;  // saturates
    const twin_buffer out = t.bytes(2 * n), x = t.buffer(in);
    t.run(QZ_YPU_OP_GROUP_NORM_F32, [&](bool g) {
      return qz_ypu_group_norm_f32_params_t{out.on(g), x.on(g), 1e-5f, length, cols};
    });
    const auto g = t.gpu_values<int16_t>(out, n), h = t.host_values<int16_t>(out, n);
    for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(g[i], h[i], 1) << "element " << i;
  }
}

TEST(CudaColumns, MeanRows) {
  for (auto [rows, cols] : {std::pair{1, 1}, {1, 70}, {9, 130}, {300, 3}}) {
    twin t;
    const twin_buffer out = t.bytes(4 * cols + 8), x = t.buffer(random_floats(rows * cols, -3, 5, cols));
    t.run(QZ_YPU_OP_MEAN_ROWS_F32, [&](bool g) {
      return qz_ypu_mean_rows_f32_params_t{out.on(g), x.on(g), rows, cols, 8, 0};
    });
    t.expect_same<float>(out, cols + 2);
  }
}

}  // namespace
