#include "MLRuntime/Internal/VectorMath.hpp"

#include "MLRuntime/Float16.hpp"

#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

// The lane helpers are inlined into each instruction-set build below; the vector types never
// cross a call, so the ABI note about wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vkl::mlrt {

namespace {

// Where divideBySum's reciprocal form holds: sums in [1, kLargestSum), values from
// sum · kSmallShare on, so that no quotient or residual leaves the normal range.
constexpr float kLargestSum = 0x1p64f;
constexpr float kSmallShare = 0x1p-60f;

// Vectors of 16, 8 and 4 lanes, each the width of one instruction set's registers: a wider
// vector than the registers is split into pieces, and the long chains of the maps below then
// no longer fit and spill to the stack.
using Floats16 = float __attribute__((vector_size(64)));
using Ints16 = int32_t __attribute__((vector_size(64)));
using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = int32_t __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));

template <class V> struct IntsOf;
template <> struct IntsOf<Floats16> { using type = Ints16; };
template <> struct IntsOf<Floats8> { using type = Ints8; };
template <> struct IntsOf<Floats4> { using type = Ints4; };

template <class V> constexpr int64_t kLanesOf = sizeof(V) / sizeof(float);

template <class V> [[gnu::always_inline]] inline V splat(float v) { return V{} + v; }

template <class V> [[gnu::always_inline]] inline V load(const float *p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V> [[gnu::always_inline]] inline void store(float *p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// 2^n for n in [-126, 127].
template <class V> [[gnu::always_inline]] inline V powerOfTwo(typename IntsOf<V>::type n) {
  return reinterpret_cast<V>((n + 127) << 23);
}

// p · 2^n for a whole n within [-159, 128] and p within [0.7, 1.5], rounded once: 2^n in two
// normal halves, so p · 2^(n/2) is exact and the second product alone rounds.
template <class V> [[gnu::always_inline]] inline V timesPowerOfTwo(V p, V n) {
  using Ints = typename IntsOf<V>::type;
  const Ints k = __builtin_convertvector(n, Ints);
  const Ints half = k >> 1;
  return p * powerOfTwo<V>(half) * powerOfTwo<V>(k - half);
}
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The same product in one instruction, which also rounds once. (The zero-masked form: with
// g++ 12 the plain one warns of an uninitialised value inside the compiler's own header.)
[[gnu::target("avx512f")]] inline Floats16 timesPowerOfTwo(Floats16 p, Floats16 n) {
  return reinterpret_cast<Floats16>(_mm512_maskz_scalef_ps(
      static_cast<__mmask16>(0xffff), reinterpret_cast<__m512>(p), reinterpret_cast<__m512>(n)));
}
#endif

// e^x: x = n ln 2 + r with ln 2 in two parts, a degree-6 polynomial in r, then 2^n applied in two
// halves so results down to the smallest subnormal are exact scalings. x is first clamped to
// [-110, 89], just past where e^x rounds to 0 and to inf: the scaling then gives those ends itself,
// and a NaN passes the clamps and every step after them.
template <class V> [[gnu::always_inline]] inline V exp(V x) {
  const V high = splat<V>(89.0f), low = splat<V>(-110.0f);
  V c = x > high ? high : x;
  c = c < low ? low : c;
  // Round to nearest through the 1.5 * 2^23 shifter (|c log2 e| < 2^22).
  const V shifter = splat<V>(12582912.0f);
  const V n = (c * 1.44269504088896341f + shifter) - shifter;
  V r = c - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  V p = splat<V>(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  // n is within [-159, 128].
  return timesPowerOfTwo(p, n);
}

// 0.5 x (1 + erf(x / sqrt 2)) through erfc(z) = t e^(-z^2 + P(t)), t = 1 / (1 + z / 2), which
// holds to 1.2e-7 for every z >= 0 and needs no subtraction near 0 for negative x.
template <class V> [[gnu::always_inline]] inline V gelu(V x) {
  const V u = x * 0.707106781186547524f;
  const V z = u < 0.0f ? -u : u;
  const V t = 1.0f / (z * 0.5f + 1.0f);
  V q = splat<V>(0.17087277f);
  q = q * t + -0.82215223f;
  q = q * t + 1.48851587f;
  q = q * t + -1.13520398f;
  q = q * t + 0.27886807f;
  q = q * t + -0.18628806f;
  q = q * t + 0.09678418f;
  q = q * t + 0.37409196f;
  q = q * t + 1.00002368f;
  q = q * t + -1.26551223f;
  const V erfc = t * exp(q - z * z);
  // 1 + erf(u) is 2 - erfc(|u|) for u >= 0 and erfc(|u|) below.
  const V onePlusErf = u < 0.0f ? erfc : 2.0f - erfc;
  const V y = 0.5f * x * onePlusErf;
  return x != x ? x : y;
}

template <class V> [[gnu::always_inline]] inline V sigmoid(V x) { return 1.0f / (1.0f + exp(-x)); }
template <class V> [[gnu::always_inline]] inline V silu(V x) { return x * sigmoid(x); }

template <class V> [[gnu::always_inline]] inline V expMinus(V x, V shift) { return exp(x - shift); }
template <class V, V (*F)(V)> [[gnu::always_inline]] inline V alone(V x, V) { return F(x); }

// The first `count` (fewer than a vector's) values at `p` in a vector padded with zeros, and a
// vector's first `count` lanes stored there.
template <class V>
[[gnu::always_inline]] inline V loadFirst(const float *p, int64_t count, V) {
  float lanes[kLanesOf<V>] = {};
  std::memcpy(lanes, p, static_cast<size_t>(count) * sizeof(float));
  return load<V>(lanes);
}
template <class V> [[gnu::always_inline]] inline void storeFirst(float *p, int64_t count, V v) {
  float lanes[kLanesOf<V>];
  store(lanes, v);
  std::memcpy(p, lanes, static_cast<size_t>(count) * sizeof(float));
}
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// With AVX-512, masked loads and stores: the copies through the stack cost a row of 250 values
// nearly half as much again as one of 256.
[[gnu::target("avx512f")]] inline Floats16 loadFirst(const float *p, int64_t count, Floats16) {
  return reinterpret_cast<Floats16>(
      _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1), p));
}
[[gnu::target("avx512f")]] inline void storeFirst(float *p, int64_t count, Floats16 v) {
  _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << count) - 1),
                        reinterpret_cast<__m512>(v));
}
#endif

