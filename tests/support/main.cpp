// The tests' main: GoogleTest's own, and a skip is a failure where it happens
// (SkipAllowed in tests/support/isolation.h says when it is not).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/isolation.h"

namespace {

// Runs before the result printer, so that what it prints and what the exit
// status says is already the failure.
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
  ::testing::TestEventListeners& listeners =
      ::testing::UnitTest::GetInstance()->listeners();
  ::testing::TestEventListener* printer =
      listeners.Release(listeners.default_result_printer());
  listeners.Append(new SkipsFail);
  if (printer != nullptr) listeners.Append(printer);
  return RUN_ALL_TESTS();
}
