// Elementwise ops: casts, binary arithmetic, comparisons, logic, select, unary maths and
// activations.

#include "MLRuntime/Internal/Kernels.hpp"
#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"

#include "MLRuntime/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vkl::mlrt {

namespace {

using mil::DType;

void constKernel(OpContext &ctx) { ctx.fail("const is evaluated at load time"); }

void identityKernel(OpContext &ctx) { ctx.set(0, ctx.in("x")); }

// Integer cast targets and their ranges. How a value outside the range wraps or saturates is not
// known, so such a value fails the op.
struct IntegerTarget {
  // castKernel matches this name against the dtype argument. The bounds are doubles, which hold
  // every int32 exactly, so the range test has no rounding.
  std::string_view name;
  DType type;
  double lowest, highest;
};
constexpr IntegerTarget kIntegerTargets[] = {
    {"int32", DType::int32, -2147483648.0, 2147483647.0},
    {"int16", DType::int16, -32768.0, 32767.0},
    {"uint16", DType::uint16, 0.0, 65535.0},
    {"int8", DType::int8, -128.0, 127.0},
    {"uint8", DType::uint8, 0.0, 255.0},
};

// Tries float targets first, then bool, then the integer table. A name that matches none of them
// fails the op.
void castKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  const std::string to = ctx.stringArg("dtype");
  if (x.isString())
    ctx.fail("cannot cast a string");
  const int64_t n = x.count();
  if (to == "fp16" || to == "fp32") {
    const DType type = to == "fp16" ? DType::fp16 : DType::fp32;
    // A float tensor whose values the target holds as they are (fp16 values in any float type,
    // anything in fp32) shares its storage: a program's last cast back to fp32 copies nothing.
    if (x.isFloat() && (type == DType::fp32 || x.dtype == DType::fp16)) {
      Tensor same = x;
      same.dtype = type;
      ctx.set(0, std::move(same));
      return;
    }
    // Reached by integer sources and by floats that are not already fp16 but are cast to it.
    // Integers pass through float, so one above 2^24 can lose its lowest bits: 16777217 becomes
    // 16777216.
    FloatBuffer b = newFloat(type, x.shape);
    if (x.isFloat())
      std::copy_n(x.f.get(), n, b.data);
    else
      for (int64_t e = 0; e < n; ++e)
        b.data[e] = static_cast<float>(x.at(e));
    ctx.setFloat(0, b);
    return;
  }
  // Tests against zero instead of truncating, so 0.5 becomes 1. NaN also compares unequal to zero
  // and becomes 1.
  if (to == "bool") {
    IntBuffer b = newInt(DType::boolean, x.shape);
    for (int64_t e = 0; e < n; ++e)
      b.data[e] = x.at(e) != 0 ? 1 : 0;
    ctx.set(0, b.tensor);
    return;
  }
  for (const IntegerTarget &target : kIntegerTargets) {
    if (to != target.name)
      continue;
    // int32 is accepted at every opset, while the narrower integer types depend on the model's
    // opset.
    if (target.type != DType::int32 && !ctx.opsetAtLeast(17))
      ctx.fail("cast to '" + to + "' needs opset ios17 or newer");
    IntBuffer b = newInt(target.type, x.shape);
    // Truncation comes before the range test, so 255.9 fits uint8 as 255 and -0.5 fits as 0, while
    // 256 is refused. The test is a negated "in range", which makes NaN fail it too, as its
    // comparisons are false.
    for (int64_t e = 0; e < n; ++e) {
      // Floats truncate toward zero.
      const double v = x.isFloat() ? std::trunc(x.at(e)) : x.at(e);
      // What an out-of-range value becomes is not known, so it is refused.
      if (!(v >= target.lowest && v <= target.highest))
        ctx.refuse("value " + std::to_string(v) + " does not fit in " + to);
      b.data[e] = static_cast<int32_t>(v);
    }
    ctx.set(0, b.tensor);
    return;
  }
  ctx.fail("unknown cast dtype '" + to + "'");
}

// ---- binary arithmetic ----

// Integer results are computed in 64 bits; one outside int32 fails the op.
struct BinaryFns {
  // Used for each element wherever no array form applies, so it must agree with the array forms
  // below.
  float (*f)(float, float);
  // The 64-bit return type lets binaryKernel see an overflow before the result is narrowed.
  int64_t (*i)(int32_t, int32_t); // null: not defined on int32
  bool divides = false;           // int32: a zero divisor is an error
  // The same float function over whole arrays, inlined so the compiler vectorises it (null: use
  // f per element).
  void (*arrays)(const float *, const float *, float *, int64_t) = nullptr;
  // The same with one operand a single value: the array on the left, or on the right.
  void (*arrayAndValue)(const float *, float, float *, int64_t) = nullptr;
  // Both operand orders are needed because subtraction and division do not commute.
  void (*valueAndArray)(float, const float *, float *, int64_t) = nullptr;
};

