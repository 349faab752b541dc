/*
 * Multiplies weight matrices by rows of input and normalises vectors. The multiply functions
 * choose by the number of input rows: a few rows go to multiplyByRows, which cuts all products
 * into row tasks for the pool and takes one dot per weight row and input row, while more rows go
 * to sgemm. Weights that are not F32 are decoded row by row on either path, into a buffer per
 * thread or into a shared block. Outputs are laid out [count, rows], so a weight row fills a
 * column.
 */
#include "LanguageModel/Internal/Kernels.hpp"
#include "PlatformSupport/TargetClones.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace vkl::lm {
namespace {

// Weight bytes one task reads at most, so that the threads of a product finish close together
// (every product ends in a wait for its slowest thread).
constexpr size_t kTaskBytes = size_t{256} << 10;

// Rows per task: enough work to outweigh the hand-off, enough tasks to balance the threads.
int64_t rowsPerTask(int64_t rows, int threads, size_t rowBytes) {
  // Aims at about eight tasks per thread, then caps the bytes per task, with a floor of 8 rows
  // that wins over the cap. For 4096 rows of 16 KiB on 8 threads, even is 65 and the cap 16, so a
  // task takes 16 rows.
  const int64_t even = rows / (static_cast<int64_t>(threads) * 8) + 1;
  const auto capped = static_cast<int64_t>(kTaskBytes / std::max<size_t>(rowBytes, 1));
  return std::max<int64_t>(8, std::min(even, capped));
}

// F32 copies of row blocks for sgemm hold at most this many values.
constexpr int64_t kBlockValues = int64_t{1} << 22;

} // namespace

// Eight lanes in four accumulators; the same lane arithmetic on every instruction set, so
// each build of the function gives the same sums.
VKL_TARGET_CLONES("arch=x86-64-v3", "default")
float dot(const float *a, const float *b, int64_t n) {
  using Lanes = float __attribute__((vector_size(32)));
  constexpr int64_t kWidth = 8, kStep = 4 * kWidth;
  Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
  int64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    Lanes a0, a1, a2, a3, b0, b1, b2, b3;
    // Copying through memcpy allows inputs of any alignment, which mapped weights may have.
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + kWidth, sizeof a1);
    std::memcpy(&a2, a + i + 2 * kWidth, sizeof a2);
    std::memcpy(&a3, a + i + 3 * kWidth, sizeof a3);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + kWidth, sizeof b1);
    std::memcpy(&b2, b + i + 2 * kWidth, sizeof b2);
    std::memcpy(&b3, b + i + 3 * kWidth, sizeof b3);
    s0 += a0 * b0;
    s1 += a1 * b1;
    s2 += a2 * b2;
    s3 += a3 * b3;
  }
  // Whole groups of eight left over go to the first accumulator, and the last n % 8 values are
  // added one by one at the end.
  for (; i + kWidth <= n; i += kWidth) {
    Lanes x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    s0 += x * y;
  }
  // The parentheses fix the order of the additions. Float addition is not associative, so
  // regrouping them would change the results.
  const Lanes sum = (s0 + s1) + (s2 + s3);
  float total = ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
  for (; i < n; ++i)
    total += a[i] * b[i];
  return total;
}

