#include "MLRuntime/Internal/Gemm.hpp"

#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MLRuntime/Internal/Transpose8.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VKL_PRODUCT_KERNELS 1
#endif

namespace vkl::mlrt {

namespace {

constexpr int64_t kPanel = PackedMatrix::kPanelColumns;
// Rows of A one kernel call covers: read where they lie when A is row-major (each row an address
// of its own: up to kTileRows), more when A's rows lie side by side (A transposed, or packed into
// tiles). The AVX2 kernels run six rows at a time, so they take twelve in either case.
// The AVX-512 kernels read a row-major A where it lies even for many panels (no pack kernel): on
// the AVX-512 processor measured, packing it first cost more than it saved, most of all where
// threads share the tiles one of them packed. The AVX2 kernels pack it, which measured faster on
// an AVX2 processor.
constexpr int kTileRows = 8;
constexpr int kPackedRows = 12;
// Panels a one-row product takes per call: eight chains of multiply-adds hide their latency.
constexpr int kRowPanels = 4;
// Blocks of one piece of work: rows of A (a multiple of both tile heights), columns of B (whole
// panels) and the k range at a time, so a block of A and a slice of B's panels stay in cache.
constexpr int64_t kBlockRows = 16 * kPackedRows;
constexpr int64_t kBlockColumns = 8 * kPanel;
constexpr int64_t kShortDepth = 32;
constexpr int64_t kDepth = 256;
// Bytes of a block's panel slices below which they all stay in the first-level cache.
constexpr size_t kShortSlices = 64 * 1024;
// A row-major A is packed into tiles (where the kernels pack) when B has more panels than this.
constexpr int64_t kPackedPanels = 2;
// The size of a huge page of memory.
constexpr size_t kHugePage = size_t(2) << 20;
// Multiply-adds below which a piece of work is not split further over threads.
constexpr int64_t kPieceWork = int64_t(1) << 18;

// Where a kernel finds A's element (r, k): a[r·lda + k] (rows), a[k·lda + r] (columns: A
// transposed, or packed into tiles of kPackedRows rows, lda kPackedRows, `tileStride` apart).
struct RowsOfA {
  const float *a;
  int64_t lda;
  bool transposed;
  int64_t tileStride = 0;
};

// Rows (1 to the kernels' rowTile, or to kPackedRows) rows of A times one panel slice of `depth`
// rows into C's first `columns` (1 to kPanel) columns; C's values are the chains' start when
// `accumulate`, else 0.
using TileKernel = void (*)(int64_t depth, RowsOfA a, const float *b, float *c, int64_t ldc,
                            int64_t columns, bool accumulate);
// One row of A times `panels` (1 to kRowPanels) panel slices `panelStride` floats apart.
using RowKernel = void (*)(int64_t depth, RowsOfA a, const float *b, int64_t panelStride,
                           int panels, float *c, int64_t columns, bool accumulate);
// Packs `height` (1 to kPackedRows) rows of A, each K long, into one k-major tile; null where
// the kernels read a row-major A where it lies.
using PackKernel = void (*)(const float *const *rows, int64_t height, int64_t K, float *tile);
struct Kernels {
  TileKernel tiles[kPackedRows + 1]; // up to rowTile rows of a row-major A
  RowKernel row;
  PackKernel pack;
  int64_t rowTile; // rows of a row-major A per call
};

void packTile(const float *const *rows, int64_t height, int64_t K, float *tile, int64_t k0 = 0) {
  for (int64_t k = k0; k < K; ++k) {
    float *column = tile + k * kPackedRows;
    for (int64_t r = 0; r < height; ++r)
      column[r] = rows[r][k];
    for (int64_t r = height; r < kPackedRows; ++r)
      column[r] = 0.0f;
  }
}

// A's rows from `first` on.
RowsOfA rowsFrom(RowsOfA a, int64_t first) {
  if (a.tileStride)
    a.a += first / kPackedRows * a.tileStride + first % kPackedRows;
  else
    a.a += a.transposed ? first : first * a.lda;
  return a;
}

// A's columns from `first` on.
RowsOfA columnsFrom(RowsOfA a, int64_t first) {
  a.a += a.transposed ? first * a.lda : first;
  return a;
}

#ifdef VKL_PRODUCT_KERNELS

// The masks of a panel's two 16-lane halves for its first `columns` columns.
[[gnu::target("avx512f")]] inline void halfMasks(int64_t columns, __mmask16 &low, __mmask16 &high) {
  low = columns >= 16 ? 0xffff : static_cast<__mmask16>((1u << columns) - 1);
  high = columns >= 32  ? 0xffff
         : columns > 16 ? static_cast<__mmask16>((1u << (columns - 16)) - 1)
                        : 0;
}

// 16 lanes × 2 per panel row, up to 12 rows: 24 accumulators.
template <int Rows, bool Transposed>
[[gnu::target("avx512f")]] void tileAvx512(int64_t depth, const float *a, int64_t lda,
                                           const float *b, float *c, int64_t ldc, int64_t columns,
                                           bool accumulate) {
  __mmask16 low, high;
  halfMasks(columns, low, high);
  __m512 lo[Rows], hi[Rows];
#pragma GCC unroll 12
  for (int r = 0; r < Rows; ++r) {
    lo[r] = accumulate ? _mm512_maskz_loadu_ps(low, c + r * ldc) : _mm512_setzero_ps();
    hi[r] = accumulate ? _mm512_maskz_loadu_ps(high, c + r * ldc + 16) : _mm512_setzero_ps();
  }
  const float *rows[Rows];
#pragma GCC unroll 12
  for (int r = 0; r < Rows; ++r)
    rows[r] = Transposed ? a + r : a + r * lda;
  for (int64_t k = 0; k < depth; ++k, b += kPanel) {
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) {
      const __m512 x = _mm512_set1_ps(Transposed ? rows[0][k * lda + r] : rows[r][k]);
      lo[r] = _mm512_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm512_fmadd_ps(x, b1, hi[r]);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < Rows; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, low, lo[r]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, high, hi[r]);
  }
}

template <int Rows>
void tileAvx512(int64_t depth, RowsOfA a, const float *b, float *c, int64_t ldc, int64_t columns,
                bool accumulate) {
  if constexpr (Rows <= kTileRows)
    if (!a.transposed) {
      tileAvx512<Rows, false>(depth, a.a, a.lda, b, c, ldc, columns, accumulate);
      return;
    }
  tileAvx512<Rows, true>(depth, a.a, a.lda, b, c, ldc, columns, accumulate);
}

// How many k ahead a one-row product asks for its panels' rows: the weight streams from memory,
// and the prefetchers alone keep too few of its lines on the way.
constexpr int64_t kRowAhead = 8;

// One row over up to kRowPanels panels at once.
[[gnu::target("avx512f")]] void rowAvx512(int64_t depth, RowsOfA a, const float *b,
                                          int64_t panelStride, int panels, float *c,
                                          int64_t columns, bool accumulate) {
  __m512 acc[2 * kRowPanels];
  __mmask16 masks[2 * kRowPanels];
  for (int p = 0; p < kRowPanels; ++p) {
    halfMasks(p < panels ? std::min<int64_t>(kPanel, columns - p * kPanel) : 0, masks[2 * p],
              masks[2 * p + 1]);
    for (int h = 0; h < 2; ++h)
      acc[2 * p + h] = accumulate ? _mm512_maskz_loadu_ps(masks[2 * p + h], c + p * kPanel + 16 * h)
                                  : _mm512_setzero_ps();
  }
  const int64_t step = a.transposed ? a.lda : 1;
  const float *x = a.a;
  switch (panels) {
#define VKL_ROW_CASE(P)                                                                            \
  case P:                                                                                          \
    for (int64_t k = 0; k < depth; ++k) {                                                          \
      const __m512 v = _mm512_set1_ps(x[k * step]);                                                \
      _Pragma("GCC unroll 4") for (int p = 0; p < P; ++p) {                                        \
        const float *row = b + p * panelStride + k * kPanel;                                       \
        _mm_prefetch(reinterpret_cast<const char *>(row + kRowAhead * kPanel), _MM_HINT_T0);       \
        _mm_prefetch(reinterpret_cast<const char *>(row + kRowAhead * kPanel + 16), _MM_HINT_T0);  \
        acc[2 * p] = _mm512_fmadd_ps(v, _mm512_loadu_ps(row), acc[2 * p]);                         \
        acc[2 * p + 1] = _mm512_fmadd_ps(v, _mm512_loadu_ps(row + 16), acc[2 * p + 1]);            \
      }                                                                                            \
    }                                                                                              \
    break;
    VKL_ROW_CASE(1)
    VKL_ROW_CASE(2)
    VKL_ROW_CASE(3)
    VKL_ROW_CASE(4)
#undef VKL_ROW_CASE
  }
  for (int p = 0; p < panels; ++p)
    for (int h = 0; h < 2; ++h)
      _mm512_mask_storeu_ps(c + p * kPanel + 16 * h, masks[2 * p + h], acc[2 * p + h]);
}

// 8 lanes × 2 over one half of a panel, up to 6 rows: 12 accumulators. A packed A (tiles of
// kPackedRows rows side by side) has its strides known here, so the loop reads it through one
// pointer at fixed offsets instead of carrying address arithmetic per row.
template <int Rows, bool Packed>
[[gnu::target("avx2,fma")]] void halfAvx2(int64_t depth, RowsOfA a, const float *b, float *c,
                                          int64_t ldc, bool accumulate) {
  __m256 lo[Rows], hi[Rows];
#pragma GCC unroll 6
  for (int r = 0; r < Rows; ++r) {
    lo[r] = accumulate ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    hi[r] = accumulate ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
  const int64_t rowStep = Packed || a.transposed ? 1 : a.lda;
  const int64_t kStep = Packed ? kPackedRows : a.transposed ? a.lda : 1;
#pragma GCC unroll 2
  for (int64_t k = 0; k < depth; ++k, b += kPanel) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r) {
      const __m256 x = _mm256_broadcast_ss(a.a + r * rowStep + k * kStep);
      lo[r] = _mm256_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, b1, hi[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < Rows; ++r) {
    _mm256_storeu_ps(c + r * ldc, lo[r]);
    _mm256_storeu_ps(c + r * ldc + 8, hi[r]);
  }
}

template <int Rows> constexpr int kUpper = Rows > 6 ? Rows - 6 : 0;

template <int Rows, bool Packed>
void halvesAvx2(int64_t depth, RowsOfA a, const float *b, float *c, int64_t ldc, bool accumulate) {
  for (int64_t half = 0; half < kPanel; half += 16) {
    halfAvx2<(Rows < 6 ? Rows : 6), Packed>(depth, a, b + half, c + half, ldc, accumulate);
    if constexpr (constexpr int upper = kUpper<Rows>; upper > 0)
      halfAvx2<kUpper<Rows>, Packed>(depth, rowsFrom(a, 6), b + half, c + 6 * ldc + half, ldc,
                                     accumulate);
  }
}

// Partial columns go through a full-width copy of C's rows.
template <int Rows>
void tileAvx2(int64_t depth, RowsOfA a, const float *b, float *c, int64_t ldc, int64_t columns,
              bool accumulate) {
  float edge[Rows * kPanel];
  float *out = c;
  int64_t stride = ldc;
  if (columns < kPanel) {
    out = edge;
    stride = kPanel;
    for (int r = 0; r < Rows; ++r) {
      std::fill_n(edge + r * kPanel, kPanel, 0.0f);
      if (accumulate)
        std::memcpy(edge + r * kPanel, c + r * ldc, static_cast<size_t>(columns) * 4);
    }
  }
  if (a.tileStride) // packed tiles: transposed, kPackedRows apart
    halvesAvx2<Rows, true>(depth, a, b, out, stride, accumulate);
  else
    halvesAvx2<Rows, false>(depth, a, b, out, stride, accumulate);
  if (out == edge)
    for (int r = 0; r < Rows; ++r)
      std::memcpy(c + r * ldc, edge + r * kPanel, static_cast<size_t>(columns) * 4);
}

// How many k ahead the AVX2 one-row product asks for its panels' rows: each k takes fewer
// cycles than the AVX-512 form's over four panels, so the same lead in time is more rows.
constexpr int64_t kRowAheadAvx2 = 48;

// One row over `Panels` panels: four accumulators a panel, and the panels' next rows asked for
// ahead, as the AVX-512 form does.
template <int Panels>
[[gnu::target("avx2,fma")]] void rowPanelsAvx2(int64_t depth, const float *x, int64_t step,
                                               const float *b, int64_t panelStride, float *c,
                                               bool accumulate) {
  __m256 acc[4 * Panels];
#pragma GCC unroll 8
  for (int i = 0; i < 4 * Panels; ++i)
    acc[i] = accumulate ? _mm256_loadu_ps(c + i / 4 * kPanel + i % 4 * 8) : _mm256_setzero_ps();
  for (int64_t k = 0; k < depth; ++k) {
    const __m256 v = _mm256_broadcast_ss(x + k * step);
#pragma GCC unroll 2
    for (int p = 0; p < Panels; ++p) {
      const float *row = b + p * panelStride + k * kPanel;
      _mm_prefetch(reinterpret_cast<const char *>(row + kRowAheadAvx2 * kPanel), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char *>(row + kRowAheadAvx2 * kPanel + 16), _MM_HINT_T0);
#pragma GCC unroll 4
      for (int h = 0; h < 4; ++h)
        acc[4 * p + h] = _mm256_fmadd_ps(v, _mm256_loadu_ps(row + 8 * h), acc[4 * p + h]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < 4 * Panels; ++i)
    _mm256_storeu_ps(c + i / 4 * kPanel + i % 4 * 8, acc[i]);
}

void rowAvx2(int64_t depth, RowsOfA a, const float *b, int64_t panelStride, int panels, float *c,
             int64_t columns, bool accumulate) {
  const int64_t step = a.transposed ? a.lda : 1;
  int p = 0;
  // Whole panels two at a time (eight chains of multiply-adds), straight into C.
  for (; p + 2 <= panels && columns - p * kPanel >= 2 * kPanel; p += 2)
    rowPanelsAvx2<2>(depth, a.a, step, b + p * panelStride, panelStride, c + p * kPanel,
                     accumulate);
  for (; p < panels; ++p) {
    const int64_t width = std::min<int64_t>(kPanel, columns - p * kPanel);
    if (width == kPanel) {
      rowPanelsAvx2<1>(depth, a.a, step, b + p * panelStride, panelStride, c + p * kPanel,
                       accumulate);
      continue;
    }
    float edge[kPanel] = {};
    if (accumulate)
      std::memcpy(edge, c + p * kPanel, static_cast<size_t>(width) * 4);
    rowPanelsAvx2<1>(depth, a.a, step, b + p * panelStride, panelStride, edge, accumulate);
    std::memcpy(c + p * kPanel, edge, static_cast<size_t>(width) * 4);
  }
}

// Eight k at a time: rows 0–7 and rows 8–11 (missing rows 0) transposed in registers.
[[gnu::target("avx2")]] void packTileAvx2(const float *const *rows, int64_t height, int64_t K,
                                          float *tile) {
  static_assert(kPackedRows == 12);
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 low[8], high[8];
    for (int i = 0; i < 8; ++i) {
      low[i] = i < height ? _mm256_loadu_ps(rows[i] + k) : _mm256_setzero_ps();
      high[i] = i < 4 && 8 + i < height ? _mm256_loadu_ps(rows[8 + i] + k) : _mm256_setzero_ps();
    }
    transpose8(low);
    transpose8(high);
    for (int j = 0; j < 8; ++j) {
      _mm256_storeu_ps(tile + (k + j) * kPackedRows, low[j]);
      _mm_storeu_ps(tile + (k + j) * kPackedRows + 8, _mm256_castps256_ps128(high[j]));
    }
  }
  packTile(rows, height, K, tile, k);
}

const Kernels kAvx512 = {{nullptr, tileAvx512<1>, tileAvx512<2>, tileAvx512<3>, tileAvx512<4>,
                          tileAvx512<5>, tileAvx512<6>, tileAvx512<7>, tileAvx512<8>, tileAvx512<9>,
                          tileAvx512<10>, tileAvx512<11>, tileAvx512<12>},
                         rowAvx512,
                         nullptr,
                         kTileRows};
const Kernels kAvx2 = {{nullptr, tileAvx2<1>, tileAvx2<2>, tileAvx2<3>, tileAvx2<4>, tileAvx2<5>,
                        tileAvx2<6>, tileAvx2<7>, tileAvx2<8>, tileAvx2<9>, tileAvx2<10>,
                        tileAvx2<11>, tileAvx2<12>},
                       rowAvx2,
                       packTileAvx2,
                       kPackedRows};

bool cpuRuns(ProductKernels kernels) {
  __builtin_cpu_init();
  switch (kernels) {
  case ProductKernels::avx512:
    return __builtin_cpu_supports("avx512f");
  case ProductKernels::avx2:
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  default:
    return true;
  }
}

#else

bool cpuRuns(ProductKernels kernels) {
  return kernels == ProductKernels::blas || kernels == ProductKernels::automatic;
}

#endif

ProductKernels bestKernels() {
  for (ProductKernels k : {ProductKernels::avx512, ProductKernels::avx2})
    if (cpuRuns(k))
      return k;
  return ProductKernels::blas;
}

std::atomic<ProductKernels> &pinned() {
  static std::atomic<ProductKernels> p{bestKernels()};
  return p;
}

// The tile kernels of `kernels`, or of the best own ones when `kernels` is BLAS (a packed matrix
// exists only where own kernels ran when it was made).
const Kernels *tileKernels(ProductKernels kernels) {
#ifdef VKL_PRODUCT_KERNELS
  if (kernels == ProductKernels::blas)
    kernels = bestKernels();
  return kernels == ProductKernels::avx512 ? &kAvx512 : &kAvx2;
#else
  (void)kernels;
  return nullptr;
#endif
}

#ifdef VKL_TRANSPOSE8
// A panel's columns from a transposed B's rows (`ldb` apart, each `depth` long from `rows`), eight
// of them at a time in 8 × 8 blocks turned in registers: copied one by one, each store went
// `kPanel` floats from the last. Returns how many columns it filled (whole eights of `width`).
[[gnu::target("avx2")]] int64_t packTurned(const float *rows, int64_t ldb, int64_t depth,
                                           int64_t width, float *panel) {
  int64_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const float *from = rows + j * ldb;
    int64_t k = 0;
    for (; k + 8 <= depth; k += 8)
      transposeEight(from + k, ldb, panel + k * kPanel + j, kPanel);
    for (; k < depth; ++k)
      for (int64_t i = 0; i < 8; ++i)
        panel[k * kPanel + j + i] = from[i * ldb + k];
  }
  return j;
}
#endif

// Copies `columns` columns of B from n0 and `depth` rows from k0 into panels of kPanel columns,
// each `depth` rows long, `panelStride` floats apart; the last panel's missing columns are 0.
void packPanels(bool transposed, const float *B, int64_t ldb, int64_t k0, int64_t depth, int64_t n0,
                int64_t columns, float *out, int64_t panelStride) {
  const int64_t panels = (columns + kPanel - 1) / kPanel;
  if (!transposed) {
    // Row by row, so B is read in order.
    for (int64_t k = 0; k < depth; ++k) {
      const float *row = B + (k0 + k) * ldb + n0;
      for (int64_t p = 0; p < panels; ++p) {
        float *to = out + p * panelStride + k * kPanel;
        const float *from = row + p * kPanel;
        const int64_t width = std::min(kPanel, columns - p * kPanel);
        for (int64_t j = 0; j < width; ++j)
          to[j] = from[j];
        for (int64_t j = width; j < kPanel; ++j)
          to[j] = 0.0f;
      }
    }
    return;
  }
#ifdef VKL_TRANSPOSE8
  static const bool turned = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif
  for (int64_t p = 0; p < panels; ++p) {
    float *panel = out + p * panelStride;
    const int64_t first = n0 + p * kPanel, width = std::min(kPanel, columns - p * kPanel);
    int64_t j = 0;
#ifdef VKL_TRANSPOSE8
    if (turned)
      j = packTurned(B + first * ldb + k0, ldb, depth, width, panel);
#endif
    for (; j < kPanel; ++j) {
      if (j >= width) {
        for (int64_t k = 0; k < depth; ++k)
          panel[k * kPanel + j] = 0.0f;
        continue;
      }
      const float *column = B + (first + j) * ldb + k0;
      for (int64_t k = 0; k < depth; ++k)
        panel[k * kPanel + j] = column[k];
    }
  }
}

// Where the panels of B come from: packed at load, or packed here block by block.
struct PanelSource {
  const PackedMatrix *packed = nullptr;
  bool transposed = false;
  const float *B = nullptr;
  int64_t ldb = 0;
};

// B's panels of one block, packed by the thread that multiplies by them, and A's tiles, packed by
// the thread that calls.
std::vector<float> &panelScratch() {
  thread_local std::vector<float> panels;
  return panels;
}
std::vector<float> &tileScratch() {
  thread_local std::vector<float> tiles;
  return tiles;
}

// Copies A (M × K, row-major) into tiles of kPackedRows rows, each k-major over all of K, the last
// tile's missing rows 0; tiles in parallel.
void packTiles(int64_t M, int64_t K, RowsOfA a, float *out, const Kernels &kernels) {
  const int64_t tiles = (M + kPackedRows - 1) / kPackedRows;
  parallelFor(tiles, std::max<int64_t>(1, (int64_t(1) << 15) / (K * kPackedRows)),
              [&](int64_t begin, int64_t end) {
                for (int64_t t = begin; t < end; ++t) {
                  const int64_t height = std::min<int64_t>(kPackedRows, M - t * kPackedRows);
                  const float *rows[kPackedRows];
                  for (int64_t r = 0; r < height; ++r)
                    rows[r] = a.a + (t * kPackedRows + r) * a.lda;
                  kernels.pack(rows, height, K, out + t * K * kPackedRows);
                }
              });
}

// Panel slices a block reads that may lie outside the caches (a weight packed at load, last read
// in the previous prediction): the first of the block after this one, `depth` rows of it.
struct ColdPanels {
  const float *following = nullptr;
  int64_t depth = 0;
};

// Asks for lines [from, to) of a panel slice, into the second-level cache.
void fetchLines(const float *slice, int64_t from, int64_t to) {
  const char *bytes = reinterpret_cast<const char *>(slice);
  for (int64_t line = from; line < to; ++line)
    __builtin_prefetch(bytes + line * 64, 0, 2);
}

// Asks for the line at `p` into the first-level cache. Written as an instruction of its own: GCC
// takes a function that only prefetches to have no effect, and drops the calls to it.
[[gnu::always_inline]] inline void fetchLine(const float *p) {
#ifdef VKL_PRODUCT_KERNELS
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Asks for the lines of C that a tile of `rows` rows and `columns` columns from `c` loads and
// stores. C's part of a block lies in the second-level cache at best, the first time out in
// memory: without this, each tile waited on its lines of C when it started (its loads) and when
// it ended (its stores).
void fetchTileOfC(const float *c, int64_t ldc, int64_t rows, int64_t columns) {
  static_assert(kPanel == 32);
  for (int64_t r = 0; r < rows; ++r) {
    const float *row = c + r * ldc;
    fetchLine(row);
    fetchLine(row + 16);
    fetchLine(row + columns - 1);
  }
}

// One block of C: rows [m0, m1) by the `panels` panels from n0, over k range [k0, k0 + depth).
// With `cold`, each panel's tiles ask for the next slice ahead (the block after's first one after
// the last), a share per tile: a slice that comes from memory would otherwise stall the first
// tile that reads it.
void multiplyBlock(const Kernels &kernels, RowsOfA a, int64_t m0, int64_t m1, int64_t n0,
                   int64_t columns, int64_t k0, int64_t depth, const float *panelBase,
                   int64_t panelStride, float *C, int64_t ldc, bool add,
                   const std::optional<ColdPanels> &cold = std::nullopt) {
  const int64_t panels = (columns + kPanel - 1) / kPanel;
  const RowsOfA slice = columnsFrom(a, k0);
  const int64_t tileRows = a.transposed ? kPackedRows : kernels.rowTile;
  if (m1 - m0 == 1) {
    for (int64_t p = 0; p < panels; p += kRowPanels)
      kernels.row(depth, rowsFrom(slice, m0), panelBase + p * panelStride, panelStride,
                  static_cast<int>(std::min<int64_t>(kRowPanels, panels - p)),
                  C + m0 * ldc + n0 + p * kPanel, columns - p * kPanel, add);
    return;
  }
  const auto tile = [&](int64_t p, int64_t r) {
    kernels.tiles[std::min<int64_t>(tileRows, m1 - r)](
        depth, rowsFrom(slice, r), panelBase + p * panelStride, C + r * ldc + n0 + p * kPanel, ldc,
        std::min(kPanel, columns - p * kPanel), add);
  };
  // C's lines of the tile that runs after this one, asked for while this one runs.
  const auto fetchC = [&](int64_t p, int64_t r) {
    if (p < panels && r < m1)
      fetchTileOfC(C + r * ldc + n0 + p * kPanel, ldc, std::min<int64_t>(tileRows, m1 - r),
                   std::min(kPanel, columns - p * kPanel));
  };
  // A panel's slice is reused by every tile of rows while it stays in the first-level cache; when
  // all the block's slices fit there anyway (a short k range), a tile sweeps across the panels
  // instead, so C is written in long runs rather than a few lines in each of many rows.
  if (panels * depth * kPanel * sizeof(float) <= kShortSlices) {
    for (int64_t r = m0; r < m1; r += tileRows)
      for (int64_t p = 0; p < panels; ++p) {
        if (p + 1 < panels)
          fetchC(p + 1, r);
        else
          fetchC(0, r + tileRows);
        tile(p, r);
      }
    return;
  }
  const int64_t tiles = (m1 - m0 + tileRows - 1) / tileRows;
  for (int64_t p = 0; p < panels; ++p) {
    const bool last = p + 1 == panels;
    const float *next = nullptr;
    if (cold)
      next = last ? cold->following : panelBase + (p + 1) * panelStride;
    // The next slice's cache lines, a share of them before each tile.
    const int64_t lines = (last && cold ? cold->depth : depth) * kPanel * sizeof(float) / 64;
    const int64_t share = (lines + tiles - 1) / tiles;
    for (int64_t r = m0, t = 0; r < m1; r += tileRows, ++t) {
      if (next)
        fetchLines(next, std::min(lines, t * share), std::min(lines, (t + 1) * share));
      if (r + tileRows < m1)
        fetchC(p, r + tileRows);
      else
        fetchC(p + 1, m0);
      tile(p, r);
    }
  }
}

// Sets rows [r0, r1) of C's columns [n0, n0 + columns) to where their sums start.
void startRows(const ProductStart &start, int64_t r0, int64_t r1, int64_t n0, int64_t columns,
               float *C, int64_t ldc) {
  for (int64_t r = r0; r < r1; ++r) {
    float *row = C + r * ldc + n0;
    if (start.kind == ProductStart::Kind::rowValues)
      std::fill_n(row, columns, start.values[r]);
    else if (start.kind == ProductStart::Kind::columnValues)
      std::memcpy(row, start.values + n0, static_cast<size_t>(columns) * 4);
  }
}

void multiply(int64_t M, int64_t N, int64_t K, RowsOfA a, PanelSource source, float *C, int64_t ldc,
              const ProductStart &start, const Epilogue &after, const Kernels &kernels) {
  // A row-major A read by many panels is packed into tiles first: a tile's rows side by side
  // take one address per k, so more rows share each load of B.
  if (kernels.pack && !a.transposed && M > 1 && N > kPackedPanels * kPanel) {
    std::vector<float> &tiles = tileScratch();
    tiles.resize(static_cast<size_t>((M + kPackedRows - 1) / kPackedRows * K * kPackedRows));
    packTiles(M, K, a, tiles.data(), kernels);
    a = RowsOfA{tiles.data(), kPackedRows, true, K * kPackedRows};
  }
  // A short k range makes a block cheap: wider blocks write C in longer runs.
  const int64_t blockColumns = K <= kShortDepth ? 4 * kBlockColumns : kBlockColumns;
  const int64_t columnBlocks = (N + blockColumns - 1) / blockColumns;
  // Rows split into blocks where the columns alone leave threads idle (B's blocks are then
  // packed once, for all of them), and on one thread where there is one column block, in
  // blocks of about kBlockRows. Each block starts on a tile of the kernels that read it. A
  // product inside another loop's piece runs on its thread alone.
  const int64_t threads = loopThreadsHere();
  const int64_t rowUnit = a.transposed ? kPackedRows : kernels.rowTile;
  const int64_t rowTiles = (M + rowUnit - 1) / rowUnit;
  int64_t rowBlocks = 1;
  if (threads == 1 && columnBlocks == 1) {
    rowBlocks = std::min(rowTiles, (M + kBlockRows - 1) / kBlockRows);
  } else if (columnBlocks < 2 * threads) {
    // Two pieces per thread, a multiple of the threads where the rows allow (else one thread
    // runs a piece more while the others wait), and no more: each piece keeps its part of C in
    // cache by sub-blocks of its own, while pieces of 150 to 200 rows measured 5-20 % slower
    // on two threads than pieces of 256 rows or more.
    rowBlocks = std::min(rowTiles, (2 * threads + columnBlocks - 1) / columnBlocks);
    while (rowBlocks < rowTiles && rowBlocks * columnBlocks % threads != 0)
      ++rowBlocks;
  }
  // Block b's rows start here: blocks of whole tiles that differ by one tile at most.
  const auto blockStart = [&](int64_t b) {
    return std::min(M, b * rowTiles / rowBlocks * rowUnit);
  };
  // Sub-blocks of whole tiles of either height.
  constexpr int64_t kRowUnit = 24;
  static_assert(kRowUnit % kTileRows == 0 && kRowUnit % kPackedRows == 0 &&
                kBlockRows % kRowUnit == 0);
  const int64_t rowsPerBlock = (rowTiles + rowBlocks - 1) / rowBlocks * rowUnit;
  const int64_t work = std::min(M, rowsPerBlock) * std::min(N, blockColumns) * K;
  const int64_t grain = std::max<int64_t>(1, kPieceWork / std::max<int64_t>(work, 1));
  const bool fromC = start.kind != ProductStart::Kind::zero;
  // Row blocks would each pack the same panels of B again (a conv's weight times its few
  // columns of input): they are packed once, for all of them.
  std::optional<PackedMatrix> whole;
  if (!source.packed && rowBlocks > 1) {
    whole.emplace(source.transposed, K, N, source.B, source.ldb);
    source = PanelSource{&*whole};
  }
  parallelFor(rowBlocks * columnBlocks, grain, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t m0 = blockStart(item % rowBlocks), m1 = blockStart(item % rowBlocks + 1);
      const int64_t n0 = (item / rowBlocks) * blockColumns, columns = std::min(blockColumns, N - n0);
      const int64_t panels = (columns + kPanel - 1) / kPanel;
      const auto finish = [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r)
          applyEpilogue(after, C + r * ldc + n0, columns);
      };
      if (source.packed) {
        // Rows in sub-blocks, the k range inside: a sub-block's part of C stays in cache while
        // its sums run over k.
        // As many sub-blocks as rows of about kBlockRows: a short last one would read the
        // block's panels again for a few rows.
        const int64_t subBlocks = std::max<int64_t>(1, (m1 - m0 + kBlockRows / 2) / kBlockRows);
        const int64_t subRows =
            ((m1 - m0 + subBlocks - 1) / subBlocks + kRowUnit - 1) / kRowUnit * kRowUnit;
        for (int64_t r0 = m0; r0 < m1; r0 += subRows) {
          const int64_t r1 = std::min(m1, r0 + subRows);
          startRows(start, r0, r1, n0, columns, C, ldc);
          for (int64_t k0 = 0; k0 < K; k0 += kDepth) {
            const float *slices = source.packed->panel(n0 / kPanel) + k0 * kPanel;
            const int64_t depth = std::min(kDepth, K - k0);
            const ColdPanels cold{k0 + depth < K ? slices + depth * kPanel : nullptr,
                                  std::min(kDepth, K - k0 - depth)};
            multiplyBlock(kernels, a, r0, r1, n0, columns, k0, depth, slices, K * kPanel, C, ldc,
                          fromC || k0 > 0, cold);
          }
          finish(r0, r1);
        }
        continue;
      }
      // B's panels packed once per k range, for all the rows.
      startRows(start, m0, m1, n0, columns, C, ldc);
      std::vector<float> &scratch = panelScratch();
      for (int64_t k0 = 0; k0 < K; k0 += kDepth) {
        const int64_t depth = std::min(kDepth, K - k0);
        scratch.resize(static_cast<size_t>(panels * depth * kPanel));
        packPanels(source.transposed, source.B, source.ldb, k0, depth, n0, columns, scratch.data(),
                   depth * kPanel);
        for (int64_t r0 = m0; r0 < m1; r0 += kBlockRows)
          multiplyBlock(kernels, a, r0, std::min(m1, r0 + kBlockRows), n0, columns, k0, depth,
                        scratch.data(), depth * kPanel, C, ldc, fromC || k0 > 0);
      }
      finish(m0, m1);
    }
  });
}

