#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vkl::testing {

// A temporary folder removed with the object.
class TemporaryFolder {
public:
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vkl-inference-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Writes `folder/name.mlmodelc/model.mil` holding `program` and returns the model folder.
inline std::filesystem::path writeModel(const std::filesystem::path &folder,
                                        const std::string &name, const std::string &program) {
  const auto model = folder / (name + ".mlmodelc");
  std::filesystem::create_directories(model);
  std::ofstream(model / "model.mil") << program;
  return model;
}

// y = x + x over float32 [1, 4], with an int32 passthrough `ids` -> `same`.
inline const char *kDoubler = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<int32, [2, 3]> ids) {
            tensor<fp32, [1, 4]> y = add(x = x, y = x)[name = string("y")];
            tensor<int32, [2, 3]> same = identity(x = ids)[name = string("same")];
        } -> (y, same);
}
)";

// Two functions over a float16 input: "double" gives 2x, "triple" gives 3x, both as float32.
inline const char *kTwoFunctions = R"(program(1.3)
{
    func double<ios18>(tensor<fp16, [1, 3]> x) {
            fp16 two = const()[name = string("two"), val = fp16(2.0)];
            tensor<fp16, [1, 3]> y16 = mul(x = x, y = two)[name = string("y16")];
            string to32 = const()[name = string("to32"), val = string("fp32")];
            tensor<fp32, [1, 3]> y = cast(dtype = to32, x = y16)[name = string("y")];
        } -> (y);
    func triple<ios18>(tensor<fp16, [1, 3]> x) {
            fp16 three = const()[name = string("three"), val = fp16(3.0)];
            tensor<fp16, [1, 3]> y16 = mul(x = x, y = three)[name = string("y16")];
            string to32 = const()[name = string("to32"), val = string("fp32")];
            tensor<fp32, [1, 3]> y = cast(dtype = to32, x = y16)[name = string("y")];
        } -> (y);
}
)";

} // namespace vkl::testing
