// Row and column normalisations, the column mean and the column sum of Q10
// values. Sums run in float (int32 for the Q10 sum) in index order unless a
// kernel says otherwise.

// Sums that overflow. The host's sums of large values reach infinity, and
// 1 / sqrt(infinity) is 0 there; fast math leaves an infinity in arithmetic
// undefined, so these kernels see an overflow coming and stop the sum
// instead, from the bits where they can.

// Whether a + b overflows, for finite a and b. Two values below 2^127 in
// magnitude sum to at most the largest float; otherwise half the sum, made
// exactly from the halves, rounds to 2^127 or more just where the sum
// rounds past the largest float.
static inline bool normalization_sum_overflows(float a, float b) {
  const uint big = 0x7F000000u;  // 2^127
  if ((as_type<uint>(a) & 0x7FFFFFFFu) < big && (as_type<uint>(b) & 0x7FFFFFFFu) < big) return false;
  const float halved = a * 0.5f + b * 0.5f;
  return halved >= as_type<float>(big) || halved <= -as_type<float>(big);
}

// 2^64 and 2^-64, as bits.
constant uint normalization_two_to_64 = 0x5F800000u;
constant uint normalization_two_to_minus_64 = 0x1F800000u;

// Whether v * v overflows: the largest float below 2^64 squares to less
// than the largest float, and 2^64 squares to 2^128.
static inline bool normalization_square_overflows(float v) {
  return (as_type<uint>(v) & 0x7FFFFFFFu) >= normalization_two_to_64;
}

// sum + v * v, or -1 when the square or the sum overflows (sums of squares
// are never negative, so -1 marks one that has).
static inline float normalization_add_square(float sum, float v) {
  if (normalization_square_overflows(v)) return -1.0f;
  const float square = v * v;
  return normalization_sum_overflows(sum, square) ? -1.0f : sum + square;
}

// Two partial sums of squares added, -1 when either overflowed or their sum
// does.
static inline float normalization_add_partial(float sum, float v) {
  if (sum < 0.0f || v < 0.0f || normalization_sum_overflows(sum, v)) return -1.0f;
  return sum + v;
}

// The SIMD group's total of its lanes' partial sums of squares, or -1 when
// one of them or the total overflows. The total of the partials scaled by
// 2^-64 (exact, but for partials below 2^-62), in the same order, reaches
// 2^64 just where the total overflows.
static inline float normalization_simd_squares(float p) {
  if (simd_any(p < 0.0f)) return -1.0f;
  const float scaled = simd_sum(p * as_type<float>(normalization_two_to_minus_64));
  if (scaled >= as_type<float>(normalization_two_to_64)) return -1.0f;
  return simd_sum(p);
}

// Mean and variance of n values `stride` apart, two passes from the first
// value upwards; every caller's lane computes them itself. Where the host's
// sum overflows, its mean is infinite, and so is every deviation; where a
// deviation, its square or the sum of squares overflows, its variance is
// infinite. The sums stop there and say so.
struct normalization_moments {
  float sum;
  float mean;
  float variance;
  bool mean_unbounded;
  bool variance_unbounded;
};

// Whether the host's deviation v - mean is infinite: its mean is, or the
// difference overflows. Times a scale of 0 it makes the host's NaN.
static inline bool normalization_deviation_unbounded(float v, normalization_moments m) {
  return m.mean_unbounded || normalization_sum_overflows(v, -m.mean);
}

static inline normalization_moments normalization_two_pass(device const float* x, int n,
                                                           int stride) {
  normalization_moments m;
  float sum = 0.0f;
  m.mean_unbounded = false;
  for (int j = 0; j < n && !m.mean_unbounded; ++j) {
    const float v = x[long(j) * stride];
    m.mean_unbounded = normalization_sum_overflows(sum, v);
    if (!m.mean_unbounded) sum += v;
  }
  m.sum = sum;
  m.mean = sum / float(n);
  float squares = m.mean_unbounded ? -1.0f : 0.0f;
  for (int j = 0; j < n && squares >= 0.0f; ++j) {
    const float v = x[long(j) * stride];
    squares = normalization_deviation_unbounded(v, m) ? -1.0f
                                                      : normalization_add_square(squares, v - m.mean);
  }
  m.variance_unbounded = squares < 0.0f;
  m.variance = m.variance_unbounded ? 0.0f : squares / float(n);
  return m;
}

