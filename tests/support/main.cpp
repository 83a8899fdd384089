// The tests' main: GoogleTest's own, and a skip is a failure where it happens
// (SkipAllowed in tests/support/isolation.h says when it is not).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/isolation.h"

namespace {

// GoogleTest tells the end of a test to its listeners last-added first, so
// this one, added after the result printer, runs before it: what the printer
// shows (and CTest reads) is already the failure.
class SkipsFail : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i)
      if (result.GetTestPartResult(i).skipped())
        reason += result.GetTestPartResult(i).message();
    const char* accepted = getenv("SUITE_ALLOW_SKIPS");
    if (test::SkipAllowed(reason, test::IsHostRoot(),
                          accepted != nullptr && std::string(accepted) == "1"))
      return;
    ADD_FAILURE() << "the test was skipped (" << reason
                  << "); a skip fails the run unless SUITE_ALLOW_SKIPS=1";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipsFail);
  return RUN_ALL_TESTS();
}