// Whole vectors, then the tail through a padded vector, so every element takes the same path.
// Four vectors at a time: each is a long chain of dependent operations, and four chains side by
// side keep the arithmetic units busy while each waits for its last result. `value` is F's
// second operand for every element.
template <class V, V (*F)(V, V)>
[[gnu::always_inline]] inline void overArray(const float *in, float value, float *out, int64_t n) {
  constexpr int64_t kLanes = kLanesOf<V>;
  const V v = splat<V>(value);
  int64_t k = 0;
  for (; k + 4 * kLanes <= n; k += 4 * kLanes) {
    const V a = F(load<V>(in + k), v), b = F(load<V>(in + k + kLanes), v),
            c = F(load<V>(in + k + 2 * kLanes), v), d = F(load<V>(in + k + 3 * kLanes), v);
    store(out + k, a);
    store(out + k + kLanes, b);
    store(out + k + 2 * kLanes, c);
    store(out + k + 3 * kLanes, d);
  }
  for (; k + kLanes <= n; k += kLanes)
    store(out + k, F(load<V>(in + k), v));
  if (k < n)
    storeFirst(out + k, n - k, F(loadFirst(in + k, n - k, V{}), v));
}

// a / b from the reciprocal y = 1 / b, each rounded once: q = a·y, then twice q + (a - q·b)·y,
// the residual exact in a fused multiply-add. The first correction leaves q within an ulp of a / b,
// and from there the second gives the correctly rounded quotient (Markstein's theorem), so long as
// nothing falls below the normal range: lanes under `small` (and NaN) take the division itself.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The lanes of `lanes` only (the others are 0).
[[gnu::target("avx512f")]] inline __m512 divideSixteen(__m512 a, __m512 b, __m512 y, __m512 small,
                                                       __mmask16 lanes) {
  __m512 q = _mm512_mul_ps(a, y);
  q = _mm512_fmadd_ps(_mm512_fnmadd_ps(q, b, a), y, q);
  q = _mm512_fmadd_ps(_mm512_fnmadd_ps(q, b, a), y, q);
  if (const __mmask16 apart = _mm512_mask_cmp_ps_mask(lanes, a, small, _CMP_NGE_UQ))
    q = _mm512_mask_div_ps(q, apart, a, b);
  return q;
}