// Elementwise loops below this many elements stay on one thread.
constexpr int64_t kElementGrain = 1 << 15;

// C++ division truncates toward zero, so a quotient with a remainder is lowered by one when
// remainder and divisor differ in sign: -7 / 2 gives q = -3, r = -1 and returns -4. In 64 bits,
// INT32_MIN / -1 is a plain 2147483648, which the caller then reports as overflow.
int64_t floorDivInt(int32_t a, int32_t b) {
  const int64_t q = int64_t(a) / b, r = int64_t(a) % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? q - 1 : q;
}
// The result takes the sign of the divisor, matching floorDivInt: -7 mod 2 has remainder -1 and
// returns 1, while 7 mod -2 has remainder 1 and returns -1.
int64_t modInt(int32_t a, int32_t b) {
  const int64_t r = int64_t(a) % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}
// Float counterpart of modInt: for -7 and 2, the floor of -3.5 is -4, and -7 + 8 = 1.
float floorMod(float a, float b) { return a - std::floor(a / b) * b; }

// Widening one operand before adding makes the whole sum 64-bit, so the addition itself cannot
// overflow.
const BinaryFns kAdd{[](float a, float b) { return a + b; },
                     [](int32_t a, int32_t b) { return int64_t(a) + b; },
                     false,
                     addArrays,
                     addArrayAndValue,
                     addValueAndArray};
const BinaryFns kSub{[](float a, float b) { return a - b; },
                     [](int32_t a, int32_t b) { return int64_t(a) - b; },
                     false,
                     subtractArrays,
                     subtractArrayAndValue,
                     subtractValueAndArray};
// The product of two int32 values is at most 2^62 in magnitude and therefore fits in 64 bits.
const BinaryFns kMul{[](float a, float b) { return a * b; },
                     [](int32_t a, int32_t b) { return int64_t(a) * b; },
                     false,
                     multiplyArrays,
                     multiplyArrayAndValue,
                     multiplyValueAndArray};
// Without an integer function, binaryKernel fails the op for integer operands.
const BinaryFns kRealDiv{[](float a, float b) { return a / b; },
                         nullptr,
                         false,
                         divideArrays,
                         divideArrayAndValue,
                         divideValueAndArray};
// The last flag asks binaryKernel to look for zero divisors before it calls floorDivInt. There are
// no array forms here, so the float case runs per element.
const BinaryFns kFloorDiv{[](float a, float b) { return std::floor(a / b); }, floorDivInt, true};
const BinaryFns kMod{floorMod, modInt, true};
const BinaryFns kPow{[](float a, float b) { return std::pow(a, b); }, nullptr};
// fmax and fmin return the other operand when one is NaN, unlike std::max and std::min, whose
// result would depend on the operand order.
const BinaryFns kMaximum{[](float a, float b) { return std::fmax(a, b); },
                         [](int32_t a, int32_t b) { return int64_t(std::max(a, b)); }};
const BinaryFns kMinimum{[](float a, float b) { return std::fmin(a, b); },
                         [](int32_t a, int32_t b) { return int64_t(std::min(a, b)); }};

// Compares only the kind, float or integer. fp16 may meet fp32, and bool may meet int32, because
// each pair shares one storage type.
void checkSameKind(OpContext &ctx, const Tensor &x, const Tensor &y) {
  if (x.isString() || y.isString())
    ctx.fail("string operands are not supported");
  if (x.isFloat() != y.isFloat())
    ctx.fail("operands have different types (" + std::string(mil::dtypeName(x.dtype)) + ", " +
             std::string(mil::dtypeName(y.dtype)) + ")");
}

