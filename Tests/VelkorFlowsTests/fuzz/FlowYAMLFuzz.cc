// libFuzzer target for the YAML node layer and `--set` texts (built with clang++-14
// -fsanitize=fuzzer,address) and the same entry point for the g++-built random-input test.

#include "FlowYAMLFuzz.hpp"

#include "VelkorFlows/Param.hpp"
#include "VelkorFlows/YAMLEmitter.hpp"
#include "VelkorFlows/YAMLNodes.hpp"
#include "VelkorFlows/YAMLTypes.hpp"

#include <new>
#include <string_view>

namespace {

// Documents with more nodes than this (aliases followed) are not converted: the flow reader
// refuses them before converting, and a copy per alias use would only measure memory.
constexpr std::size_t kMaxConvertedNodes = 100000;

void exercise(const vkl::flows::yaml::Document &document) {
  using namespace vkl::flows::yaml;
  for (NodeId id = 0; id < document.nodeCount(); ++id)
    readScalar(document, id);
  if (document.countNodes(document.root(), kMaxConvertedNodes) <= kMaxConvertedNodes)
    vkl::flows::Param::from(document, document.root());
  std::string written;
  try {
    written = emit(document);
  } catch (const EmitError &) {
    return; // aliases and text libyaml will not write
  }
  // A lone empty scalar has no text of its own without a document marker.
  const NodeId root = document.resolved(document.root());
  const bool blank = document.kind(root) == NodeKind::scalar && document.text(root).empty();
  try {
    if (parse(written).documents.size() != (blank && written == "\n" ? 0u : 1u))
      __builtin_trap();
  } catch (const ParseError &) {
    __builtin_trap();
  }
}

} // namespace

FuzzOutcome fuzzFlowYAML(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  FuzzOutcome outcome = FuzzOutcome::refused;
  try {
    for (const vkl::flows::yaml::Document &document : vkl::flows::yaml::parse(text).documents)
      exercise(document);
    outcome = FuzzOutcome::parsed;
  } catch (const vkl::flows::yaml::ParseError &) {
  } catch (const std::bad_alloc &) {
  }
  vkl::flows::Param::parse(text);
  return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzFlowYAML(data, size);
  return 0;
}