// `end` applied to C's rows.
void finishRows(const Epilogue &end, int64_t M, int64_t N, float *C, int64_t ldc) {
  for (int64_t r = 0; r < M; ++r)
    applyEpilogue(end, C + r * ldc, N);
}

// Handles a product with nothing to multiply (C empty, or K 0: C is its start, then `end`);
// false when there is a product to run.
bool noProduct(int64_t M, int64_t N, int64_t K, float *C, int64_t ldc, const ProductStart &start,
               const Epilogue &end) {
  if (M == 0 || N == 0)
    return true;
  if (K != 0)
    return false;
  if (start.kind == ProductStart::Kind::zero)
    for (int64_t r = 0; r < M; ++r)
      std::fill_n(C + r * ldc, N, 0.0f);
  else
    startRows(start, 0, M, 0, N, C, ldc);
  finishRows(end, M, N, C, ldc);
  return true;
}

// A's layout from its strides: one of them is 1.
RowsOfA rowsOfA(const float *A, int64_t rsA, int64_t csA) {
  return csA == 1 ? RowsOfA{A, rsA, false} : RowsOfA{A, csA, true};
}

} // namespace

void PackedMatrix::Free::operator()(float *p) const { std::free(p); }

PackedMatrix::PackedMatrix(bool transposed, int64_t K, int64_t N, const float *B, int64_t ldb)
    : rows_(K), columns_(N) {
  const int64_t panels = (N + kPanelColumns - 1) / kPanelColumns;
  const size_t bytes = static_cast<size_t>(std::max<int64_t>(panels * K * kPanelColumns, 16)) * 4;
  // Whole cache lines, so a panel row never straddles two. A large matrix (a weight, read at
  // each prediction from memory) starts on a huge page and asks for huge pages for its whole
  // ones: in pages of 4 KB, each slice of a panel that a block reads lies on pages of its own,
  // and the walks for them cost the product several per cent.
  const size_t lines = (bytes + 63) / 64 * 64;
  const bool large = lines >= 2 * kHugePage;
  void *p = std::aligned_alloc(large ? kHugePage : 64,
                               large ? (lines + kHugePage - 1) / kHugePage * kHugePage : lines);
  if (!p)
    throw std::bad_alloc();
#if defined(__linux__)
  // Only advice: without huge pages the matrix works the same. The last part page is left out,
  // so that no memory past the matrix is ever taken.
  if (large)
    ::madvise(p, lines / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  data_.reset(static_cast<float *>(p));
  // Panels on the loop threads, a few hundred kilobytes each at least.
  const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(K * kPanel, 1));
  parallelFor(panels, grain, [&](int64_t begin, int64_t end) {
    const int64_t n0 = begin * kPanel;
    packPanels(transposed, B, ldb, 0, K, n0, std::min(N, end * kPanel) - n0,
               data_.get() + begin * K * kPanel, K * kPanel);
  });
}