// The operation comes from the spec's extra pointer, so one kernel serves the whole binary table.
// Float operands take the first loop that fits, from whole-array calls to general broadcasting;
// integers always use the general one.
void binaryKernel(OpContext &ctx) {
  const auto *fns = static_cast<const BinaryFns *>(ctx.spec().extra);
  const Tensor &x = ctx.in("x");
  const Tensor &y = ctx.in("y");
  checkSameKind(ctx, x, y);
  const Shape out = broadcastShapes(ctx, x.shape, y.shape);
  // An axis along which an operand is repeated has stride 0, which the row loop below relies on.
  const auto sx = broadcastStrides(x.shape, out), sy = broadcastStrides(y.shape, out);
  if (x.isFloat()) {
    FloatBuffer b = ctx.newFloat(0, out);
    const float *px = x.f.get(), *py = y.f.get();
    auto f = fns->f;
    const int64_t n = shapeCount(out);
    const size_t r = out.size();
    // The array operand must already have the output's shape, as flat offsets are then valid for
    // both. The other operand's single value is read once, whatever its rank.
    if (fns->arrayAndValue && x.shape == out && y.count() == 1) {
      const float value = py[0];
      parallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
        fns->arrayAndValue(px + begin, value, b.data + begin, end - begin);
      });
    } else if (fns->valueAndArray && y.shape == out && x.count() == 1) {
      const float value = px[0];
      parallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
        fns->valueAndArray(value, py + begin, b.data + begin, end - begin);
      });
    } else if (x.shape == out && y.shape == out) {
      // With equal shapes there is no broadcasting, and one flat index addresses both inputs and
      // the output. Each thread works on its own range.
      parallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
        if (fns->arrays) {
          fns->arrays(px + begin, py + begin, b.data + begin, end - begin);
        } else {
          for (int64_t e = begin; e < end; ++e)
            b.data[e] = f(px[e], py[e]);
        }
      });
    } else if (r >= 2 && n > kElementGrain) {
      // Rows of the output in parallel: each row's offsets follow from its index.
      const int64_t inner = out[r - 1], rows = n / std::max<int64_t>(inner, 1);
      // The grain is converted from elements to rows: with 64 elements per row, 32768 / 64 = 512
      // rows. Rows longer than the grain count as one each.
      parallelFor(rows, std::max<int64_t>(1, kElementGrain / std::max<int64_t>(inner, 1)),
                  [&](int64_t begin, int64_t end) {
                    for (int64_t row = begin; row < end; ++row) {
                      int64_t rest = row, oa = 0, ob = 0;
                      // Splits the row number into coordinates of all axes but the last. For an
                      // output of [2, 3, 4], row 4 gives 4 % 3 = 1 and then 1, so it starts at (1,
                      // 1, 0). Computing this afresh for each row lets a thread start anywhere.
                      for (size_t d = r - 1; d-- > 0;) {
                        const int64_t i = rest % out[d];
                        rest /= out[d];
                        oa += i * sx[d];
                        ob += i * sy[d];
                      }
                      float *dst = b.data + row * inner;
                      // Strides along the last axis decide the row's loop: 1 and 1 means two
                      // arrays, and a 0 means that one operand repeats a single value over the
                      // row. For [8, 1] against [8, 5000], the left stride is 0.
                      const int64_t ia = sx[r - 1], ib = sy[r - 1];
                      if (fns->arrays && ia == 1 && ib == 1)
                        fns->arrays(px + oa, py + ob, dst, inner);
                      else if (fns->arrayAndValue && ia == 1 && ib == 0)
                        fns->arrayAndValue(px + oa, py[ob], dst, inner);
                      else if (fns->valueAndArray && ia == 0 && ib == 1)
                        fns->valueAndArray(px[oa], py + ob, dst, inner);
                      else
                        for (int64_t j = 0; j < inner; ++j)
                          dst[j] = f(px[oa + j * ia], py[ob + j * ib]);
                    }
                  });
    } else {
      // What remains is broadcasting that is too small to split or has fewer than two axes, done
      // on the calling thread.
      forEachBroadcast(out, sx, sy,
                       [&](int64_t o, int64_t a, int64_t c) { b.data[o] = f(px[a], py[c]); });
    }
    ctx.setFloat(0, b);
    return;
  }
  if (!fns->i)
    ctx.fail("is not defined on integer operands");
  const int32_t *px = x.i.get(), *py = y.i.get();
  // All divisors are checked before the loop, since dividing an integer by zero is undefined in
  // C++ and the functions themselves do not test for it.
  if (fns->divides)
    for (int64_t e = 0; e < y.count(); ++e)
      if (py[e] == 0)
        ctx.fail("integer division by zero");
  IntBuffer b = newInt(ctx.outType(0), out);
  auto f = fns->i;
  // Overflow is only noted inside the loop and reported once after it, before the output is set.
  // For example, 2147483647 + 1 yields 2147483648 in 64 bits and raises the flag.
  bool overflow = false;
  forEachBroadcast(out, sx, sy, [&](int64_t o, int64_t a, int64_t c) {
    const int64_t v = f(px[a], py[c]);
    overflow = overflow || v < INT32_MIN || v > INT32_MAX;
    b.data[o] = static_cast<int32_t>(v);
  });
  if (overflow)
    ctx.fail("an int32 result overflows");
  ctx.set(0, b.tensor);
}