[[gnu::target("avx2,fma")]] inline __m256 divideEight(__m256 a, __m256 b, __m256 y,
                                                      __m256 small) {
  __m256 q = _mm256_mul_ps(a, y);
  q = _mm256_fmadd_ps(_mm256_fnmadd_ps(q, b, a), y, q);
  q = _mm256_fmadd_ps(_mm256_fnmadd_ps(q, b, a), y, q);
  const __m256 apart = _mm256_cmp_ps(a, small, _CMP_NGE_UQ);
  if (_mm256_movemask_ps(apart))
    q = _mm256_blendv_ps(q, _mm256_div_ps(a, b), apart);
  return q;
}
#endif

// Lane-wise divisors for the quotients below: the sums, their reciprocals, and where the
// reciprocal form holds (NaN where a lane's sum lies outside it, so that lane divides).
template <class V> struct Divisors {
  V b, y, small;
};
template <class V> [[gnu::always_inline]] inline Divisors<V> divisorsOf(V b) {
  const V inside = splat<V>(kSmallShare) * b;
  const V outside = splat<V>(std::numeric_limits<float>::quiet_NaN());
  return {b, splat<V>(1.0f) / b, ((b >= 1.0f) & (b < kLargestSum)) ? inside : outside};
}
// a / d.b lane by lane, the division's bits.
template <class V> [[gnu::always_inline]] inline V quotients(V a, const Divisors<V> &d) {
  return a / d.b;
}
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
template <>
[[gnu::target("avx512f")]] inline Floats16 quotients(Floats16 a, const Divisors<Floats16> &d) {
  return reinterpret_cast<Floats16>(divideSixteen(
      reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(d.b), reinterpret_cast<__m512>(d.y),
      reinterpret_cast<__m512>(d.small), static_cast<__mmask16>(0xffff)));
}
template <>
[[gnu::target("avx2,fma")]] inline Floats8 quotients(Floats8 a, const Divisors<Floats8> &d) {
  return reinterpret_cast<Floats8>(divideEight(
      reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(d.b), reinterpret_cast<__m256>(d.y),
      reinterpret_cast<__m256>(d.small)));
}
#endif

// Softmax down `G` vectors of columns, each lane a column of `rows` values `stride` apart: the
// largest value (as rowMaximum takes it), e^(x - max) as expMinusArray gives it, the sum from 0
// down the column in order, and the quotient. So each column gets the bits that softmaxOfRows
// gives the same values as a row, and the G sums add side by side.
template <class V, int G>
[[gnu::always_inline]] inline void softmaxDown(float *p, int64_t rows, int64_t stride) {
  constexpr int64_t kLanes = kLanesOf<V>;
  V m[G], sum[G];
  for (int g = 0; g < G; ++g) {
    m[g] = splat<V>(-std::numeric_limits<float>::infinity());
    sum[g] = V{};
  }
  for (int64_t r = 0; r < rows; ++r)
    for (int g = 0; g < G; ++g) {
      const V x = load<V>(p + r * stride + g * kLanes);
      m[g] = m[g] < x ? x : m[g];
    }
  for (int64_t r = 0; r < rows; ++r)
    for (int g = 0; g < G; ++g) {
      float *at = p + r * stride + g * kLanes;
      const V e = expMinus<V>(load<V>(at), m[g]);
      store(at, e);
      sum[g] += e;
    }
  Divisors<V> d[G];
  for (int g = 0; g < G; ++g)
    d[g] = divisorsOf(sum[g]);
  for (int64_t r = 0; r < rows; ++r)
    for (int g = 0; g < G; ++g) {
      float *at = p + r * stride + g * kLanes;
      store(at, quotients(load<V>(at), d[g]));
    }
}

