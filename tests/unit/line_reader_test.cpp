#include "clients/resolve/echo_client.h"
#include "common/suite_constants.h"
#include "tests/support/payload.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Letters differ from their neighbours, so that a piece cut at the wrong place
// or shifted shows.
const std::string LINE_1023 = test::Letters(1023);
const std::string LINE_1024 = test::Letters(1024);
const std::string LINE_3000 = test::Letters(3000);

// A FILE that reads `input`, as the clients read their standard input.
class InputFile {
 public:
  explicit InputFile(const std::string& input) : bytes_(input) {
    // fmemopen wants a buffer of at least one byte, even for no input.
    bytes_.push_back('\0');
    file_ = fmemopen(bytes_.data(), input.size(), "r");
  }
  ~InputFile() {
    if (file_ != nullptr) fclose(file_);
  }
  FILE* get() const { return file_; }

 private:
  std::string bytes_;
  FILE* file_;
};

struct Piece {
  std::string text;
  bool ends_line;
};

struct PieceCase {
  const char* name;
  std::string input;
  int capacity;
  std::vector<Piece> pieces;  // then the end of the input
};

class ReadLinePieceTest : public ::testing::TestWithParam<PieceCase> {};

constexpr size_t GUARD_BYTES = 16;
constexpr char GUARD = 0x5a;