bool ownProductKernels() { return pinned().load() != ProductKernels::blas; }

void multiplyPacked(int64_t M, int64_t N, int64_t K, const float *A, int64_t rsA, int64_t csA,
                    const PackedMatrix &B, float *C, int64_t ldc, const ProductStart &start,
                    const Epilogue &end) {
  if (noProduct(M, N, K, C, ldc, start, end))
    return;
  PanelSource source;
  source.packed = &B;
  multiply(M, N, K, rowsOfA(A, rsA, csA), source, C, ldc, start, end,
           *tileKernels(pinned().load()));
}

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const float *A, int64_t lda,
          const float *B, int64_t ldb, const ProductStart &start, float *C, int64_t ldc,
          const Epilogue &end) {
  if (noProduct(M, N, K, C, ldc, start, end))
    return;
  const ProductKernels kernels = pinned().load();
  if (kernels == ProductKernels::blas) {
    startRows(start, 0, M, 0, N, C, ldc);
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans,
                transB ? CblasTrans : CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
                static_cast<int>(K), 1.0f, A, static_cast<int>(lda), B, static_cast<int>(ldb),
                start.kind == ProductStart::Kind::zero ? 0.0f : 1.0f, C, static_cast<int>(ldc));
    finishRows(end, M, N, C, ldc);
    return;
  }
  PanelSource source;
  source.transposed = transB;
  source.B = B;
  source.ldb = ldb;
  multiply(M, N, K, RowsOfA{A, lda, transA}, source, C, ldc, start, end, *tileKernels(kernels));
}

bool pinProductKernelsForTesting(ProductKernels kernels) {
  if (kernels == ProductKernels::automatic)
    kernels = bestKernels();
  if (!cpuRuns(kernels))
    return false;
  pinned().store(kernels);
  return true;
}

} // namespace vkl::mlrt