// variance + eps, as the host adds it: `infinite` where the host's is (the
// variance, or the sum with eps, overflowed), which makes its scale 0, and
// `none` where it is 0 (see normalization_unbounded_bits).
struct normalization_spread {
  float value;
  bool infinite;
  bool none;
};

static inline normalization_spread normalization_spread_of(float variance, bool unbounded,
                                                           float eps) {
  normalization_spread s;
  s.infinite = unbounded || normalization_sum_overflows(variance, eps);
  s.value = s.infinite ? 1.0f : variance + eps;
  s.none = !s.infinite && s.value == 0.0f;
  return s;
}

// The layer norms' scale, 1 / sqrt(variance + eps), or 0 where the host's
// is (an infinite spread) or where there is no spread.
static inline float normalization_inverse(normalization_spread s) {
  return s.infinite || s.none ? 0.0f : 1.0f / fast::sqrt(s.value);
}

// A row (or column) with no spread at all, variance + eps == 0 (a constant
// row at eps 0), has an infinite scale on the host, and each element
// becomes ((d x infinity) x g) + b for its deviation d, weight g and bias b:
// NaN where d is 0, else an infinity, or NaN again for a weight of 0 or an
// infinite bias of the other sign. That value is made here from the
// operands' bits, as an integer, so no infinity meets fast-math arithmetic;
// a NaN weight or bias passes on its own NaN, made quiet, as on the host.
static inline uint normalization_unbounded_bits(float d, float g, float b) {
  const uint sign = 0x80000000u, infinity = qz_metal_infinity_bits();
  const uint gb = as_type<uint>(g), bb = as_type<uint>(b);
  uint r;
  if (d == 0.0f) r = qz_metal_default_nan_bits();
  else if (qz_metal_is_nan(g)) r = qz_metal_quiet_nan_bits(g);
  else if ((gb & ~sign) == 0u) r = qz_metal_default_nan_bits();
  else r = infinity | ((as_type<uint>(d) ^ gb) & sign);
  if (r != (infinity | (r & sign))) return r;  // already NaN
  if (qz_metal_is_nan(b)) return qz_metal_quiet_nan_bits(b);
  if ((bb & ~sign) == infinity && (bb & sign) != (r & sign)) return qz_metal_default_nan_bits();
  return r;
}

// One element of a layer norm with scale and shift, as bits:
// ((d x inv) x g) + b for the deviation d of v, as on the host; the host's
// NaN where d is infinite, and the values of a spread of 0 when there is
// none.
static inline uint normalization_element_bits(float v, normalization_moments m,
                                              normalization_spread s, float inv, float g,
                                              float b) {
  if (normalization_deviation_unbounded(v, m)) return qz_metal_default_nan_bits();
  const float d = v - m.mean;
  return s.none ? normalization_unbounded_bits(d, g, b) : as_type<uint>((d * inv) * g + b);
}

// Layer normalisation: one SIMD group per row, every lane computing the
// row's statistics on its own, the lanes sharing the writes.
kernel void taabe175(constant int& m QZ_BYTES(0), constant int& n QZ_BYTES(1),
                     constant float& eps QZ_BYTES(2), device float* output QZ_BUFFER(3),
                     device const float* input QZ_BUFFER(4), device const float* weight QZ_BUFFER(5),
                     device const float* bias QZ_BUFFER(6),
                     uint row QZ_THREADGROUP_POSITION_IN_GRID,
                     uint lane QZ_THREAD_INDEX_IN_SIMDGROUP,
                     uint width QZ_THREADS_PER_SIMDGROUP) {
  device const float* x = input + long(row) * n;
  device float* y = output + long(row) * n;
  const normalization_moments c = normalization_two_pass(x, n, 1);
  const normalization_spread s = normalization_spread_of(c.variance, c.variance_unbounded, eps);
  const float inv = normalization_inverse(s);
  for (int j = int(lane); j < n; j += int(width))
    y[j] = as_type<float>(normalization_element_bits(x[j], c, s, inv, weight[j], bias[j]));
}
QZ_REGISTER(taabe175)

