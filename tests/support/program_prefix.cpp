/*
 * Splits SUITE_PROGRAM_PREFIX at white space on the first call and keeps the words, so a later
 * change to it or to PATH has no effect; the other functions answer from those words.
 */
#include "tests/support/program_prefix.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

namespace test {

const std::vector<std::string>& ProgramPrefix() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> found;
    const char* given = getenv("SUITE_PROGRAM_PREFIX");
    std::istringstream text(given != nullptr ? given : "");
    for (std::string word; text >> word;) found.push_back(word);
    // A command with a slash is kept as given. A bare one takes the first executable match on
    // PATH, so "valgrind" may become "/usr/bin/valgrind"; with no match it stays bare.
    if (found.empty() || found[0].find('/') != std::string::npos) return found;
    std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');) {
      std::string candidate = folder + "/" + found[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        found[0] = candidate;
        break;
      }
    }
    return found;
  }();
  return words;
}

bool ProgramsRunUnderAPrefix() { return !ProgramPrefix().empty(); }

std::string ProgramPrefixCommand() {
  if (!ProgramsRunUnderAPrefix()) return "";
  return std::filesystem::path(ProgramPrefix()[0]).filename();
}

bool ProgramsRunUnderValgrind() { return ProgramPrefixCommand() == "valgrind"; }

}  // namespace test
