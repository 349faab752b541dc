/*
 * Checks a prediction's arrays against the model's declared features before the runtime sees them.
 * predict() walks the declared inputs, then the supplied output backings, and calls the virtual
 * run() only when both walks pass. The private model class implements run() by forwarding to an
 * mlrt::Model, and the private loader wraps each model it opens in that class.
 */
#include "Sayla/CompiledModel.hpp"

#include "MLRuntime/ModelError.hpp"

#include <string>

namespace vkl::sayla {
namespace {

std::string shapeText(const std::vector<std::int64_t> &shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The ranks must be equal, and -1 in the constraint matches any length: [-1, 640] takes [4, 640]
// but neither [4, 320] nor [640].
bool outputAllows(const mlrt::MultiArrayConstraint &constraint,
                  const std::vector<std::int64_t> &shape) {
  if (constraint.shape.size() != shape.size())
    return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (constraint.shape[i] != -1 && constraint.shape[i] != shape[i])
      return false;
  return true;
}

// Never returns, so predict() may use `found` and `output` straight after the tests that call it.
[[noreturn]] void refuse(const std::string &message) {
  throw mlrt::ModelError(mlrt::ModelError::Kind::featureType, message);
}

class RuntimeModel final : public CompiledModel {
public:
  explicit RuntimeModel(std::shared_ptr<mlrt::Model> model) : model_(std::move(model)) {}
  const mlrt::ModelDescription &description() const override { return model_->modelDescription(); }
  const mlrt::ModelConfiguration &configuration() const override { return model_->configuration(); }

protected:
  void run(const mlrt::FeatureDictionary &inputs,
           const mlrt::PredictionOptions &options) const override {
    model_->prediction(inputs, options);
  }

private:
  std::shared_ptr<mlrt::Model> model_;
};

class RuntimeLoader final : public ModelLoader {
public:
  std::shared_ptr<const CompiledModel>
  load(const std::filesystem::path &folder,
       const mlrt::ModelConfiguration &configuration) const override {
    return std::make_shared<RuntimeModel>(mlrt::Model::load(folder, configuration));
  }
};

} // namespace

void CompiledModel::predict(const mlrt::FeatureDictionary &inputs,
                            const mlrt::PredictionOptions &options) const {
  const auto &model = description();
  // Walks what the model declares, so an extra entry in `inputs` is not refused here.
  for (const auto &input : model.inputs) {
    const auto found = inputs.find(input.name);
    if (found == inputs.end())
      refuse("missing input \"" + input.name + "\"");
    if (!input.multiArrayConstraint.allows(found->second.shape()))
      refuse("input \"" + input.name + "\" has shape " + shapeText(found->second.shape()) +
             ", expected " + shapeText(input.multiArrayConstraint.shape));
  }
  // Walks what the caller supplied, so an output without a backing is not reported by this loop.
  for (const auto &[name, backing] : options.outputBackings) {
    const auto *output = model.output(name);
    if (!output)
      refuse("output backing \"" + name + "\" names no output");
    // Type comes before shape: a backing wrong in both is reported by its type.
    if (backing.dataType() != output->multiArrayConstraint.dataType)
      refuse("output backing \"" + name + "\" is " + std::string(textValue(backing.dataType())) +
             ", expected " + std::string(textValue(output->multiArrayConstraint.dataType)));
    if (!outputAllows(output->multiArrayConstraint, backing.shape()))
      refuse("output backing \"" + name + "\" has shape " + shapeText(backing.shape()) +
             ", expected " + shapeText(output->multiArrayConstraint.shape));
  }
  run(inputs, options);
}

std::shared_ptr<const ModelLoader> ModelLoader::runtime() {
  // A function-local static is built once even when first calls race; every caller then shares the
  // one loader, which holds no state.
  static const std::shared_ptr<const ModelLoader> loader = std::make_shared<RuntimeLoader>();
  return loader;
}

} // namespace vkl::sayla