// Six vectors of columns at a time, then what is left.
template <class V>
[[gnu::always_inline]] inline void softmaxColumns(float *p, int64_t rows, int64_t columns,
                                                  int64_t stride) {
  constexpr int64_t kLanes = kLanesOf<V>;
  const int64_t vectors = (columns + kLanes - 1) / kLanes;
  int64_t v = 0;
  for (; v + 6 <= vectors; v += 6)
    softmaxDown<V, 6>(p + v * kLanes, rows, stride);
  switch (vectors - v) {
  case 5:
    return softmaxDown<V, 5>(p + v * kLanes, rows, stride);
  case 4:
    return softmaxDown<V, 4>(p + v * kLanes, rows, stride);
  case 3:
    return softmaxDown<V, 3>(p + v * kLanes, rows, stride);
  case 2:
    return softmaxDown<V, 2>(p + v * kLanes, rows, stride);
  case 1:
    return softmaxDown<V, 1>(p + v * kLanes, rows, stride);
  default:
    return;
  }
}

using ArrayMap = void (*)(const float *in, float *out, int64_t n);
struct ArrayMaps {
  ArrayMap exp, gelu, sigmoid, silu;
  void (*expMinus)(const float *in, float shift, float *out, int64_t n);
  void (*softmaxColumns)(float *p, int64_t rows, int64_t columns, int64_t stride);
};

#define VKL_ARRAY_MAPS(suffix, target, V)                                                          \
  target void expArray##suffix(const float *in, float *out, int64_t n) {                           \
    overArray<V, alone<V, exp<V>>>(in, 0, out, n);                                                 \
  }                                                                                                \
  target void geluArray##suffix(const float *in, float *out, int64_t n) {                          \
    overArray<V, alone<V, gelu<V>>>(in, 0, out, n);                                                \
  }                                                                                                \
  target void sigmoidArray##suffix(const float *in, float *out, int64_t n) {                       \
    overArray<V, alone<V, sigmoid<V>>>(in, 0, out, n);                                             \
  }                                                                                                \
  target void siluArray##suffix(const float *in, float *out, int64_t n) {                          \
    overArray<V, alone<V, silu<V>>>(in, 0, out, n);                                                \
  }                                                                                                \
  target void expMinusArray##suffix(const float *in, float shift, float *out, int64_t n) {         \
    overArray<V, expMinus<V>>(in, shift, out, n);                                                  \
  }                                                                                                \
  target void softmaxColumns##suffix(float *p, int64_t rows, int64_t columns, int64_t stride) {    \
    softmaxColumns<V>(p, rows, columns, stride);                                                   \
  }                                                                                                \
  constexpr ArrayMaps kMaps##suffix = {expArray##suffix,     geluArray##suffix,                    \
                                       sigmoidArray##suffix, siluArray##suffix,                    \
                                       expMinusArray##suffix, softmaxColumns##suffix};
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
VKL_ARRAY_MAPS(Avx512, [[gnu::target("avx512f")]], Floats16)
VKL_ARRAY_MAPS(Avx2, [[gnu::target("avx2,fma")]], Floats8)
#endif
VKL_ARRAY_MAPS(Any, , Floats4)
#undef VKL_ARRAY_MAPS

// Chosen once, for the processor running.
const ArrayMaps &arrayMaps() {
  static const ArrayMaps maps = [] {
    switch (widestFloatLanes()) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    case 16:
      return kMapsAvx512;
    case 8:
      return kMapsAvx2;
#endif
    default:
      return kMapsAny;
    }
  }();
  return maps;
}

template <class Op>
[[gnu::always_inline]] inline void overArrays(const float *a, const float *b, float *out,
                                              int64_t n) {
  for (int64_t e = 0; e < n; ++e)
    out[e] = Op{}(a[e], b[e]);
}
template <class Op>
[[gnu::always_inline]] inline void overArrayAndValue(const float *a, float b, float *out,
                                                     int64_t n) {
  for (int64_t e = 0; e < n; ++e)
    out[e] = Op{}(a[e], b);
}
template <class Op>
[[gnu::always_inline]] inline void overValueAndArray(float a, const float *b, float *out,
                                                     int64_t n) {
  for (int64_t e = 0; e < n; ++e)
    out[e] = Op{}(a, b[e]);
}
struct Plus {
  float operator()(float a, float b) const { return a + b; }
};
struct Minus {
  float operator()(float a, float b) const { return a - b; }
};
struct Times {
  float operator()(float a, float b) const { return a * b; }
};
struct Divided {
  float operator()(float a, float b) const { return a / b; }
};

} // namespace

int widestFloatLanes() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f"))
    return 16;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return 8;
#endif
  return 4;
}