kernel void taabe88(constant int& m QZ_BYTES(0), constant int& n QZ_BYTES(1),
                    constant float& eps QZ_BYTES(2), device float* output QZ_BUFFER(3),
                    device const float* input QZ_BUFFER(4),
                    uint row QZ_THREADGROUP_POSITION_IN_GRID,
                    uint lane QZ_THREAD_INDEX_IN_SIMDGROUP,
                    uint width QZ_THREADS_PER_SIMDGROUP) {
  device const float* x = input + long(row) * n;
  device float* y = output + long(row) * n;
  const normalization_moments c = normalization_two_pass(x, n, 1);
  // The host takes this variance in one pass, as the mean of squares less
  // the squared mean: where its sum of squares overflows, that is infinity
  // less the square of its mean (sum x 1/n), so its scale is 0 and each
  // element (x - mean) x 0; NaN where that square overflows too (infinity
  // less infinity). Otherwise the mean is below 2^64 in magnitude, and
  // x - mean cannot overflow.
  float squares = 0.0f;
  for (int j = 0; j < n && squares >= 0.0f; ++j) squares = normalization_add_square(squares, x[j]);
  if (squares < 0.0f) {
    const float mean = (1.0f / float(n)) * c.sum;
    const bool undefined = c.mean_unbounded || normalization_square_overflows(mean);
    // A zero of the deviation's sign, made from its bits.
    for (int j = int(lane); j < n; j += int(width))
      y[j] = as_type<float>(undefined ? qz_metal_default_nan_bits()
                                      : as_type<uint>(x[j] - mean) & 0x80000000u);
    return;
  }
  const normalization_spread s = normalization_spread_of(c.variance, c.variance_unbounded, eps);
  const float inv = normalization_inverse(s);
  for (int j = int(lane); j < n; j += int(width)) {
    const float d = x[j] - c.mean;
    y[j] = as_type<float>(s.none ? normalization_unbounded_bits(d, 1.0f, 0.0f)
                                 : as_type<uint>(d * inv));
  }
}
QZ_REGISTER(taabe88)

// Normalisation down each column of every batch's [m][n] block; scale and
// shift are indexed by the position along the column.
kernel void taabe268(constant int& batch_size QZ_BYTES(0), constant int& m QZ_BYTES(1),
                     constant int& n QZ_BYTES(2), constant float& eps QZ_BYTES(3),
                     device float* output QZ_BUFFER(4), device const float* input QZ_BUFFER(5),
                     device const float* weight QZ_BUFFER(6), device const float* bias QZ_BUFFER(7),
                     uint2 gid QZ_THREAD_POSITION_IN_GRID) {
  const long base = long(gid.y) * m * n + gid.x;
  const normalization_moments c = normalization_two_pass(input + base, m, n);
  const normalization_spread s = normalization_spread_of(c.variance, c.variance_unbounded, eps);
  const float inv = normalization_inverse(s);
  for (int i = 0; i < m; ++i) {
    const long e = base + long(i) * n;
    output[e] = as_type<float>(normalization_element_bits(input[e], c, s, inv, weight[i], bias[i]));
  }
}
QZ_REGISTER(taabe268)

// Column normalisation to int16 Q10, truncated toward zero and saturated.
// With no spread at all (a constant column with eps 0) the host's scale is
// infinite: a deviation saturates by its sign and none (0 x infinity, NaN)
// becomes 0. That is chosen here without the infinity, which fast math
// leaves undefined. Where the host's spread is infinite its scale is 0, and
// every element 0 x d (or NaN, for an infinite deviation) becomes 0.
kernel void taabe211(constant int& m QZ_BYTES(0), constant int& n QZ_BYTES(1),
                     constant float& eps QZ_BYTES(2), device short* output QZ_BUFFER(3),
                     device const float* input QZ_BUFFER(4), uint j QZ_THREAD_POSITION_IN_GRID) {
  const normalization_moments c = normalization_two_pass(input + j, m, n);
  const normalization_spread s = normalization_spread_of(c.variance, c.variance_unbounded, eps);
  const float q = s.infinite || s.none ? 0.0f : 1024.0f / precise::sqrt(s.value);
  for (int i = 0; i < m; ++i) {
    const long e = long(i) * n + j;
    if (s.infinite) {
      output[e] = 0;
      continue;
    }
    const float d = input[e] - c.mean;
    const float v = q * d;
    short r = 0;
    if (s.none) r = d > 0.0f ? 32767 : d < 0.0f ? -32768 : 0;
    else if (v >= 32767.0f) r = 32767;
    else if (v <= -32768.0f) r = -32768;
    else if (!qz_metal_is_nan(v)) r = short(int(v));
    output[e] = r;
  }
}
QZ_REGISTER(taabe211)

