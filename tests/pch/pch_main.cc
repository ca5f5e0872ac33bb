// The program that builds the test programs' shared precompiled header; its
// one test shows that the header works.
#include <gtest/gtest.h>

TEST(PrecompiledHeader, Builds) { SUCCEED(); }
