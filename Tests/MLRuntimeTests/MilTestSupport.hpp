#pragma once

// Runs hand-written ML Program functions for the op tables.

#include "MLRuntime/MLRuntime.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vkl::mlrt::tests {

// Reproducible values in [-4, 4).
inline std::vector<float> valuesOf(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float &x : v) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    x = static_cast<float>(seed) / 4294967296.0f * 8 - 4;
  }
  return v;
}

// One input feed: a float32 (or int32) array of the given shape.
struct Feed {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
  MultiArrayDataType type = MultiArrayDataType::float32;
};

// One expected output: its shape and row-major values (compared within `tolerance`).
struct Expect {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// A program text with one function "main" of the given header parameters, body statements and
// outputs.
inline std::string milProgram(const std::string &params, const std::string &body,
                              const std::string &outputs, const std::string &opset = "ios18") {
  return "program(1.3)\n{\n  func main<" + opset + ">(" + params + ") {\n" + body + "\n  } -> (" +
         outputs + ");\n}\n";
}

inline std::shared_ptr<Model> loadText(const modelwriter::ScratchFolder &scratch,
                                       const std::string &text) {
  modelwriter::Program::writeFiles(scratch / "m.mlmodelc", text, {});
  return Model::load(scratch / "m.mlmodelc");
}

inline FeatureDictionary feedsOf(const std::vector<Feed> &feeds) {
  FeatureDictionary inputs;
  for (const Feed &f : feeds)
    inputs.insert_or_assign(f.name, MultiArray::fromFloats(f.values, f.shape, f.type));
  return inputs;
}

inline void expectOutputs(const FeatureDictionary &out, const std::vector<Expect> &expected,
                          float tolerance) {
  for (const Expect &e : expected) {
    SCOPED_TRACE("output " + e.name);
    auto it = out.find(e.name);
    ASSERT_NE(it, out.end());
    EXPECT_EQ(it->second.shape(), e.shape);
    const std::vector<float> got = it->second.floatValues();
    ASSERT_EQ(got.size(), e.values.size());
    for (size_t k = 0; k < got.size(); ++k) {
      if (std::isnan(e.values[k]))
        EXPECT_TRUE(std::isnan(got[k])) << "element " << k;
      else if (std::isinf(e.values[k]))
        EXPECT_EQ(got[k], e.values[k]) << "element " << k;
      else
        EXPECT_NEAR(got[k], e.values[k], tolerance) << "element " << k;
    }
  }
}

// A table row for op tests: the function and what it must produce.
struct OpCase {
  const char *name;
  std::string params;
  std::string body;
  std::string outputs;
  std::vector<Feed> feeds;
  std::vector<Expect> expected;
  float tolerance = 1e-5f;
  std::string opset = "ios18";
};

inline void runOpCases(const std::vector<OpCase> &cases) {
  for (const OpCase &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder scratch;
    try {
      auto model = loadText(scratch, milProgram(c.params, c.body, c.outputs, c.opset));
      expectOutputs(model->prediction(feedsOf(c.feeds)), c.expected, c.tolerance);
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A table row for ops that must fail at prediction: the message must contain `message`.
struct FailCase {
  const char *name;
  std::string params;
  std::string body;
  std::string outputs;
  std::vector<Feed> feeds;
  std::string message;
  std::string opset = "ios18";
};

inline void runFailCases(const std::vector<FailCase> &cases) {
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder scratch;
    try {
      auto model = loadText(scratch, milProgram(c.params, c.body, c.outputs, c.opset));
      model->prediction(feedsOf(c.feeds));
      ADD_FAILURE() << "no error";
    } catch (const ModelError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

} // namespace vkl::mlrt::tests
