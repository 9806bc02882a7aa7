/*
 * Throws errors of several kinds and checks the short cause text that cause_of reads from the
 * caught exception: the one given to Error, one derived from a system error's code, or an empty
 * text.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace tonwart {
namespace {

TEST(ErrorCause, SetWhereThrownAndTakenFromSystemErrors) {
  const auto cause = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return cause_of(std::current_exception());
    }
    // Matches none of the texts expected below, so a thrower that returns normally fails its
    // check.
    return std::string("nothing thrown");
  };
  EXPECT_EQ(cause([] { throw Error("Das Band ist gerissen", "timeout"); }), "timeout");
  EXPECT_EQ(cause([] { throw Error("ohne Grund"); }), "");
  EXPECT_EQ(cause([] { throw std::system_error(ENOENT, std::generic_category(), "x"); }), "missing");
  EXPECT_EQ(cause([] { throw std::system_error(EACCES, std::system_category(), "x"); }), "no_permission");
  EXPECT_EQ(cause([] { throw std::system_error(EIO, std::generic_category(), "x"); }), "io");
  EXPECT_EQ(cause([] { throw std::system_error(EBADF, std::generic_category(), "x"); }), "");
  EXPECT_EQ(cause([] { throw std::runtime_error("fremd"); }), "");
}

}  // namespace
}  // namespace tonwart