// ---- comparisons and logic ----

using CompareFn = bool (*)(double, double);
// Operands arrive as doubles, which represent every float and int32 exactly, so one function
// covers both kinds. With NaN, equal is false and not_equal is true.
const CompareFn kEqual = [](double a, double b) { return a == b; };
const CompareFn kNotEqual = [](double a, double b) { return a != b; };
const CompareFn kLess = [](double a, double b) { return a < b; };
const CompareFn kLessEqual = [](double a, double b) { return a <= b; };
const CompareFn kGreater = [](double a, double b) { return a > b; };
const CompareFn kGreaterEqual = [](double a, double b) { return a >= b; };
// The logical functions treat any nonzero value as true. Comparing the two truth values in kXor
// makes 2 and 1 count as equal, giving false.
const CompareFn kAnd = [](double a, double b) { return a != 0 && b != 0; };
const CompareFn kOr = [](double a, double b) { return a != 0 || b != 0; };
const CompareFn kXor = [](double a, double b) { return (a != 0) != (b != 0); };

// extra holds the address of one of the constants above, which is itself a function pointer, hence
// the extra dereference when calling it.
void compareKernel(OpContext &ctx) {
  const auto *fn = static_cast<const CompareFn *>(ctx.spec().extra);
  const Tensor &x = ctx.in("x");
  const Tensor &y = ctx.in("y");
  checkSameKind(ctx, x, y);
  const Shape out = broadcastShapes(ctx, x.shape, y.shape);
  IntBuffer b = newInt(DType::boolean, out);
  forEachBroadcast(
      out, broadcastStrides(x.shape, out), broadcastStrides(y.shape, out),
      [&](int64_t o, int64_t a, int64_t c) { b.data[o] = (*fn)(x.at(a), y.at(c)) ? 1 : 0; });
  ctx.set(0, b.tensor);
}

// Any integer type passes the check, and every nonzero value counts as true, so 2 becomes 0.
void logicalNotKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (x.isFloat() || x.isString())
    ctx.fail("logical_not needs a bool operand");
  IntBuffer b = newInt(DType::boolean, x.shape);
  for (int64_t e = 0; e < x.count(); ++e)
    b.data[e] = x.i.get()[e] == 0 ? 1 : 0;
  ctx.set(0, b.tensor);
}

// a and b must be of the same kind, while cond may be any numeric tensor and is true where
// nonzero. All three broadcast together: cond [1, 0] with a = 5 and b = [7, 8] gives [5, 8].
void selectKernel(OpContext &ctx) {
  const Tensor &cond = ctx.in("cond");
  const Tensor &a = ctx.in("a");
  const Tensor &b = ctx.in("b");
  checkSameKind(ctx, a, b);
  if (cond.isString())
    ctx.fail("cond must be bool");
  // Joining a and b first and then cond lets the condition add axes that neither value has.
  const Shape ab = broadcastShapes(ctx, a.shape, b.shape);
  const Shape out = broadcastShapes(ctx, cond.shape, ab);
  const auto sc = broadcastStrides(cond.shape, out), sa = broadcastStrides(a.shape, out),
             sb = broadcastStrides(b.shape, out);
  // Two passes of the binary iterator: the condition's offsets, then the chosen values.
  std::vector<int64_t> condOffset(static_cast<size_t>(shapeCount(out)));
  // Zero strides keep the unused second operand at offset 0.
  std::vector<int64_t> zero(out.size(), 0);
  forEachBroadcast(out, sc, zero,
                   [&](int64_t o, int64_t c, int64_t) { condOffset[static_cast<size_t>(o)] = c; });
  if (a.isFloat()) {
    FloatBuffer r = ctx.newFloat(0, out);
    forEachBroadcast(out, sa, sb, [&](int64_t o, int64_t ia, int64_t ib) {
      r.data[o] = cond.at(condOffset[static_cast<size_t>(o)]) != 0 ? a.f.get()[ia] : b.f.get()[ib];
    });
    ctx.setFloat(0, r);
  } else {
    // Values are copied as stored, without a range check, because no arithmetic is done on them.
    IntBuffer r = newInt(ctx.outType(0), out);
    forEachBroadcast(out, sa, sb, [&](int64_t o, int64_t ia, int64_t ib) {
      r.data[o] = cond.at(condOffset[static_cast<size_t>(o)]) != 0 ? a.i.get()[ia] : b.i.get()[ib];
    });
    ctx.set(0, r.tensor);
  }
}

// ---- unary ----

