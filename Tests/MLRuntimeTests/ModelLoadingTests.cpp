/*
 * Writes small model folders, loads them with Model::load and checks the outputs or the errors. A
 * model comes from modelwriter::Program, which yields program text and a weight blob, or from text
 * written by hand. The broken cases alter that text or blob before it goes to disk, so they depend
 * on the exact spelling and byte offsets that buildFixture leads to; a change there means updating
 * their patterns.
 */
#include "MilTestSupport.hpp"

#include <cstring>
#include <functional>

namespace vkl::mlrt::tests {
namespace {

using modelwriter::fp16;
using modelwriter::fp32;
using modelwriter::int32;
using modelwriter::Program;
using modelwriter::ScratchFolder;

// main: x [1, 4] -> linear with an fp16 blob weight -> relu -> y [1, 3]
void buildFixture(Program &program) {
  auto &f = program.function("main");
  auto x = f.input("x", fp16({1, 4}));
  // The rows of w pick x0, x1 and x2 + x3. Blob storage puts these values into the weight file
  // while b stays a literal in the text, and the broken cases need one of each.
  auto w = f.constant("w", fp16({3, 4}), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1},
                      modelwriter::Storage::blob);
  auto b = f.constant("b", fp16({3}), {0.5f, 0, -1});
  auto h = f.op("linear", {{"bias", b}, {"weight", w}, {"x", x}}, "h", fp16({1, 3}));
  auto y = f.op("relu", {{"x", h}}, "y", fp16({1, 3}));
  f.output(y);
}

// damage edits the text or the blob in place before they are written. kind must match exactly;
// message need only occur somewhere in what().
struct BrokenCase {
  const char *name;
  std::function<void(std::string &mil, std::vector<uint8_t> &blob)> damage;
  ModelError::Kind kind;
  std::string message;
};

// Changes the first match only. A pattern that is not found fails the test, so a case cannot pass
// on undamaged text; the assertion leaves just this helper, and the caller goes on.
void replace(std::string &text, const std::string &from, const std::string &to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Copies bytes because the offset need not be aligned for uint32_t. The caller has to keep at + 4
// within the vector.
void putU32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

TEST(ModelLoadingTests, TheGoodFixtureLoadsAndRuns) {
  ScratchFolder scratch;
  Program program;
  buildFixture(program);
  program.write(scratch / "m.mlmodelc");
  auto model = Model::load(scratch / "m.mlmodelc");
  // 1 + 0.5, 2 + 0 and 3 + 4 - 1 give 1.5, 2 and 6. These are exact in fp16, so the tolerance can
  // be 0.
  const auto out = model->prediction(feedsOf({{"x", {1, 4}, {1, 2, 3, 4}}}));
  expectOutputs(out, {{"y", {1, 3}, {1.5f, 2, 6}}}, 0);
  EXPECT_EQ(out.at("y").dataType(), MultiArrayDataType::float16);
}

TEST(ModelLoadingTests, BrokenCopiesFailWithTheirCause) {
  using K = ModelError::Kind;
  // Blob offsets count from the start of the weight file: a 64-byte header with the version at 4,
  // then the record the program refers to, with its sentinel at 64, type at 68 and size at 72. The
  // weight has 12 fp16 values, 24 bytes, so a size of 22 contradicts the shape. Clearing the blob
  // leaves no weight file to open, hence io and not invalidModel.
  const std::vector<BrokenCase> cases = {
      {"weight file truncated inside a blob",
       [](std::string &, std::vector<uint8_t> &b) { b.resize(140); }, K::invalidModel,
       "runs past the end of the file"},
      {"weight file shorter than its header",
       [](std::string &, std::vector<uint8_t> &b) { b.resize(10); }, K::invalidModel,
       "shorter than its 64-byte header"},
      {"wrong sentinel", [](std::string &, std::vector<uint8_t> &b) { putU32(b, 64, 0xCAFEF00D); },
       K::invalidModel, "invalid sentinel 0xCAFEF00D"},
      {"wrong storage version", [](std::string &, std::vector<uint8_t> &b) { putU32(b, 4, 1); },
       K::invalidModel, "storage version 1"},
      {"blob type differs from the declaration",
       [](std::string &, std::vector<uint8_t> &b) { putU32(b, 68, 2); }, K::invalidModel,
       "blob data type code 2"},
      {"blob size differs from the shape",
       [](std::string &, std::vector<uint8_t> &b) { putU32(b, 72, 22); }, K::invalidModel,
       "blob holds 22 bytes"},
      {"offset outside the file",
       [](std::string &m, std::vector<uint8_t> &) {
         replace(m, "offset = uint64(64)", "offset = uint64(99999)");
       },
       K::invalidModel, "offset 99999: no blob record"},
      {"missing weight file", [](std::string &, std::vector<uint8_t> &b) { b.clear(); }, K::io,
       "cannot open weight file weights/weight.bin"},
      {"path leaving the folder",
       [](std::string &m, std::vector<uint8_t> &) {
         // The path itself must be refused as invalidModel, not reported as an io error for a file
         // that is not there.
         replace(m, "@model_path/weights/weight.bin", "@model_path/../weight.bin");
       },
       K::invalidModel, "leaves the model folder"},
      {"unknown op",
       [](std::string &m, std::vector<uint8_t> &) { replace(m, "= relu(", "= frobnicate("); },
       K::unsupported, "op 'frobnicate' is not supported"},
      {"unknown argument",
       [](std::string &m, std::vector<uint8_t> &) {
         replace(m, "relu(x = h)", "relu(x = h, z = h)");
       },
       K::unsupported, "unknown argument 'z'"},
      {"reference before definition",
       [](std::string &m, std::vector<uint8_t> &) { replace(m, "relu(x = h)", "relu(x = q)"); },
       K::invalidModel, "uses 'q' before it is defined"},
      {"literal count differs from its shape",
       [](std::string &m, std::vector<uint8_t> &) {
         // This is the start of the bias literal, which lists 0.5, 0 and -1; only its declared
         // shape grows.
         replace(m, "tensor<fp16, [3]>([", "tensor<fp16, [4]>([");
       },
       K::invalidModel, "has 3 elements, its shape needs 4"},
      {"truncated program text",
       [](std::string &m, std::vector<uint8_t> &) { m.resize(m.size() / 2); }, K::invalidModel,
       "model.mil line"},
      {"unknown opset",
       [](std::string &m, std::vector<uint8_t> &) { replace(m, "<ios18>", "<ios99>"); },
       K::unsupported, "opset 'ios99'"},
      {"variable defined twice",
       [](std::string &m, std::vector<uint8_t> &) {
         // Renaming y to h also leaves the returned y undefined, so the expected message fixes
         // which of the two is reported.
         replace(m, "tensor<fp16, [1, 3]> y = relu", "tensor<fp16, [1, 3]> h = relu");
       },
       K::invalidModel, "'h' is defined twice"},
      {"output never defined",
       [](std::string &m, std::vector<uint8_t> &) { replace(m, "-> (y)", "-> (nothing)"); },
       K::invalidModel, "returns 'nothing'"},
      {"nested blocks",
       [](std::string &m, std::vector<uint8_t> &) {
         replace(m, "[name = string(\"y\")];", "[name = string(\"y\")] { };");
       },
       K::unsupported, "nested blocks"},
      {"state input",
       [](std::string &m, std::vector<uint8_t> &) {
         replace(m, "main<ios18>(", "main<ios18>(state<tensor<fp16, [1, 4]>> s, ");
       },
       K::unsupported, "state input 's'"},
      {"program version 2",
       [](std::string &m, std::vector<uint8_t> &) { replace(m, "program(1.3)", "program(2.0)"); },
       K::unsupported, "program version 2.0"},
  };
  // Built once; the loop takes a new text and blob from it for each case, so damage does not add
  // up.
  Program program;
  buildFixture(program);
  for (const BrokenCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, otherwise an earlier weight file could satisfy the case that expects
    // none.
    ScratchFolder scratch;
    std::string mil = program.milText();
    std::vector<uint8_t> blob = program.weightBlob();
    c.damage(mil, blob);
    Program::writeFiles(scratch / "m.mlmodelc", mil, blob);
    try {
      Model::load(scratch / "m.mlmodelc");
      ADD_FAILURE() << "loaded";
    } catch (const ModelError &e) {
      EXPECT_EQ(e.kind(), c.kind) << textValue(e.kind()) << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ModelLoadingTests, MissingFolderOrProgram) {
  ScratchFolder scratch;
  try {
    Model::load(scratch / "absent.mlmodelc");
    ADD_FAILURE() << "loaded";
  } catch (const ModelError &e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::io);
  }
  // An existing folder without a program is a separate failure, told apart here by its message and
  // not by its kind.
  std::filesystem::create_directories(scratch / "empty.mlmodelc");
  try {
    Model::load(scratch / "empty.mlmodelc");
    ADD_FAILURE() << "loaded";
  } catch (const ModelError &e) {
    EXPECT_NE(std::string(e.what()).find("model.mil is missing"), std::string::npos);
  }
}

TEST(ModelLoadingTests, AcceptsTheGrammarsVariants) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<float> expected; // output y for x = [1, 2]
  };
  // The older style: version 1.0, strings spelled as rank-0 tensors and a buildInfo dictionary.
  // The first case alone uses it; the others start from program(1.3).
  const std::string header = "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, "
                             "[]>>({{\"coremlc-version\", \"1436.100.10\"}})]\n{\n";
  // Hex floats are exact: 0x1p+1 is 2, so the first case doubles x. The nested literal has the
  // diagonal 1 and -1, giving [1, -2], and a minimum with infinity changes nothing. A maximum with
  // NaN has to return the other operand, here 1. The rounding case needs k = 1 + 2^-10 =
  // 1.0009765625; rounding through float first would give 1 and 2 as outputs.
  const std::vector<Case> cases = {
      {"old scalar spelling",
       header + "func main<ios15>(tensor<fp32, [2]> x) {\n"
                "tensor<fp32, []> k = const()[name = tensor<string, []>(\"k\"), val = "
                "tensor<fp32, []>(0x1p+1)];\n"
                "tensor<fp32, [2]> y = mul(x = x, y = k)[name = tensor<string, []>(\"y\")];\n"
                "} -> (y);\n}\n",
       {2, 4}},
      {"name-colon-type parameters, comments, no attributes",
       "program(1.3)\n{\n// a comment\nfunc main<ios17>(x: tensor<fp32, [2]>) {\n"
       "tensor<fp32, [2]> y = add(x = x, y = fp32(1.0)); // trailing\n} -> (y)\n}\n",
       {2, 3}},
      {"nested list literal and special values",
       "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [2]> x) {\n"
       "tensor<fp32, [2, 2]> m = const()[val = tensor<fp32, [2, 2]>([[1, 0], [0, -0x1p+0]])];\n"
       "tensor<fp32, [2]> y = matmul(x = x, y = m);\n"
       "tensor<fp32, [2]> z = minimum(x = y, y = tensor<fp32, [2]>([inf, INF]));\n"
       "} -> (z);\n}\n",
       {1, -2}},
      {"special values in any case",
       "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [2]> x) {\n"
       "tensor<fp32, [2]> m = minimum(x = x, y = tensor<fp32, [2]>([Inf, +inf]));\n"
       "tensor<fp32, [2]> y = maximum(x = m, y = tensor<fp32, [2]>([NaN, -Inf]));\n"
       "} -> (y);\n}\n",
       {1, 2}},
      // 1 + 2^-11 is half-way between the fp16 values 1 and 1 + 2^-10; the text lies just above
      // it, but its nearest float is the half-way point itself, which would round to even (1).
      {"an fp16 literal rounds once from its decimal text",
       "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [2]> x) {\n"
       "fp16 k = const()[val = fp16(1.00048828125001)];\n"
       "tensor<fp16, [2]> h = cast(dtype = string(\"fp16\"), x = x);\n"
       "tensor<fp16, [2]> m = mul(x = h, y = k);\n"
       "tensor<fp32, [2]> y = cast(dtype = string(\"fp32\"), x = m);\n"
       "} -> (y);\n}\n",
       {1.0009765625f, 2.001953125f}},
      {"flexible-shape attribute and a symbolic dimension",
       "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [?]> x) [FlexibleShapeInformation = "
       "tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
       "list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"x\", [2]}}), (\"RangeDims\", "
       "{{\"x\", [[1, 8]]}})))] {\n"
       "tensor<fp32, [?]> y = relu(x = x);\n} -> (y);\n}\n",
       {1, 2}},
      // The converter's opset names: CoreML7 is ios17, so the negative index is out of bounds
      // there, while CoreML6 (ios16) still counts it from the end.
      {"CoreML6 opset name",
       "program(1.3)\n{\nfunc main<CoreML6>(tensor<fp32, [2]> x) {\n"
       "tensor<fp32, [2]> y = gather(axis = int32(0), indices = tensor<int32, [2]>([-1, 0]), x "
       "= x);\n} -> (y);\n}\n",
       {2, 1}},
      {"CoreML9 opset name",
       "program(1.3)\n{\nfunc main<CoreML9>(tensor<fp32, [2]> x) {\n"
       "tensor<fp32, [2]> y = add(x = x, y = x);\n} -> (y);\n}\n",
       {2, 4}},
      {"an input returned directly",
       "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [2]> x) {\n} -> (x);\n}\n",
       {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    // Catching standard exceptions reports a text that fails to load under its case name and lets
    // the remaining cases run.
    try {
      auto model = loadText(scratch, c.text);
      const auto out = model->prediction(feedsOf({{"x", {2}, {1, 2}}}));
      ASSERT_EQ(out.size(), 1u);
      // The output is called y, z or x depending on the case, so the single entry is taken by
      // position. The comparison is exact.
      EXPECT_EQ(out.begin()->second.floatValues(), c.expected);
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ModelLoadingTests, DescribesTheChosenFunction) {
  ScratchFolder scratch;
  Program ordered;
  auto &m2 = ordered.function("main");
  m2.output(m2.op("relu", {{"x", m2.input("x", fp32({1, 4}))}}, "probs", fp32({1, 4})));
  // The opset matters: under ios16 gather counts a negative index from the end, and the prediction
  // below passes -1.
  auto &e2 = ordered.function("embed", "ios16");
  auto ids2 = e2.input("ids", int32({1, -1}));
  // Gives the open dimension a default of 5 and a range of 1 to 64. The description reports the
  // default shape for this input, while the output keeps -1.
  e2.flexibleInput("ids", {1, 5}, {{1, 1}, {1, 64}});
  auto table2 = e2.constant("table", fp16({3, 2}), {1, 2, 3, 4, 5, 6});
  auto gax = e2.scalar("gax", int32_t{0});
  e2.output(
      e2.op("gather", {{"axis", gax}, {"indices", ids2}, {"x", table2}}, "e", fp16({1, -1, 2})));
  ordered.write(scratch / "two.mlmodelc");

  // No function is named, so main is chosen. functionNames lists the functions in the order they
  // were added.
  auto byDefault = Model::load(scratch / "two.mlmodelc");
  const ModelDescription &d = byDefault->modelDescription();
  EXPECT_EQ(d.functionName, "main");
  EXPECT_EQ(d.defaultFunctionName, "main");
  EXPECT_EQ(d.functionNames, (std::vector<std::string>{"main", "embed"}));
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0].name, "x");
  EXPECT_EQ(d.inputs[0].multiArrayConstraint.dataType, MultiArrayDataType::float32);
  EXPECT_EQ(d.inputs[0].multiArrayConstraint.shape, (std::vector<int64_t>{1, 4}));
  EXPECT_FALSE(d.inputs[0].multiArrayConstraint.hasShapeFlexibility());
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0].name, "probs");
  // Inputs and outputs are looked up separately: a name that belongs to the other side gives a
  // null pointer.
  EXPECT_EQ(d.input("probs"), nullptr);
  EXPECT_NE(d.output("probs"), nullptr);

  auto embedModel = Model::load(scratch / "two.mlmodelc", {ComputeUnits::cpuOnly, "embed"});
  const ModelDescription &e3 = embedModel->modelDescription();
  EXPECT_EQ(embedModel->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(e3.functionName, "embed");
  ASSERT_EQ(e3.inputs.size(), 1u);
  const auto &c = e3.inputs[0].multiArrayConstraint;
  EXPECT_EQ(c.dataType, MultiArrayDataType::int32);
  EXPECT_EQ(c.shape, (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(c.sizeRanges, (std::vector<SizeRange>{{1, 1}, {1, 64}}));
  // Bounds are inclusive, so 64 passes and 65 does not. The first dimension ranges from 1 to 1 and
  // refuses 2.
  EXPECT_TRUE(c.allows({1, 64}));
  EXPECT_FALSE(c.allows({1, 65}));
  EXPECT_FALSE(c.allows({2, 5}));
  EXPECT_EQ(e3.outputs[0].multiArrayConstraint.dataType, MultiArrayDataType::float16);
  EXPECT_EQ(e3.outputs[0].multiArrayConstraint.shape, (std::vector<int64_t>{1, -1, 2}));

  // Ids 2, 0 and -1 pick the table rows (5, 6), (1, 2) and again (5, 6). Passing three ids, not
  // the default five, shows that the flexible size also works when the model runs.
  const auto out = embedModel->prediction(
      {{"ids", MultiArray::fromInt32(std::vector<int32_t>{2, 0, -1}, {1, 3})}});
  EXPECT_EQ(out.at("e").shape(), (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ(out.at("e").floatValues(), (std::vector<float>{5, 6, 1, 2, 5, 6}));

  try {
    // An unknown function name is a mistake in the request, so the kind is parameters and not
    // invalidModel.
    Model::load(scratch / "two.mlmodelc", {ComputeUnits::all, "nope"});
    ADD_FAILURE() << "loaded";
  } catch (const ModelError &err) {
    EXPECT_EQ(err.kind(), ModelError::Kind::parameters);
    EXPECT_EQ(std::string(err.what()), "the model has no function named 'nope'");
  }
}

TEST(ModelLoadingTests, ReadsInt32AndFp32Blobs) {
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main", "ios16");
  auto x = f.input("x", fp32({3}));
  // Both constants go into the weight file, one as int32 and one as fp32. Indices 2, 0 and -2 take
  // 3, 1 and 2 from x; times 0.5, 2 and -1 that gives 1.5, 2 and -2.
  auto idx = f.intConstant("idx", int32({3}), {2, 0, -2}, modelwriter::Storage::blob);
  auto scale = f.constant("scale", fp32({3}), {0.5f, 2, -1}, modelwriter::Storage::blob);
  auto zero = f.scalar("zero", int32_t{0});
  auto g = f.op("gather", {{"axis", zero}, {"indices", idx}, {"x", x}}, "g", fp32({3}));
  f.output(f.op("mul", {{"x", g}, {"y", scale}}, "y", fp32({3})));
  program.write(scratch / "m.mlmodelc");
  const auto out =
      Model::load(scratch / "m.mlmodelc")->prediction(feedsOf({{"x", {3}, {1, 2, 3}}}));
  EXPECT_EQ(out.at("y").floatValues(), (std::vector<float>{1.5f, 2, -2}));
}

TEST(ModelLoadingTests, SeveralFunctionsWithoutMainNeedAName) {
  ScratchFolder scratch;
  Program program;
  for (const char *name : {"a", "b"}) {
    auto &f = program.function(name);
    f.output(f.input("x", fp32({1})));
  }
  program.write(scratch / "m.mlmodelc");
  // With two candidates and no main there is no default, so the load must fail and not pick one.
  try {
    Model::load(scratch / "m.mlmodelc");
    ADD_FAILURE() << "loaded";
  } catch (const ModelError &e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::parameters);
    EXPECT_NE(std::string(e.what()).find("none is called 'main'"), std::string::npos);
  }
  // The same folder loads once a name is given, so the failure above was about the choice and not
  // the files.
  EXPECT_EQ(Model::load(scratch / "m.mlmodelc", {ComputeUnits::all, "b"})
                ->modelDescription()
                .functionName,
            "b");
}

} // namespace
} // namespace vkl::mlrt::tests
