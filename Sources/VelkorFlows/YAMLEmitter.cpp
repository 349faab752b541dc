#include "VelkorFlows/YAMLEmitter.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "VelkorFlows/YAMLTypes.hpp"

#include <yaml.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace vkl::flows::yaml {
namespace {

constexpr int kIndent = 2;
constexpr int kLineWidth = 100;
constexpr std::string_view kEndMarker = "...\n";

yaml_scalar_style_t libyamlStyle(ScalarStyle style) {
  switch (style) {
  case ScalarStyle::plain:
    return YAML_PLAIN_SCALAR_STYLE;
  case ScalarStyle::singleQuoted:
    return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  case ScalarStyle::doubleQuoted:
    return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  case ScalarStyle::literal:
    return YAML_LITERAL_SCALAR_STYLE;
  case ScalarStyle::folded:
    return YAML_FOLDED_SCALAR_STYLE;
  case ScalarStyle::any:
    break;
  }
  return YAML_ANY_SCALAR_STYLE;
}

// libyaml's event constructors fail only when memory runs out.
void made(int ok) {
  if (!ok)
    throw std::bad_alloc();
}

int appendOutput(void *data, unsigned char *buffer, size_t size) {
  static_cast<std::string *>(data)->append(reinterpret_cast<const char *>(buffer), size);
  return 1;
}

yaml_char_t *bytes(std::string_view text) {
  // libyaml copies the value and never writes through this pointer.
  return reinterpret_cast<yaml_char_t *>(const_cast<char *>(text.data()));
}

class Emitter {
public:
  explicit Emitter(const Document &document) : document_(document) {
    if (!yaml_emitter_initialize(&emitter_))
      throw std::bad_alloc();
    yaml_emitter_set_output(&emitter_, appendOutput, &out_);
    yaml_emitter_set_canonical(&emitter_, 0);
    yaml_emitter_set_indent(&emitter_, kIndent);
    yaml_emitter_set_width(&emitter_, kLineWidth);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter &) = delete;
  Emitter &operator=(const Emitter &) = delete;

  std::string run() {
    yaml_event_t event;
    made(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING));
    send(event);
    // An empty plain root is written as nothing at all, which reads back as no document: that
    // document alone keeps its start marker.
    const bool implicitStart = !isEmptyPlain(document_.root());
    made(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, implicitStart));
    send(event);
    writeTree(document_.root());
    made(yaml_document_end_event_initialize(&event, 1));
    send(event);
    made(yaml_stream_end_event_initialize(&event));
    send(event);
    if (!yaml_emitter_flush(&emitter_))
      fail();
    // libyaml ends a stream whose last scalar is open-ended (a root scalar, a block that keeps
    // its final line breaks) with a document end marker. With one document and nothing after
    // it, the marker changes nothing a reader sees.
    if (out_.ends_with(kEndMarker) &&
        (out_.size() == kEndMarker.size() || out_[out_.size() - kEndMarker.size() - 1] == '\n'))
      out_.resize(out_.size() - kEndMarker.size());
    return std::move(out_);
  }

private:
  bool isEmptyPlain(NodeId id) const {
    const ScalarStyle style = document_.style(id);
    return document_.kind(id) == NodeKind::scalar && document_.text(id).empty() &&
           (style == ScalarStyle::any || style == ScalarStyle::plain);
  }

  // A collection being written and how many of its children are out.
  struct Frame {
    NodeId id;
    std::size_t next = 0;
  };

  void send(yaml_event_t &event) {
    // yaml_emitter_emit takes the event over, whether it succeeds or not.
    if (!yaml_emitter_emit(&emitter_, &event))
      fail();
  }

  [[noreturn]] void fail() {
    throw EmitError(emitter_.problem ? emitter_.problem : "the YAML text could not be written");
  }

  // Depth-first with a stack of our own, so the depth of a built document does not matter.
  void writeTree(NodeId root) {
    std::vector<Frame> stack;
    if (start(root))
      stack.push_back(Frame{root});
    while (!stack.empty()) {
      Frame &frame = stack.back();
      const NodeId child = nextChild(frame);
      if (child == kDone) {
        end(frame.id);
        stack.pop_back();
      } else if (start(child)) {
        stack.push_back(Frame{child});
      }
    }
  }

  static constexpr NodeId kDone = static_cast<NodeId>(-1);

  NodeId nextChild(Frame &frame) const {
    if (document_.kind(frame.id) == NodeKind::sequence) {
      const auto items = document_.items(frame.id);
      return frame.next < items.size() ? items[frame.next++] : kDone;
    }
    const auto pairs = document_.pairs(frame.id);
    if (frame.next >= pairs.size() * 2)
      return kDone;
    const Pair &pair = pairs[frame.next / 2];
    return frame.next++ % 2 == 0 ? pair.key : pair.value;
  }

  // Writes a scalar whole, or opens a collection; true when the node's children follow.
  bool start(NodeId id) {
    yaml_event_t event;
    switch (document_.kind(id)) {
    case NodeKind::scalar: {
      const std::string_view text = document_.text(id);
      if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw EmitError("a text is too long to be written");
      // libyaml refuses such a text the way it reports running out of memory.
      if (!isValidUTF8(text))
        throw EmitError("a text is not UTF-8");
      made(yaml_scalar_event_initialize(&event, nullptr, nullptr, bytes(text),
                                        static_cast<int>(text.size()), 1, 1,
                                        libyamlStyle(document_.style(id))));
      send(event);
      return false;
    }
    case NodeKind::sequence:
      made(yaml_sequence_start_event_initialize(
          &event, nullptr, nullptr, 1,
          document_.items(id).empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE));
      send(event);
      return true;
    case NodeKind::mapping:
      made(yaml_mapping_start_event_initialize(
          &event, nullptr, nullptr, 1,
          document_.pairs(id).empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE));
      send(event);
      return true;
    case NodeKind::alias:
      break;
    }
    throw EmitError("an alias cannot be written");
  }

  void end(NodeId id) {
    yaml_event_t event;
    if (document_.kind(id) == NodeKind::sequence)
      made(yaml_sequence_end_event_initialize(&event));
    else
      made(yaml_mapping_end_event_initialize(&event));
    send(event);
  }

  const Document &document_;
  yaml_emitter_t emitter_;
  std::string out_;
};

} // namespace

ScalarStyle textStyle(std::string_view text) {
  if (text.find('\n') != std::string_view::npos)
    return ScalarStyle::literal;
  if (plainType(text) != ScalarType::text)
    return ScalarStyle::doubleQuoted;
  return ScalarStyle::any;
}

std::string emit(const Document &document) {
  if (!document.hasRoot())
    throw std::out_of_range("the YAML document has no root");
  return Emitter(document).run();
}

} // namespace vkl::flows::yaml
