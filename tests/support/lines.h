// Splitting what a program printed into lines, for the tests that look at
// some of its lines rather than all of its output at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

// The lines of `text`, each without its line end; a last piece that has
// none counts as a line too.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The lines of `text` that begin with `prefix`.
inline std::vector<std::string> LinesStartingWith(std::string_view text,
                                                  std::string_view prefix) {
  std::vector<std::string> lines;
  for (std::string& line : SplitLines(text))
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
  return lines;
}

// How often `part` occurs in `text`, not overlapping.
inline size_t CountOf(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

}  // namespace test
