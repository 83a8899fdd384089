// The tests' main: GoogleTest's own, where a skip is a failure where it
// happens (SkipAllowed in tests/support/isolation.h says when it is not), and
// so is a process that the test started and left running.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/isolation.h"
#include "tests/support/reaper.h"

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
                          test::ProgramPrefixCommand(),
                          accepted != nullptr && std::string(accepted) == "1"))
      return;
    ADD_FAILURE() << "the test was skipped (" << reason
                  << "); a skip fails the run unless SUITE_ALLOW_SKIPS=1";
  }
};

// The process is a child subreaper, so that whatever a test starts stays
// below it (tests/support/reaper.h); a test that sets the flag for itself and
// clears it after gets it back here.
class LeftoversFail : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string error = test::BecomeSubreaper();
    if (!error.empty()) ADD_FAILURE() << error;
  }

  // After the fixture is gone, with every Program in it stopped and reaped.
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const std::string& process : test::EndLeftovers())
      ADD_FAILURE() << "the test left a process running, now killed: "
                    << process;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners =
      ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new SkipsFail);
  listeners.Append(new LeftoversFail);
  return RUN_ALL_TESTS();
}