struct UnaryFns {
  // unaryKernel calls this only when arrays is null.
  float (*f)(float);
  int64_t (*i)(int32_t); // null: float only; computed in 64 bits
  // The float function over whole arrays (null: f per element).
  void (*arrays)(const float *, float *, int64_t) = nullptr;
};

// An inlined per-element loop, so simple maps cost no call per element; each map below is
// built per instruction set. A comparison in a map is a select, not a branch, once vectorised.
template <float (*F)(float)>
[[gnu::always_inline]] inline void mapArray(const float *in, float *out, int64_t n) {
  for (int64_t e = 0; e < n; ++e)
    out[e] = F(in[e]);
}
// Named functions, because mapArray takes its function as a template argument and the tables below
// use the same ones.
float absOf(float v) { return std::fabs(v); }
float squareOf(float v) { return v * v; }
float sqrtOf(float v) { return std::sqrt(v); }
// Forced inlining places mapArray's loop inside this body, so the loop itself is compiled for each
// instruction set.
VKL_VECTOR_CLONES void absArray(const float *in, float *out, int64_t n) {
  mapArray<absOf>(in, out, n);
}
VKL_VECTOR_CLONES void squareArray(const float *in, float *out, int64_t n) {
  mapArray<squareOf>(in, out, n);
}
VKL_VECTOR_CLONES void sqrtArray(const float *in, float *out, int64_t n) {
  mapArray<sqrtOf>(in, out, n);
}

// For very negative inputs the exponential overflows to infinity and the result is 0, the correct
// limit.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The negation happens after widening, so INT32_MIN gives 2147483648 instead of overflowing.
// unaryKernel then range-checks it.
const UnaryFns kAbs{absOf, [](int32_t v) { return v < 0 ? -int64_t(v) : int64_t(v); }, absArray};
// NaN fails both comparisons and therefore maps to 0.
const UnaryFns kSign{[](float v) { return v > 0   ? 1.0f
                                          : v < 0 ? -1.0f
                                                  : 0.0f; },
                     [](int32_t v) { return int64_t(v > 0) - int64_t(v < 0); }};
const UnaryFns kCeil{[](float v) { return std::ceil(v); }, nullptr};
const UnaryFns kFloor{[](float v) { return std::floor(v); }, nullptr};
const UnaryFns kRound{[](float v) { return std::nearbyint(v); }, nullptr};
const UnaryFns kSqrt{sqrtOf, nullptr, sqrtArray};
const UnaryFns kExp{[](float v) { return std::exp(v); }, nullptr, expArray};
const UnaryFns kExp2{[](float v) { return std::exp2(v); }, nullptr};
const UnaryFns kSin{[](float v) { return std::sin(v); }, nullptr};
const UnaryFns kCos{[](float v) { return std::cos(v); }, nullptr};
const UnaryFns kTan{[](float v) { return std::tan(v); }, nullptr};
const UnaryFns kSinh{[](float v) { return std::sinh(v); }, nullptr};
const UnaryFns kCosh{[](float v) { return std::cosh(v); }, nullptr};
const UnaryFns kTanh{[](float v) { return std::tanh(v); }, nullptr};
const UnaryFns kAsin{[](float v) { return std::asin(v); }, nullptr};
const UnaryFns kAcos{[](float v) { return std::acos(v); }, nullptr};
const UnaryFns kAtan{[](float v) { return std::atan(v); }, nullptr};
const UnaryFns kAtanh{[](float v) { return std::atanh(v); }, nullptr};
const UnaryFns kErf{[](float v) { return std::erf(v); }, nullptr};
// The integer square is formed in 64 bits. 46340 is the largest value whose square fits int32;
// 46341 gives 2147488281 and is left to the range check.
const UnaryFns kSquare{squareOf, [](int32_t v) { return int64_t(v) * v; }, squareArray};
const UnaryFns kRelu{[](float v) { return v > 0 ? v : 0.0f; }, nullptr, reluArray};
// NaN passes through, as both calls return their first argument when the comparison is false.
// Swapping the arguments would change that.
const UnaryFns kRelu6{[](float v) { return std::min(std::max(v, 0.0f), 6.0f); }, nullptr};
const UnaryFns kSilu{[](float v) { return v * sigmoid(v); }, nullptr, siluArray};
const UnaryFns kSigmoid{sigmoid, nullptr, sigmoidArray};
// Equals log(1 + exp(v)), rearranged so that the exponent is never positive. At v = 100 the direct
// form overflows a float, while this one gives 100 plus a negligible term.
const UnaryFns kSoftplus{
    [](float v) { return std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v))); }, nullptr};
const UnaryFns kSoftsign{[](float v) { return v / (1.0f + std::fabs(v)); }, nullptr};

