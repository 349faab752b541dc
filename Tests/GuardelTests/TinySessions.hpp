#pragma once

// Sessions and images shared by the moderation tests.

#include "Guardel/ImagePixels.hpp"
#include "Inference/InferenceSession.hpp"

#include <atomic>
#include <functional>
#include <vector>

namespace vkl::guardel::test {

// A session that answers every prediction with what `answer` makes of the input tensor.
class ScriptedSession final : public InferenceSession {
public:
  using Answer = std::function<std::vector<Tensor>(const Tensor &image)>;
  explicit ScriptedSession(Answer answer) : answer_(std::move(answer)) {}
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &,
                          const std::optional<std::string> &) override {
    ++calls;
    return answer_(inputs.at("image"));
  }
  bool runsConcurrently() const override { return true; }
  std::atomic<int> calls{0};

private:
  Answer answer_;
};

// A width × height RGB picture, grey, with a red side × side square whose left edge is at `x`
// and which is centred vertically.
inline ImagePixels redSquare(int width, int height, int side, int x) {
  std::vector<std::uint8_t> bytes;
  const int top = (height - side) / 2;
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) {
      const bool red = px >= x && px < x + side && py >= top && py < top + side;
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(red ? 255 : 90),
                                 static_cast<std::uint8_t>(red ? 0 : 90),
                                 static_cast<std::uint8_t>(red ? 0 : 90)});
    }
  return ImagePixels::rgb(width, height, bytes);
}

} // namespace vkl::guardel::test
