// ExpectThrows: a failure is part of the behaviour, so its test checks the exception's exact type and
// its exact message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "rtl/Exceptions.h"
#include "rtl/Text.h"

using namespace azip;

namespace testsupport {

// ExpectThrows: `action` throws exactly E (not a kind derived from it) with `message`.
template <typename E>
void ExpectThrows(const std::function<void()>& action, const String& message) {
  try {
    action();
    ADD_FAILURE() << "nothing thrown, expected: " << rtl::ToUtf8(message);
  } catch (const E& e) {
    EXPECT_EQ(typeid(e), typeid(E)) << "threw " << typeid(e).name() << ": " << e.what();
    EXPECT_EQ(rtl::ToUtf8(e.Message()), rtl::ToUtf8(message));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << typeid(e).name() << ": " << e.what();
  }
}

}  // namespace testsupport
