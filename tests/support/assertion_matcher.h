// Expects an Assertion whose message ends in a given tail (the location part
// before it names the build's source path and line).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "infra/util/vardex_exception.h"

template <typename Fn>
void ExpectAssertion(Fn fn, const std::string& tail) {
  try {
    fn();
    ADD_FAILURE() << "no assertion, expected one ending in: " << tail;
  } catch (const Assertion& e) {
    const std::string msg = e.what();
    EXPECT_TRUE(msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
        << "message: " << msg << "\nexpected tail: " << tail;
  }
}
