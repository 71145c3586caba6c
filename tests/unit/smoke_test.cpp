#include <gtest/gtest.h>

#include "core/logger.hpp"

TEST(Smoke, QuotesPlainWord) { EXPECT_EQ(kestrune::quoteLogValue("Hello"), "Hello"); }
