// Every server's start that goes wrong: the port taken or refused, no
// services entry to fall back on, no right to the default port. The server
// prints its start-up lines up to the failing step, reports it (or says why
// it has no port) and ends with status 1.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using test::PORT;

struct StartFailure {
  std::string name;  // the program's and the failure's
  test::SuiteProgram server;
  test::StartOptions options;
  bool port_taken;
  std::string services;  // empty: the system's own
  std::string output_after_socket_line;
  std::string errors;
};

void PrintTo(const StartFailure& row, std::ostream* out) { *out << row.name; }

std::vector<StartFailure> StartFailures() {
  using test::ServicesFile;
  std::vector<StartFailure> rows;
  for (const test::SuiteProgram& server : test::ProgramsServing(
           {test::Serves::TCP_ECHO, test::Serves::UDP_ECHO})) {
    const std::string protocol = test::Protocol(server);
    const bool tcp = server.serves == test::Serves::TCP_ECHO;
    auto add = [&](const char* failure, test::StartOptions options,
                   bool port_taken, std::string services, std::string output,
                   std::string errors) {
      rows.push_back({server.name + std::string(failure), server,
                      std::move(options), port_taken, std::move(services),
                      std::move(output), std::move(errors)});
    };
    add("PrivilegedPortUnprivileged", {.unprivileged = true}, false,
        ServicesFile(7, 7), test::DefaultPortLine(7),
        protocol + " bind(): Permission denied\n");
    add("PortInUse", {.args = test::Arguments(server)}, true, "",
        test::PortLine(PORT), protocol + " bind(): Address already in use\n");
    add("NoEchoEntry", {}, false, tcp ? ServicesFile(0, 7) : ServicesFile(7, 0),
        test::NotListed(protocol), "");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"65535", "ignored"}, {"0"}})
      add(args[0] == "0" ? "Argument0AndNoEchoEntry"
                         : "RejectedArgumentAndNoEchoEntry",
          {.args = args}, false, ServicesFile(0, 0),
          test::REJECTED_PORT + test::NotListed(protocol), "");
  }
  // Mossek waits in accept(), which Linux fails for want of a descriptor
  // before it waits for a connection, so none is needed. Not root: root
  // would end before, unable to read the user database to give itself up.
  const test::SuiteProgram& mossek = test::ProgramNamed("Mossek");
  rows.push_back({"MossekNoDescriptorForAConnection",
                  mossek,
                  {.args = test::Arguments(mossek),
                   .unprivileged = true,
                   .descriptor_limit = 4},  // the standard streams and 3
                  false,
                  "",
                  test::PortLine(PORT),
                  "accept(): Too many open files\n"});
  return rows;
}

class StartFailureTest : public test::NetworkTest,
                         public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, ReportsAndEndsWithStatus1) {
  const StartFailure& row = GetParam();
  if (row.options.descriptor_limit != 0) {
    SKIP_UNDER_PREFIX("valgrind", "a descriptor limit too low for valgrind");
    SKIP_UNDER_PREFIX("strace", "a descriptor limit too low for the tracer");
  }
  if (!row.services.empty())
    test::ReplaceSystemFile("/etc/services", row.services);
  test::ScopedFd holder;
  if (row.port_taken)
    holder = row.server.serves == test::Serves::TCP_ECHO ? test::ListenTcp()
                                                         : test::BindUdp(PORT);
  test::Program server(row.server.path(), row.options);
  EXPECT_TRUE(test::ExitedWith(server.Wait(), 1));
  EXPECT_EQ(server.Output(),
            test::OpeningLines(row.server) + row.output_after_socket_line);
  EXPECT_EQ(server.Errors(), row.errors);
}

INSTANTIATE_TEST_SUITE_P(Servers, StartFailureTest,
                         ::testing::ValuesIn(StartFailures()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
