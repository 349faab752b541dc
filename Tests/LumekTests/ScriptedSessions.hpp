#pragma once

// Sessions with scripted answers and the tiny sidecar, shared by the photo model tests.

#include "Inference/InferenceSession.hpp"
#include "Lumek/Meta.hpp"
#include "LumekModels/LumekModels.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vkl::lumek::test {

// Answers each requested name from `outputs`, in the order asked; a name it lacks is left out,
// so the answer is then short. Counts its calls and keeps the last input's shape.
class ScriptedSession final : public InferenceSession {
public:
  explicit ScriptedSession(std::map<std::string, Tensor> outputs = {})
      : outputs_(std::move(outputs)) {}

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &names,
                          const std::optional<std::string> &) override {
    ++calls;
    std::lock_guard lock(mutex_);
    lastShape_ = inputs.at("image").shape();
    lastInput_ = inputs.at("image").float32Values().value_or(std::vector<float>{});
    std::vector<Tensor> answer;
    for (const std::string &name : names) {
      const auto found = outputs_.find(name);
      if (found != outputs_.end())
        answer.push_back(found->second);
    }
    return answer;
  }
  bool runsConcurrently() const override { return true; }

  void set(const std::string &name, Tensor tensor) {
    std::lock_guard lock(mutex_);
    outputs_.insert_or_assign(name, std::move(tensor));
  }
  void erase(const std::string &name) {
    std::lock_guard lock(mutex_);
    outputs_.erase(name);
  }
  std::vector<std::int64_t> lastShape() const {
    std::lock_guard lock(mutex_);
    return lastShape_;
  }

  std::vector<float> lastInput() const {
    std::lock_guard lock(mutex_);
    return lastInput_;
  }

  std::atomic<int> calls{0};

private:
  mutable std::mutex mutex_;
  std::map<std::string, Tensor> outputs_;
  std::vector<std::int64_t> lastShape_;
  std::vector<float> lastInput_;
};

inline Tensor values(const std::vector<float> &v) {
  return Tensor::float32(v, {static_cast<std::int64_t>(v.size())});
}

inline std::vector<std::uint8_t> bytesOf(const std::string &text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The tiny model's sidecar, parsed.
inline Meta tinyMeta() { return Meta(bytesOf(testsupport::tinyLumekMeta())); }

} // namespace vkl::lumek::test