TEST_P(ReadLinePieceTest, GivesBackTheInputInPiecesThenItsEnd) {
  const PieceCase& row = GetParam();
  InputFile input(row.input);
  ASSERT_NE(input.get(), nullptr);
  const size_t capacity = static_cast<size_t>(row.capacity);
  std::vector<char> buffer(capacity + GUARD_BYTES, GUARD);
  for (size_t i = 0; i < row.pieces.size(); ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    LinePiece piece = ReadLinePiece(input.get(), buffer.data(), row.capacity);
    ASSERT_EQ(piece.length, static_cast<int>(row.pieces[i].text.size()));
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(piece.length)),
              row.pieces[i].text);
    EXPECT_EQ(buffer[static_cast<size_t>(piece.length)], '\0');
    EXPECT_EQ(piece.ends_line, row.pieces[i].ends_line);
  }
  LinePiece end = ReadLinePiece(input.get(), buffer.data(), row.capacity);
  EXPECT_EQ(end.length, -1);
  EXPECT_FALSE(end.ends_line);
  EXPECT_EQ(buffer[0], '\0');
  for (size_t i = capacity; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], GUARD) << "written past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadLinePieceTest,
    ::testing::ValuesIn(std::vector<PieceCase>{
        {"OneLine", "hello\n", 1024, {{"hello", true}}},
        {"LastLineWithoutLineFeed", "hello", 1024, {{"hello", false}}},
        {"NoInput", "", 1024, {}},
        {"EmptyLine", "\n", 1024, {{"", true}}},
        {"EmptyLinesBetweenLines",
         "\n\nx\n\n",
         1024,
         {{"", true}, {"", true}, {"x", true}, {"", true}}},
        {"CarriageReturnStays", "a\r\n\r\n", 1024, {{"a\r", true}, {"\r", true}}},
        {"NulStaysInThePiece",
         std::string("a\0b\n\0\n", 6),
         1024,
         {{std::string("a\0b", 3), true}, {std::string("\0", 1), true}}},
        // The line feed right after a full piece goes with it, or the next
        // call would read an empty line and end the client.
        {"LineOf1023FillsOnePiece",
         LINE_1023 + "\nnext\n",
         1024,
         {{LINE_1023, true}, {"next", true}}},
        {"LineOf1024GoesInTwoPieces",
         LINE_1024 + "\n",
         1024,
         {{LINE_1024.substr(0, 1023), false}, {LINE_1024.substr(1023), true}}},
        {"LongLineGoesInPiecesOf1023",
         LINE_3000 + "\n\n",
         1024,
         {{LINE_3000.substr(0, 1023), false},
          {LINE_3000.substr(1023, 1023), false},
          {LINE_3000.substr(2046), true},
          {"", true}}},
        {"LongLastLineWithoutLineFeed",
         LINE_3000.substr(0, 2000),
         1024,
         {{LINE_3000.substr(0, 1023), false},
          {LINE_3000.substr(1023, 977), false}}},
        {"SmallestCapacityTakesOneByteAPiece",
         "abc\nd",
         2,
         {{"a", false}, {"b", false}, {"c", true}, {"d", false}}},
        {"FullPieceAtTheEndOfTheInput", "ab", 3, {{"ab", false}}},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Below 2 there is no room for a byte beside the terminator: the first byte
// read would be written past the buffer.
TEST(ReadLinePiece, AbortsBelowACapacityOfTwo) {
  for (int capacity : {1, 0, -1}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    InputFile input("abc\n");
    char buffer[1] = {GUARD};
    EXPECT_EXIT(ReadLinePiece(input.get(), buffer, capacity),
                ::testing::KilledBySignal(SIGABRT), "");
  }
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> texts;  // then END_OF_INPUT
};

class NextLineToSendTest : public ::testing::TestWithParam<LineCase> {};

// What each client's main acts on: the text to send, an empty line, or the
// end of the input.
TEST_P(NextLineToSendTest, GivesEachTextThenTheEndOfTheInput) {
  const LineCase& row = GetParam();
  InputFile input(row.input);
  ASSERT_NE(input.get(), nullptr);
  std::vector<char> buffer(ECHO_BUFFER_SIZE + 1);
  LineReader reader{input.get()};
  for (size_t i = 0; i < row.texts.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    int length = NextLineToSend(&reader, buffer.data());
    ASSERT_EQ(length, static_cast<int>(row.texts[i].size()));
    EXPECT_EQ(std::string(buffer.data()), row.texts[i]);
  }
  EXPECT_EQ(NextLineToSend(&reader, buffer.data()), END_OF_INPUT);
  EXPECT_EQ(NextLineToSend(&reader, buffer.data()), END_OF_INPUT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextLineToSendTest,
    ::testing::ValuesIn(std::vector<LineCase>{
        {"LineThenEmptyLine", "hello\n\nafter\n", {"hello", "", "after"}},
        {"NoInput", "", {}},
        {"LastLineWithoutLineFeed", "x", {"x"}},
        {"OnlyACarriageReturnIsNoEmptyLine", "\r\n", {"\r"}},
        {"TextEndsAtItsFirstNul", std::string("ab\0cd\n", 6), {"ab"}},
        {"LeadingNulMakesAnEmptyLine", std::string("\0ab\n", 4), {""}},
        {"LongLineGoesInPiecesOf1023",
         LINE_3000 + "\n",
         {LINE_3000.substr(0, 1023), LINE_3000.substr(1023, 1023),
          LINE_3000.substr(2046)}},
        // A line's later pieces belong to it: a NUL that begins one ends the
        // line's text, not the input, and is no empty line.
        {"NulBeginningALaterPieceEndsOnlyThatLine",
         LINE_1023 + std::string("\0tail\nsecond line\nthird line\n", 29),
         {LINE_1023, "second line", "third line"}},
        {"NulEndsALongLineTextAndItsRestIsNotSent",
         std::string("xxxxx\0", 6) + std::string(2000, 'y') + "\nnext\n",
         {"xxxxx", "next"}},
        {"NulInALaterPieceEndsTheTextThere",
         LINE_3000.substr(0, 1100) + std::string(1, '\0') +
             LINE_3000.substr(1101, 1899) + "\nnext\n",
         {LINE_3000.substr(0, 1023), LINE_3000.substr(1023, 77), "next"}},
        {"NulRightAfterAFullPieceEndingTheInput",
         LINE_1023 + std::string("\0", 1),
         {LINE_1023}},
        {"LongLineBeginningWithNulIsOneEmptyLine",
         std::string("\0", 1) + LINE_3000 + "\nafter\n",
         {"", "after"}},
        {"NulThenLineFeedEndsTheLineThere",
         std::string("ab\0\ncd\n", 7),
         {"ab", "cd"}},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
