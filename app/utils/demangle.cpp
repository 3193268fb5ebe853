/*
 * Turns type information into readable names through the C++ ABI's demangler.
 */
#include "app/utils/demangle.h"

#include <cxxabi.h>

#include <cstdlib>

namespace tarnwick {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : type.name();
  // The demangler allocates its result with malloc; after a failure name is null, which free
  // accepts.
  std::free(name);
  return out;
}

std::string current_exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangled_type_name(*type) : "unknown exception";
}

}  // namespace tarnwick
