// The diarization front end, the whole pipeline with the tiny model, and average linkage, each
// against a peer when Tools/setup-bench has installed it. The peers run warm in one Python
// process each, a round of theirs after each round of ours.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Dorvik/AverageLinkage.hpp"
#include "Dorvik/DorvikModel.hpp"
#include "Dorvik/Frontend.hpp"
#include "Dorvik/Linker.hpp"
#include "Dorvik/Model.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace vkl;
using Clock = std::chrono::steady_clock;

// Samples per second of the made-up hour, also passed to diarize; the front end takes its own rate
// from TinyDorvik.
constexpr int kRate = 16000;
constexpr double kHourSeconds = 3600;
constexpr const char *kPython = "/usr/bin/python3";
using vkl::bench::RoundPairs;

// A gliding tone with noise, alternating with a higher one every 4 s.
const std::vector<float> &hour() {
  // Built on the first call and kept for the rest of the process, so both hour-long benchmarks
  // read the same samples through one reference. The fixed seed repeats the noise from run to run.
  static const std::vector<float> samples = [] {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // 3600 s at 16,000 samples per second make 57,600,000 floats, about 230 MB.
    std::vector<float> out(static_cast<std::size_t>(kHourSeconds * kRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      // The cast cuts t / 4 down to the number of the 4 s stretch: t = 5 gives 1, odd, so 2000 Hz;
      // t = 9 gives 2, even, so 300 Hz.
      const double hz = static_cast<int>(t / 4) % 2 == 0 ? 300 : 2000;
      out[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * t)) + noise(random);
    }
    return out;
  }();
  return samples;
}

