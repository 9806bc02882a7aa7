// The log keeps one record a line, whatever the logged values hold.
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/strings.h"

using namespace tonwart;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, ControlCharactersInValuesCannotForgeARecord) {
  // The process id in the folder name keeps test runs that overlap from writing to one log, and
  // clearing the folder first keeps old lines from shifting the indices checked below.
  const auto dir = std::filesystem::temp_directory_path() / ("tonwart-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto file = dir / "Tonwart.log";
  log::setup(file, false);
  // The value holds a line break followed by text shaped like a whole record, then a carriage
  // return and a terminal sequence that erases a line.
  const std::string name = "a.mp3\n2026-01-01 00:00:00,000 ERROR tonwart: forged\r\x1b[2K";
  log::get("fingerprint")->warn("Fingerprint of {} failed", name);
  try {
    throw Error("cannot read " + name);
  } catch (...) {
    log::exception(log::get("jobs"), "the run failed on " + name, std::current_exception());
  }
  log::flush();

  const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} [A-Z]+ [a-z]+: .*)");
  const auto lines = lines_of(file);
  ASSERT_GE(lines.size(), 3u);
  // The time stamp takes 23 characters and the space after it one, so the text compared starts at
  // index 24.
  EXPECT_EQ(
      lines[0].substr(24),
      R"(WARNING fingerprint: Fingerprint of a.mp3\n2026-01-01 00:00:00,000 ERROR tonwart: forged\r\x1b[2K failed)");
  // The failure's record keeps its trace on lines of their own, and only its first line is a record.
  EXPECT_TRUE(std::regex_match(lines[1], record)) << lines[1];
  EXPECT_NE(lines[1].find(R"(the run failed on a.mp3\n2026)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "Traceback (innermost first):");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_FALSE(std::regex_match(lines[i], record)) << lines[i];
  EXPECT_NE(lines.back().find(R"(cannot read a.mp3\n2026-01-01)"), std::string::npos) << lines.back();
  std::filesystem::remove_all(dir);
}

TEST(Strings, EscapeControlsWritesEveryControlCharacterVisibly) {
  EXPECT_EQ(strings::escape_controls("plain ä/Ω"), "plain ä/Ω");
  // The length 8 is given because the literal holds a zero byte: without it the string would end
  // after six characters and neither the zero byte nor the "x" would be tested.
  EXPECT_EQ(strings::escape_controls(std::string("\n\r\t\x01\x1f\x7f\0x", 8)), R"(\n\r\t\x01\x1f\x7f\x00x)");
}

}  // namespace