// Takes its function set from the spec's extra pointer, as binaryKernel does. Floats run in
// parallel, integers on the calling thread.
void unaryKernel(OpContext &ctx) {
  const auto *fns = static_cast<const UnaryFns *>(ctx.spec().extra);
  const Tensor &x = ctx.in("x");
  const int64_t n = x.count();
  if (x.isFloat()) {
    FloatBuffer b = ctx.newFloat(0, x.shape);
    const float *p = x.f.get();
    auto f = fns->f;
    parallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
      // The array form gets just this thread's range, with both pointers moved to its start.
      if (fns->arrays) {
        fns->arrays(p + begin, b.data + begin, end - begin);
        return;
      }
      for (int64_t e = begin; e < end; ++e)
        b.data[e] = f(p[e]);
    });
    ctx.setFloat(0, b);
    return;
  }
  // Covers both strings and operations such as sqrt that have no integer function.
  if (!fns->i || x.isString())
    ctx.fail("needs a floating-point operand");
  IntBuffer b = newInt(ctx.outType(0), x.shape);
  // The result is still 64-bit here, so the range is checked before anything is narrowed to int32.
  for (int64_t e = 0; e < n; ++e)
    b.data[e] = checkedInt32(ctx, double(fns->i(x.i.get()[e])));
  ctx.set(0, b.tensor);
}

// Unary float maps whose function takes constant parameters.
template <class F> void mapFloat(OpContext &ctx, F &&f) {
  // Taking the callable as a template parameter lets the compiler inline it into the loop, in
  // place of a call through a pointer for each element. Kernels read their constants once and
  // capture them by value.
  const Tensor &x = ctx.in("x");
  if (!x.isFloat())
    ctx.fail("needs a floating-point operand");
  FloatBuffer b = ctx.newFloat(0, x.shape);
  const float *p = x.f.get();
  const int64_t n = x.count();
  parallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
    for (int64_t e = begin; e < end; ++e)
      b.data[e] = f(p[e]);
  });
  ctx.setFloat(0, b);
}

void rsqrtKernel(OpContext &ctx) {
  // The epsilon is added under the root. With the default in fp32, an input of 0 gives about 1e6
  // instead of infinity.
  const float eps = epsilonArg(ctx, ctx.in("x"), 1e-12);
  mapFloat(ctx, [=](float v) { return 1.0f / std::sqrt(v + eps); });
}
void inverseKernel(OpContext &ctx) {
  // With the default, an input of 0 gives about 10000. The epsilon is added whatever the sign, so
  // a negative input moves toward zero.
  const float eps = epsilonArg(ctx, ctx.in("x"), 1e-4);
  mapFloat(ctx, [=](float v) { return 1.0f / (v + eps); });
}
void logKernel(OpContext &ctx) {
  // In fp16 the default rounds to 0.
  const float eps = epsilonArg(ctx, ctx.in("x"), 1e-45);
  mapFloat(ctx, [=](float v) { return std::log(v + eps); });
}
// The lower bound is applied first, so beta wins if the bounds are crossed.
void clipKernel(OpContext &ctx) {
  const float lo = static_cast<float>(ctx.floatArg("alpha"));
  const float hi = static_cast<float>(ctx.floatArg("beta"));
  mapFloat(ctx, [=](float v) { return std::min(std::max(v, lo), hi); });
}
// A lower bound only: with alpha 1, an input of 0.5 becomes 1. thresholdedReluKernel turns the
// same input into 0.
void thresholdKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  mapFloat(ctx, [=](float v) { return std::max(v, a); });
}
// Negative inputs are scaled by alpha: with 0.1, -2 becomes -0.2.
void leakyReluKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  mapFloat(ctx, [=](float v) { return v >= 0 ? v : a * v; });
}
// Both branches meet at 0, and large negative inputs approach -alpha.
void eluKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  mapFloat(ctx, [=](float v) { return v > 0 ? v : a * (std::exp(v) - 1.0f); });
}
// A straight line cut to the range 0 to 1. With alpha 0.2 and beta 0.5, an input of 1 gives 0.7,
// and 3 gives 1.1, which is cut to 1.
void sigmoidHardKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  const float b = static_cast<float>(ctx.floatArg("beta"));
  mapFloat(ctx, [=](float v) { return std::min(std::max(a * v + b, 0.0f), 1.0f); });
}
// alpha scales the output and beta the input, so results stay between -alpha and alpha in
// magnitude.
void scaledTanhKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  const float b = static_cast<float>(ctx.floatArg("beta"));
  mapFloat(ctx, [=](float v) { return a * std::tanh(b * v); });
}
void linearActivationKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  // beta is optional here and defaults to 0, which leaves a pure scaling.
  const float b = static_cast<float>(ctx.floatArg("beta", 0.0));
  mapFloat(ctx, [=](float v) { return a * v + b; });
}
// Inputs below alpha become 0, so the output jumps at alpha. With the default of 1, 0.99 gives 0
// and 1 gives 1.
void thresholdedReluKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha", 1.0));
  mapFloat(ctx, [=](float v) { return v >= a ? v : 0.0f; });
}
// beta caps the result of either branch, but nothing bounds it from below. With alpha 0.1 and beta
// 6, 8 becomes 6 and -10 becomes -1.
void clampedReluKernel(OpContext &ctx) {
  const float a = static_cast<float>(ctx.floatArg("alpha"));
  const float b = static_cast<float>(ctx.floatArg("beta"));
  mapFloat(ctx, [=](float v) { return std::min(b, v >= 0 ? v : a * v); });
}
// Three formulas behind one op, chosen by name, with the exact one as the default. Any other name
// fails the op.
void geluKernel(OpContext &ctx) {
  const std::string mode = ctx.stringArg("mode", std::string("EXACT"));
  if (mode == "EXACT") {
    // This mode has its own loop because geluArray works on whole ranges, while mapFloat calls its
    // function once per element. It therefore repeats mapFloat's type check.
    const Tensor &x = ctx.in("x");
    if (!x.isFloat())
      ctx.fail("needs a floating-point operand");
    FloatBuffer b = ctx.newFloat(0, x.shape);
    const float *p = x.f.get();
    parallelFor(x.count(), kElementGrain, [&](int64_t begin, int64_t end) {
      geluArray(p + begin, b.data + begin, end - begin);
    });
    ctx.setFloat(0, b);
  } else if (mode == "TANH_APPROXIMATION") {
    // The factor, about 0.798, is computed once in double and captured, so the loop does not
    // repeat the root.
    const float k = static_cast<float>(std::sqrt(2.0 / M_PI));
    mapFloat(ctx, [=](float v) {
      return 0.5f * v * (1.0f + std::tanh(k * (v + 0.044715f * v * v * v)));
    });
  } else if (mode == "SIGMOID_APPROXIMATION") {
    // Uses the scalar sigmoid above, once per element.
    mapFloat(ctx, [](float v) { return v * sigmoid(1.702f * v); });
  } else {
    ctx.fail("unknown gelu mode '" + mode + "'");
  }
}

