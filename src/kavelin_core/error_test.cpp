#include "kavelin_core/error.hpp"

#include <gtest/gtest.h>

namespace kavelin_core {
namespace {

TEST(ErrorTest, KindNamesAndCodes) {
  const char* const names[kErrorKindCount] = {
      "ObjectiveError",         "SamplerError",           "StorageError",
      "DuplicatedStudy",        "StudyNotFound",          "TrialNotFound",
      "TrialDiscarded",         "AttrNotFound",           "TrialQueueEmpty",
      "AttrOverwriteNotAllowed", "InvalidObjectiveValues", "TrialAlreadyFinished",
      "UnsupportedSearchSpace", "UnsupportedMultiObjective", "NoCompletedTrial",
      "IncompatibleDistribution", "InvalidFixedParam",    "MissingDependency",
      "Unexpected",             "ImportanceEvaluatorError",
  };
  for (int code = 0; code < kErrorKindCount; ++code) {
    EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(code)), names[code]);
  }
  EXPECT_EQ(static_cast<int>(ErrorKind::IncompatibleDistribution), 15);
  EXPECT_EQ(static_cast<int>(ErrorKind::Unexpected), 18);
  EXPECT_THROW(error_kind_name(static_cast<ErrorKind>(kErrorKindCount)), ProgramError);
}

TEST(ErrorTest, TextForm) {
  const Location at{"kavelin_core/x.cpp", 12, 7};
  EXPECT_EQ(Error(ErrorKind::StudyNotFound, "", at).to_string(),
            "StudyNotFound (at kavelin_core/x.cpp:12)");  // column never printed
  EXPECT_EQ(Error(ErrorKind::StorageError, "values should not contain NaN.", at).to_string(),
            "StorageError: values should not contain NaN. (at kavelin_core/x.cpp:12)");
  EXPECT_EQ(Error(ErrorKind::Unexpected, " ", at).to_string(),
            "Unexpected:   (at kavelin_core/x.cpp:12)");  // only the empty message is special
}

TEST(ErrorTest, LocationIsWhereTheErrorWasMade) {
  const int line = __LINE__ + 1;
  auto result = [] () -> Result<int> { return fail(ErrorKind::TrialNotFound); }();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().location.line, static_cast<std::uint32_t>(line));
  // The build maps the source prefix away, so the path starts at the component folder.
  EXPECT_EQ(std::string_view(result.error().location.file), "kavelin_core/error_test.cpp");
  EXPECT_EQ(result.error().message, "");
}

}  // namespace
}  // namespace kavelin_core