#define VKL_ARRAY_FORMS(name, Op)                                                                  \
  VKL_VECTOR_CLONES void name##Arrays(const float *a, const float *b, float *out, int64_t n) {     \
    overArrays<Op>(a, b, out, n);                                                                  \
  }                                                                                                \
  VKL_VECTOR_CLONES void name##ArrayAndValue(const float *a, float v, float *out, int64_t n) {     \
    overArrayAndValue<Op>(a, v, out, n);                                                           \
  }                                                                                                \
  VKL_VECTOR_CLONES void name##ValueAndArray(float v, const float *b, float *out, int64_t n) {     \
    overValueAndArray<Op>(v, b, out, n);                                                           \
  }
VKL_ARRAY_FORMS(add, Plus)
VKL_ARRAY_FORMS(subtract, Minus)
VKL_ARRAY_FORMS(multiply, Times)
VKL_ARRAY_FORMS(divide, Divided)
#undef VKL_ARRAY_FORMS

VKL_VECTOR_CLONES void reluArray(const float *in, float *out, int64_t n) {
  for (int64_t k = 0; k < n; ++k)
    out[k] = in[k] > 0 ? in[k] : 0.0f;
}

void applyEpilogue(const Epilogue &end, float *data, int64_t n) {
  if (end.halfBefore)
    roundToHalf(data, static_cast<size_t>(n));
  switch (end.kind) {
  case Epilogue::Kind::none:
    break;
  case Epilogue::Kind::relu:
    reluArray(data, data, n);
    break;
  case Epilogue::Kind::scale:
    multiplyArrayAndValue(data, end.scale, data, n);
    break;
  case Epilogue::Kind::gelu:
    geluArray(data, data, n);
    break;
  case Epilogue::Kind::silu:
    siluArray(data, data, n);
    break;
  }
  if (end.half)
    roundToHalf(data, static_cast<size_t>(n));
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target("avx512f")]] void divideBySumAvx512(const float *in, float sum, float *out,
                                                  int64_t n) {
  const __m512 b = _mm512_set1_ps(sum), y = _mm512_set1_ps(1.0f / sum),
               small = _mm512_set1_ps(sum * kSmallShare);
  for (int64_t k = 0; k < n; k += 16) {
    const __mmask16 lanes =
        n - k >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - k)) - 1);
    const __m512 a = _mm512_maskz_loadu_ps(lanes, in + k);
    _mm512_mask_storeu_ps(out + k, lanes, divideSixteen(a, b, y, small, lanes));
  }
}

[[gnu::target("avx2,fma")]] void divideBySumAvx2(const float *in, float sum, float *out,
                                                 int64_t n) {
  const __m256 b = _mm256_set1_ps(sum), y = _mm256_set1_ps(1.0f / sum),
               small = _mm256_set1_ps(sum * kSmallShare);
  int64_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(out + k, divideEight(_mm256_loadu_ps(in + k), b, y, small));
  if (k < n) {
    const auto a = reinterpret_cast<__m256>(loadFirst(in + k, n - k, Floats8{}));
    storeFirst(out + k, n - k, reinterpret_cast<Floats8>(divideEight(a, b, y, small)));
  }
}
#endif

} // namespace

void divideBySum(const float *in, float sum, float *out, int64_t n) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  if (sum >= 1.0f && sum < kLargestSum) {
    static const int lanes = widestFloatLanes();
    if (lanes == 16)
      return divideBySumAvx512(in, sum, out, n);
    if (lanes == 8)
      return divideBySumAvx2(in, sum, out, n);
  }
#endif
  divideArrayAndValue(in, sum, out, n);
}

void expArray(const float *in, float *out, int64_t n) { arrayMaps().exp(in, out, n); }
void geluArray(const float *in, float *out, int64_t n) { arrayMaps().gelu(in, out, n); }
void sigmoidArray(const float *in, float *out, int64_t n) { arrayMaps().sigmoid(in, out, n); }
void siluArray(const float *in, float *out, int64_t n) { arrayMaps().silu(in, out, n); }
void expMinusArray(const float *in, float shift, float *out, int64_t n) {
  arrayMaps().expMinus(in, shift, out, n);
}
void softmaxOfColumns(float *p, int64_t rows, int64_t columns, int64_t stride) {
  arrayMaps().softmaxColumns(p, rows, columns, stride);
}

} // namespace vkl::mlrt
