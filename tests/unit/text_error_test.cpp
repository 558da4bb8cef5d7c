/*
 * Checks how a captured exception becomes an Error that tests true, its message prefixed with the
 * given context.
 */
#include "text/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Error, FromExceptionKeepsItsText) {
    const text::Error standard =
        text::errorFromException("accept loop", std::make_exception_ptr(std::runtime_error("too many open files")));
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard.message(), "accept loop: too many open files");

    // An int carries no what() text, so a fixed phrase takes its place.
    const text::Error other = text::errorFromException("accept loop", std::make_exception_ptr(42));
    ASSERT_TRUE(other);
    EXPECT_EQ(other.message(), "accept loop: unknown exception");
}

}  // namespace
