/*
 * Checks that type names come out readable, both from a typeid and for the exception being
 * handled, including a thrown int that has no class.
 */
#include "app/utils/demangle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

using namespace tarnwick;

namespace {

struct LocalFailure {};

TEST(Demangle, NamesTypesAsWrittenInSource) {
  EXPECT_EQ(demangled_type_name(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(demangled_type_name(typeid(std::system_error)), "std::system_error");
  EXPECT_EQ(demangled_type_name(typeid(LocalFailure)), "(anonymous namespace)::LocalFailure");

  // No handler is active at this point, so there is no exception to name and the fixed text is
  // returned.
  EXPECT_EQ(current_exception_type_name(), "unknown exception");
  try {
    throw std::invalid_argument("x");
  } catch (...) {
    EXPECT_EQ(current_exception_type_name(), "std::invalid_argument");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(current_exception_type_name(), "int");
  }
}

}  // namespace