void multiplyByRows(std::span<const Product> products, const float *x, int64_t count,
                    WorkerPool &pool) {
  // Every product's rows cut into tasks, so the threads meet once for all of them.
  struct Task {
    // Points into the caller's span, which has to stay alive until the pool has run every task.
    const Product *product;
    int64_t begin, end;
  };
  std::vector<Task> tasks;
  for (const Product &p : products) {
    const int64_t step = rowsPerTask(p.weights->rows, pool.threadCount(), p.weights->rowBytes());
    for (int64_t begin = 0; begin < p.weights->rows; begin += step)
      tasks.push_back({&p, begin, std::min(p.weights->rows, begin + step)});
  }
  pool.run(tasks.size(), [&](size_t i) {
    const Task &task = tasks[i];
    const Matrix &w = *task.product->weights;
    // One buffer per thread, kept between tasks and calls so that its memory is reused. It is
    // resized each time because matrices differ in width.
    thread_local std::vector<float> row;
    if (w.format != MatrixFormat::f32)
      row.resize(static_cast<size_t>(w.cols));
    for (int64_t r = task.begin; r < task.end; ++r) {
      const float *values = static_cast<const float *>(w.data) + r * w.cols;
      if (w.format != MatrixFormat::f32) {
        w.row(r, row.data());
        values = row.data();
      }
      // A decoded row serves all input rows before the next is decoded. Each task writes only its
      // own r positions, so the threads need no lock.
      for (int64_t t = 0; t < count; ++t)
        task.product->out[t * w.rows + r] = dot(values, x + t * w.cols, w.cols);
    }
  });
}

void multiplyByRows(const Matrix &w, const float *x, int64_t count, float *y, WorkerPool &pool) {
  const Product product{&w, y};
  multiplyByRows(std::span(&product, 1), x, count, pool);
}

// From the threshold on, the products run one after another, each with its own sgemm.
void multiply(std::span<const Product> products, const float *x, int64_t count, WorkerPool &pool) {
  if (count < kGemmMinimumRows) {
    multiplyByRows(products, x, count, pool);
    return;
  }
  for (const Product &p : products)
    multiply(*p.weights, x, count, p.out, pool);
}

void multiply(const Matrix &w, const float *x, int64_t count, float *y, WorkerPool &pool) {
  if (count < kGemmMinimumRows) {
    multiplyByRows(w, x, count, y, pool);
    return;
  }
  const int m = static_cast<int>(count), k = static_cast<int>(w.cols);
  if (w.format == MatrixFormat::f32) {
    // Computes x times the transpose of w. The final factor 0 makes sgemm overwrite y, so y needs
    // no clearing beforehand.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, static_cast<int>(w.rows), k, 1.0f, x, k,
                static_cast<const float *>(w.data), k, 0.0f, y, static_cast<int>(w.rows));
    return;
  }
  // With 4096 columns a block holds 1024 rows, or 16 MiB of floats. At least one row is taken
  // however wide the matrix is; the clamp needs w.rows to be 1 or more.
  const int64_t blockRows = std::clamp<int64_t>(kBlockValues / w.cols, 1, w.rows);
  std::vector<float> block(static_cast<size_t>(blockRows * w.cols));
  for (int64_t first = 0; first < w.rows; first += blockRows) {
    const int64_t rows = std::min(blockRows, w.rows - first);
    const int64_t step = rowsPerTask(rows, pool.threadCount(), w.rowBytes());
    // The task count is rounded up, and the last task stops at the end of the block. The pool has
    // to finish decoding before sgemm reads the block.
    pool.run(static_cast<size_t>((rows + step - 1) / step), [&](size_t task) {
      const int64_t end = std::min(rows, (static_cast<int64_t>(task) + 1) * step);
      for (int64_t r = static_cast<int64_t>(task) * step; r < end; ++r)
        w.row(first + r, block.data() + r * w.cols);
    });
    // Writes columns first to first + rows of each output row. The stride stays the full w.rows,
    // so the blocks land side by side in y.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, static_cast<int>(rows), k, 1.0f, x, k,
                block.data(), k, 0.0f, y + first, static_cast<int>(w.rows));
  }
}

// Squares are summed in double to limit rounding over long vectors. For {3, 4} the mean square is
// 12.5 and the scale about 0.283. With a positive epsilon an all-zero vector stays zero instead of
// dividing by zero.
void rmsNorm(float *x, const float *weight, int64_t n, double epsilon) {
  double squares = 0;
  for (int64_t i = 0; i < n; ++i)
    squares += static_cast<double>(x[i]) * x[i];
  const float scale =
      static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + epsilon));
  for (int64_t i = 0; i < n; ++i)
    x[i] = x[i] * scale * weight[i];
}

} // namespace vkl::lm