// RMS normalisation: one threadgroup of 512 threads per row, the squares
// summed per SIMD group and then across the groups. The partial sums are
// gathered for SIMD groups as narrow as 8 lanes (64 groups), and every
// group's partial is added whatever the SIMD width.
kernel void taabe164(constant int& dimension QZ_BYTES(0), constant float& eps QZ_BYTES(1),
                     device const float* weight QZ_BUFFER(2), constant int& rows QZ_BYTES(3),
                     device const float* x_all QZ_BUFFER(4), device float* y_all QZ_BUFFER(5),
                     uint t QZ_THREAD_INDEX_IN_THREADGROUP, uint size QZ_THREADS_PER_THREADGROUP,
                     uint row QZ_THREADGROUP_POSITION_IN_GRID,
                     uint lane QZ_THREAD_INDEX_IN_SIMDGROUP,
                     uint group QZ_SIMDGROUP_INDEX_IN_THREADGROUP,
                     uint width QZ_THREADS_PER_SIMDGROUP,
                     uint groups QZ_SIMDGROUPS_PER_THREADGROUP) {
  qz_threadgroup float sdata[64];
  const int n = dimension;
  device const float* x = x_all + long(row) * n;
  device float* y = y_all + long(row) * n;
  // Sums of squares that overflow are -1 (the host's is infinite, its
  // scale 0 and each element (x x 0) x weight).
  float p = 0.0f;
  for (int j = int(t); j < n && p >= 0.0f; j += int(size)) p = normalization_add_square(p, x[j]);
  float s = normalization_simd_squares(p);
  if (groups > 1) {
    if (lane == 0) sdata[group] = s;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float q = 0.0f;
    for (uint i = lane; i < groups; i += width) q = normalization_add_partial(q, sdata[i]);
    s = normalization_simd_squares(q);
  }
  // A row of zeros at eps 0 has no scale: see normalization_unbounded_bits.
  const normalization_spread spread =
      normalization_spread_of(s < 0.0f ? 0.0f : s / float(n), s < 0.0f, eps);
  const float inv = spread.infinite || spread.none ? 0.0f : rsqrt(spread.value);
  for (int j = int(t); j < n; j += int(size))
    y[j] = as_type<float>(spread.none ? normalization_unbounded_bits(x[j], weight[j], 0.0f)
                                      : as_type<uint>((x[j] * inv) * weight[j]));
}
QZ_REGISTER(taabe164)

// Column mean over m rows.
kernel void taabe278(constant int& m QZ_BYTES(0), constant int& n QZ_BYTES(1),
                     device float* output QZ_BUFFER(2), device const float* input QZ_BUFFER(3),
                     uint j QZ_THREAD_POSITION_IN_GRID) {
  float sum = 0.0f;
  for (int i = 0; i < m; ++i) sum += input[long(i) * n + j];
  output[j] = sum / float(m);
}
QZ_REGISTER(taabe278)

// Column sum of Q10 int16 values, taken in int32, as float.
kernel void taabe70(constant int& m QZ_BYTES(0), constant int& n QZ_BYTES(1),
                    device float* output QZ_BUFFER(2), device const short* input QZ_BUFFER(3),
                    uint j QZ_THREAD_POSITION_IN_GRID) {
  int sum = 0;
  for (int i = 0; i < m; ++i) sum += int(input[long(i) * n + j]);
  output[j] = float(sum) * 0.0009765625f;
}
QZ_REGISTER(taabe70)