// Per-channel (axis 1) parameters of prelu and softplus_parametric.
template <class F> void perChannel(OpContext &ctx, bool withBeta, F &&f) {
  const Tensor &x = ctx.in("x");
  // The rank is checked before shape[1] is read, since axis 1 would not exist in a vector or
  // scalar.
  if (!x.isFloat() || x.shape.size() < 2)
    ctx.fail("needs a floating-point operand of rank 2 or more");
  const Tensor &alpha = ctx.in("alpha");
  const Tensor *beta = withBeta ? &ctx.in("beta") : nullptr;
  const int64_t channels = x.shape[1];
  // The parameters are matched by count alone, so their shape does not matter as long as there is
  // one value per channel.
  if (alpha.count() != channels || (beta && beta->count() != channels))
    ctx.fail("parameters must hold one value per channel (" + std::to_string(channels) + ")");
  // outer is the number of elements before axis 1 and inner the number after it, so each channel
  // occupies runs of inner consecutive elements.
  const AxisSplit s = splitAround(x.shape, 1, 2);
  FloatBuffer b = ctx.newFloat(0, x.shape);
  const float *p = x.f.get();
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t c = 0; c < channels; ++c) {
      // Parameters are read once per run, outside the inner loop. Without beta, the callback
      // receives 0 and ignores it.
      const float a = static_cast<float>(alpha.at(c));
      const float be = beta ? static_cast<float>(beta->at(c)) : 0.0f;
      // For shape [2, 3, 4], outer index 1 and channel 2 start at (1 * 3 + 2) * 4 = 20 and cover
      // elements 20 to 23.
      const int64_t base = (o * channels + c) * s.inner;
      for (int64_t k = 0; k < s.inner; ++k)
        b.data[base + k] = f(p[base + k], a, be);
    }
  ctx.setFloat(0, b);
}
// Like leaky_relu, but with a separate slope for each channel.
void preluKernel(OpContext &ctx) {
  perChannel(ctx, false, [](float v, float a, float) { return v >= 0 ? v : a * v; });
}
// Computes a * log(1 + exp(b * v)) in the same overflow-free form as kSoftplus, with a and b taken
// from the channel.
void softplusParametricKernel(OpContext &ctx) {
  perChannel(ctx, true, [](float v, float a, float b) {
    const float z = b * v;
    return a * (std::max(z, 0.0f) + std::log1p(std::exp(-std::fabs(z))));
  });
}

} // namespace