// Really imports the module in a short-lived interpreter, so one that is present but fails to load
// counts as missing too. The error text is dropped because a missing peer is an expected case.
bool pythonHas(const std::string &module) {
  const std::string command = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Writes bare 32-bit floats with no header, the layout numpy.fromfile reads. The stream is a
// temporary, so the file is closed when the statement ends, before a peer can be started on it.
void writeFloats(const std::filesystem::path &path, const std::vector<float> &values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Opening at the end makes tellg give the file's size, from which the number of floats follows;
// the seek back to 0 is needed before reading.
std::vector<float> readFloats(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<float> values(static_cast<std::size_t>(file.tellg()) / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char *>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// The settings and the filter bank come from the same TinyDorvik, so the bank's shape fits the FFT
// size and mel count handed over beside it.
dorvik::Frontend tinyFrontend() {
  const dorvikmodels::TinyDorvik tiny;
  return dorvik::Frontend({tiny.sampleRate, tiny.frame, tiny.shift, tiny.nFFT, tiny.mels,
                           tiny.preemphasis, tiny.scale, tiny.logFloor},
                          dorvikmodels::bankFile(tiny));
}

// Means and features of one hour, as frames per second, on the argument's threads (BLAS for
// ours, torch's for the peer); against the Kaldi power spectrogram of torchaudio with the same
// window, mean removal, pre-emphasis and no dither, then the same bank and log.
void BM_FrontendHour(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  openblas_set_num_threads(threads);
  const dorvik::Frontend frontend = tinyFrontend();
  const std::vector<float> &samples = hour();
  const modelwriter::ScratchFolder scratch;
  std::optional<vkl::bench::PeerProcess> peer;
  if (pythonHas("torchaudio")) {
    // Both inputs must be on disk before the peer starts, since its script loads them before it
    // waits for the first round.
    writeFloats(scratch / "x.f32", samples);
    writeFloats(scratch / "banks.f32", frontend.banksTransposed());
    // Loading stays outside the timed part of the script, and so does saving the result. The
    // answer is printed after the save, so out.f32 is complete once a round has returned. The
    // script repeats the tiny model's settings as literals: a 512-point FFT gives 512 / 2 + 1 =
    // 257 bins, the rows of the 257 by 16 bank. A change to TinyDorvik's window, shift, FFT size,
    // mels, pre-emphasis or floor has to be made here as well.
    std::ofstream(scratch / "kaldi.py")
        << "import sys, time, numpy, torch\n"
           "from torchaudio.compliance import kaldi\n"
           "torch.set_num_threads(int(sys.argv[4]))\n"
           "x = torch.from_numpy(numpy.fromfile(sys.argv[1], dtype=numpy.float32))\n"
           "banks = torch.from_numpy(numpy.fromfile(sys.argv[2], dtype=numpy.float32)).reshape("
           "257, 16)\n"
           "for _ in sys.stdin:\n"
           "    start = time.perf_counter()\n"
           "    frames, _ = kaldi._get_window(x, padded_window_size=512, window_size=400,\n"
           "        window_shift=160, window_type='hamming', blackman_coeff=0.42, "
           "snip_edges=True,\n"
           "        raw_energy=True, energy_floor=0.0, dither=0.0, remove_dc_offset=True,\n"
           "        preemphasis_coefficient=0.97)\n"
           "    power = torch.fft.rfft(frames).abs().pow(2.0)\n"
           "    logmel = torch.clamp(power @ banks, min=1e-10).log()\n"
           "    logmel = logmel - logmel.mean(dim=0)\n"
           "    elapsed = time.perf_counter() - start\n"
           "    logmel.numpy().astype(numpy.float32).tofile(sys.argv[3])\n"
           "    print(elapsed, flush=True)\n";
    // The order of the arguments is the script's sys.argv[1] to [4]: samples, bank, result file,
    // threads.
    peer.emplace(std::vector<std::string>{
        kPython, (scratch / "kaldi.py").string(), (scratch / "x.f32").string(),
        (scratch / "banks.f32").string(), (scratch / "out.f32").string(), std::to_string(threads)});
  }
  // Lives outside the loop because the last round's features are compared with the peer's after
  // it.
  std::vector<float> features;
  RoundPairs pairs;
  bool peerFailed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The means cover the whole hour and must come first, as every block below is computed with
    // them; the peer likewise subtracts its mean over all frames.
    const dorvik::Frontend::Means means = frontend.means(samples, 6000);
    // In blocks, as the pipeline asks for the features of one piece at a time.
    features.clear();
    // The last block is cut at the end of the audio. With 359,998 frames, for example, there are
    // 60 blocks, and the last starts at 354,000 and holds 5,998.
    for (std::int64_t first = 0; first < means.frames; first += 6000) {
      const std::vector<float> block =
          frontend.features(samples, first, std::min(means.frames, first + 6000), means.means);
      features.insert(features.end(), block.begin(), block.end());
    }
    // Read before the peer's round, so that its time does not count as ours.
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(features.data());
    if (peer && !peerFailed) {
      const std::optional<std::string> answer = peer->round();
      const std::optional<double> theirs =
          answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
      // A round enters the pairs when both sides have a time. After the first failure the peer is
      // not asked again, and the ratio is dropped even if earlier rounds succeeded.
      if (theirs)
        pairs.add(ours, *theirs);
      peerFailed = !theirs;
    }
    state.SetIterationTime(ours);
  }
  const double frames = static_cast<double>(frontend.frameCount(samples.size()));
  state.counters["threads"] = threads;
  if (!peer) {
    state.SetLabel("python3-torchaudio not installed (Tools/setup-bench): peer skipped");
    return;
  }
  if (peerFailed || pairs.empty()) {
    state.SetLabel("torchaudio failed: peer skipped");
    return;
  }
  state.counters["frames_per_s"] = frames / pairs.bestOurs();
  // Our rate over the peer's, per round pair.
  pairs.report(state, "ratio_to_torchaudio", RoundPairs::Ratio::peerOverOurs);
  // The peer overwrites this file each round, so it holds the last one, as features does. Both
  // come from the same samples and bank.
  const std::vector<float> theirs = readFloats(scratch / "out.f32");
  float largest = 0;
  // Compares up to the shorter length, so max_difference speaks for the whole result when
  // same_size is 1.
  for (std::size_t i = 0; i < theirs.size() && i < features.size(); ++i)
    largest = std::max(largest, std::fabs(theirs[i] - features[i]));
  state.counters["max_difference"] = largest;
  state.counters["same_size"] = theirs.size() == features.size() ? 1 : 0;
}
// Manual time makes the reported figure the one given to SetIterationTime, without the peer's
// rounds that run inside the same loop.
BENCHMARK(BM_FrontendHour)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Sums the time of the predictions it passes on.
class TimedSession final : public InferenceSession {
public:
  // Keeps references to the total and the lock, so both must outlive the session.
  TimedSession(std::shared_ptr<InferenceSession> inner, double &total, std::mutex &lock)
      : inner_(std::move(inner)), total_(total), lock_(lock) {}
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &deviceId) override {
    const auto start = Clock::now();
    std::vector<Tensor> result = inner_->run(inputs, outputs, deviceId);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken after the prediction, so the lock guards the sum without making concurrent predictions
    // wait for each other. Predictions that overlap each add their full time.
    std::lock_guard guard(lock_);
    total_ += seconds;
    return result;
  }
  using InferenceSession::run;

private:
  std::shared_ptr<InferenceSession> inner_;
  double &total_;
  std::mutex &lock_;
};

// One hour diarized with the tiny model in the shipped window lengths (60 s and 300 s,
// a voice window of 3256 frames): the seconds spent outside model predictions.
void BM_DiarizeHour(benchmark::State &state) {
  openblas_set_num_threads(1);
  dorvikmodels::TinyDorvik tiny;
  // Both windows count 100 frames per second: 300 s are 30,000 frames and 60 s are 6,000. The
  // pairs add up to the same counts, 15,000 + 15,000 and 3,000 + 3,000.
  tiny.windows = {{300.0, 30000, {15000, 15000}, "encoder_30000", "queries_30000"},
                  {60.0, 6000, {3000, 3000}, "encoder_6000", "queries_6000"}};
  tiny.voiceFrames = 3256;
  tiny.voiceMargin = 400;
  const modelwriter::ScratchFolder scratch;
  dorvikmodels::writeTinyDorvik(scratch / "dorvik", tiny);
  // Declared before the assets and the model, and so destroyed after them, because the wrapped
  // sessions refer to both.
  double predictions = 0;
  std::mutex lock;
  dorvik::ModelAssets assets =
      dorvik::ModelAssets::dorvik(StoredModel::platformLocal((scratch / "dorvik").string()),
                                  dorvik::ModelVariant::fp16, ComputeUnits::cpuOnly);
  // Wraps the sessions before the assets move into the model, so that all of them add to one
  // total.
  for (auto &[name, session] : assets.sessions)
    session = std::make_shared<TimedSession>(session, predictions, lock);
  const dorvik::Model model(std::move(assets));
  double outside = 0;
  std::int64_t speakers = 0;
  for (auto _ : state) {
    // Starts the sum afresh for each round. If diarize takes 50 s and the predictions sum to 42 s,
    // 8 s were spent outside them; the input is one hour long, so that is already the figure per
    // audio hour.
    predictions = 0;
    const auto start = Clock::now();
    const dorvik::Diarization d = model.diarize(hour(), kRate);
    outside = std::chrono::duration<double>(Clock::now() - start).count() - predictions;
    speakers = d.speakerCount;
  }
  state.counters["outside_predictions_s_per_audio_hour"] = outside;
  state.counters["predictions_s"] = predictions;
  state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK(BM_DiarizeHour)->Unit(benchmark::kMillisecond)->Iterations(1);

// Average linkage of N random unit vectors until one cluster, against scipy's in the same run,
// both from the vectors in memory to the merges (distances included: scipy's pdist, in double
// precision, then its nearest-neighbour chain). N = 17,000 is what the tiny models give for
// three hours. One thread on both sides: neither one's linkage uses more.
void BM_AverageLinkage(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kWidth = 64;
  vkl::bench::setPeerThreads(1);
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> embeddings(n, std::vector<float>(kWidth));
  for (auto &e : embeddings) {
    for (float &v : e)
      v = normal(random);
    // At unit length the dot product of two vectors is their cosine, the measure the peer's pdist
    // uses.
    e = dorvik::Linker::unit(e);
  }
  const modelwriter::ScratchFolder scratch;
  std::optional<vkl::bench::PeerProcess> peer;
  if (pythonHas("scipy.cluster.hierarchy")) {
    std::vector<float> flat;
    // Vector after vector, so that the script's reshape to rows of kWidth restores them.
    for (const auto &e : embeddings)
      flat.insert(flat.end(), e.begin(), e.end());
    writeFloats(scratch / "x.f32", flat);
    // Answers its whole time, then the share that pdist took.
    std::ofstream(scratch / "link.py")
        << "import sys, time, numpy\nfrom scipy.cluster.hierarchy import linkage\n"
           "from scipy.spatial.distance import pdist\n"
           "x = numpy.fromfile(sys.argv[1], dtype=numpy.float32).reshape(-1, "
        << kWidth
        << ").astype(numpy.float64)\n"
           "for _ in sys.stdin:\n"
           "    start = time.perf_counter()\n"
           "    d = pdist(x, metric='cosine')\n"
           "    middle = time.perf_counter()\n"
           "    linkage(d, method='average')\n"
           "    end = time.perf_counter()\n"
           "    del d\n"
           "    print(end - start, (middle - start) / (end - start), flush=True)\n";
    // For 17,000 vectors pdist holds 17,000 × 16,999 / 2 = 144,491,500 doubles, about 1.16 GB. The
    // script frees them before it answers, so they are gone when our next round starts.
    peer.emplace(std::vector<std::string>{kPython, (scratch / "link.py").string(),
                                          (scratch / "x.f32").string()});
  }
  RoundPairs pairs;
  std::vector<double> pdistShares;
  bool peerFailed = false;
  std::size_t merges = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // No mean cosine lies below -1, so this threshold stops no merge. Joining down to one cluster
    // takes N - 1 merges, 1,999 for 2,000 vectors, which the merges counter lets one check.
    merges = dorvik::AverageLinkage::merges(embeddings, -1.0f).size();
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (peer && !peerFailed) {
      const std::optional<std::string> answer = peer->round();
      const std::optional<double> theirs =
          answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
      if (theirs) {
        pairs.add(ours, *theirs);
        // The second number of the answer: "2.0 0.25" means 2 s in all, a quarter of it in pdist.
        pdistShares.push_back(std::atof(vkl::bench::answerRest(*answer).c_str()));
      }
      peerFailed = !theirs;
    }
    state.SetIterationTime(ours);
  }
  state.counters["merges"] = static_cast<double>(merges);
  if (!peer) {
    state.SetLabel("python3-scipy not installed (Tools/setup-bench): peer skipped");
    return;
  }
  if (peerFailed || pairs.empty()) {
    state.SetLabel("scipy failed: peer skipped");
    return;
  }
  // A ratio of times, so below 1 means ours is faster, the reverse of the front end's ratio: 1 s
  // against the peer's 2 s gives 0.5 here and 2 there.
  pairs.report(state, "ratio_to_scipy", RoundPairs::Ratio::oursOverPeer);
  state.counters["scipy_pdist_share"] = vkl::bench::median(pdistShares);
  state.SetLabel("load " + vkl::bench::loadAverage());
}
BENCHMARK(BM_AverageLinkage)
    ->Arg(2000)
    ->Arg(6000)
    ->Arg(17000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

// Stands outside the unnamed namespace because it defines main. The BENCHMARK lines above register
// their functions during static initialization, before main runs.
BENCHMARK_MAIN();
