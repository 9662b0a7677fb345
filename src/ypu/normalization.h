// A row's statistics as the host's normalisations take them: float sums in
// index order, with their rounding, overflows and NaNs. Shared by the host
// code and the GPU programs, whose rows that a one-pass reduction cannot
// match (sums that overflow, NaNs, infinities) take these sums on one
// thread, so that both give the same bits.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__CUDACC__)
#define QZ_YPU_NORM_FN __host__ __device__ inline
#else
#define QZ_YPU_NORM_FN inline
#endif

// On the GPU these serial loops run on a rare path and stay rolled:
// unrolled, they would take a kernel more than twice the registers of its
// parallel path.
#if defined(__CUDA_ARCH__)
#define QZ_YPU_NORM_ROLLED _Pragma("unroll 1")
#else
#define QZ_YPU_NORM_ROLLED
#endif

struct qz_ypu_moments {
  float mean;
  float scale;  // 1 / sqrt(variance + epsilon)
};

// Two-pass mean and variance of n values spaced `stride` apart.
QZ_YPU_NORM_FN qz_ypu_moments qz_ypu_two_pass(const float *x, int32_t n, ptrdiff_t stride,
                                              float epsilon) {
  float sum = 0.f;
  QZ_YPU_NORM_ROLLED for (int32_t j = 0; j < n; ++j) sum += x[j * stride];
  const float mean = sum / static_cast<float>(n);
  float squares = 0.f;
  QZ_YPU_NORM_ROLLED for (int32_t j = 0; j < n; ++j) {
    const float d = x[j * stride] - mean;
    squares += d * d;
  }
  const float var = squares / static_cast<float>(n);
  return {mean, 1.f / sqrtf(var + epsilon)};
}

// One pass over n contiguous values: the mean, and the variance as the mean
// of the (rounded) squares less the squared mean, which rounding can make
// negative, and which is infinity less infinity (NaN) where both overflow.
struct qz_ypu_one_pass_moments {
  float mean;
  float variance;
};

QZ_YPU_NORM_FN qz_ypu_one_pass_moments qz_ypu_one_pass(const float *x, int32_t n) {
  float s1 = 0.f, s2 = 0.f;
  QZ_YPU_NORM_ROLLED for (int32_t j = 0; j < n; ++j) {
    s1 += x[j];
    s2 += x[j] * x[j];
  }
  const float f = 1.f / static_cast<float>(n);
  const float mean = f * s1;
  return {mean, f * s2 - mean * mean};
}