// The table is assembled once, on the first call, and shared by later ones. Ops with a kernel of
// their own are listed directly; the rest are added in three groups whose entries differ only in
// name and extra pointer.
const std::vector<OpSpec> &elementwiseOps() {
  static const std::vector<OpSpec> ops = [] {
    std::vector<OpSpec> t = {
        {"const", constKernel, {}},
        {"identity", identityKernel, {"x"}},
        {"cast", castKernel, {"x", "dtype"}},
        {"logical_not", logicalNotKernel, {"x"}},
        {"select", selectKernel, {"cond", "a", "b"}},
        {"rsqrt", rsqrtKernel, {"x", "epsilon"}},
        {"inverse", inverseKernel, {"x", "epsilon"}},
        {"log", logKernel, {"x", "epsilon"}},
        {"clip", clipKernel, {"x", "alpha", "beta"}},
        {"threshold", thresholdKernel, {"x", "alpha"}},
        {"leaky_relu", leakyReluKernel, {"x", "alpha"}},
        {"elu", eluKernel, {"x", "alpha"}},
        {"sigmoid_hard", sigmoidHardKernel, {"x", "alpha", "beta"}},
        {"scaled_tanh", scaledTanhKernel, {"x", "alpha", "beta"}},
        {"linear_activation", linearActivationKernel, {"x", "alpha", "beta"}},
        {"thresholded_relu", thresholdedReluKernel, {"x", "alpha"}},
        {"clamped_relu", clampedReluKernel, {"x", "alpha", "beta"}},
        {"gelu", geluKernel, {"x", "mode"}},
        {"prelu", preluKernel, {"x", "alpha"}},
        {"softplus_parametric", softplusParametricKernel, {"x", "alpha", "beta"}},
    };
    // binaryKernel casts extra back to BinaryFns without a check, so an entry's kernel and the
    // type of its pointer must always be changed together.
    const std::pair<std::string_view, const BinaryFns *> binary[] = {
        {"add", &kAdd},
        {"sub", &kSub},
        {"mul", &kMul},
        {"real_div", &kRealDiv},
        {"floor_div", &kFloorDiv},
        {"mod", &kMod},
        {"pow", &kPow},
        {"maximum", &kMaximum},
        {"minimum", &kMinimum},
    };
    // The stored pointers refer to constants at namespace scope, which live as long as the
    // program, so the table needs no ownership.
    for (const auto &[name, fns] : binary)
      t.push_back({name, binaryKernel, {"x", "y"}, 1, 1, fns});
    // The logical ops share compareKernel because they too take two operands and produce a bool.
    const std::pair<std::string_view, const CompareFn *> compare[] = {
        {"equal", &kEqual},          {"not_equal", &kNotEqual}, {"less", &kLess},
        {"less_equal", &kLessEqual}, {"greater", &kGreater},    {"greater_equal", &kGreaterEqual},
        {"logical_and", &kAnd},      {"logical_or", &kOr},      {"logical_xor", &kXor},
    };
    for (const auto &[name, fn] : compare)
      t.push_back({name, compareKernel, {"x", "y"}, 1, 1, fn});
    // An op added here needs a UnaryFns with at least the float function; its integer and array
    // functions may stay null.
    const std::pair<std::string_view, const UnaryFns *> unary[] = {
        {"abs", &kAbs},           {"sign", &kSign},         {"ceil", &kCeil},
        {"floor", &kFloor},       {"round", &kRound},       {"sqrt", &kSqrt},
        {"exp", &kExp},           {"exp2", &kExp2},         {"sin", &kSin},
        {"cos", &kCos},           {"tan", &kTan},           {"sinh", &kSinh},
        {"cosh", &kCosh},         {"tanh", &kTanh},         {"asin", &kAsin},
        {"acos", &kAcos},         {"atan", &kAtan},         {"atanh", &kAtanh},
        {"erf", &kErf},           {"square", &kSquare},     {"relu", &kRelu},
        {"relu6", &kRelu6},       {"silu", &kSilu},         {"sigmoid", &kSigmoid},
        {"softplus", &kSoftplus}, {"softsign", &kSoftsign},
    };
    for (const auto &[name, fns] : unary)
      t.push_back({name, unaryKernel, {"x"}, 1, 1, fns});
    return t;
  }();
  return ops;
}

} // namespace vkl::mlrt
