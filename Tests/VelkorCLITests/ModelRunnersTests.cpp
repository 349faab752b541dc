// The registration table of the model runners: every runner it makes answers as the registry row
// of its id, which the catalog pages, `schema` and the verbs' option checks read.

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorRunners/ModelRunners.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vkl::test {
namespace {

TEST(ModelRunnersTests, EveryRunnerAnswersAsItsRegistryRow) {
  const std::vector<RunnerMaker> &makers = modelRunners();
  ASSERT_EQ(makers.size(), Runners::table().size());
  for (const RunnerMaker &maker : makers) {
    SCOPED_TRACE(maker.id);
    const auto row = std::find_if(Runners::table().begin(), Runners::table().end(),
                                  [&](const RunnerRow &r) { return r.id == maker.id; });
    ASSERT_NE(row, Runners::table().end());
    const std::shared_ptr<const ModelRunner> runner = maker.make();
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->id(), row->id);
    EXPECT_EQ(runner->inputKind(), row->inputKind);
    EXPECT_EQ(runner->emits(), row->emits);
    EXPECT_EQ(runner->accepts(), row->accepts);
    EXPECT_EQ(runner->options(), row->options);
    // Only the photo runner answers questions about a set of inputs.
    EXPECT_EQ(dynamic_cast<const SetRunner *>(runner.get()) != nullptr, maker.id == "lumek");
  }
}

} // namespace
} // namespace vkl::test
