// Readable C++ type names for failure reports: "std::runtime_error", not "St13runtime_error".
#pragma once

#include <string>
#include <typeinfo>

namespace tarnwick {

// The demangled name of `type`, or its raw name when the ABI cannot demangle it.
std::string demangled_type_name(const std::type_info& type);

// The demangled type of the exception being handled, "unknown exception" outside a handler.
std::string current_exception_type_name();

}  // namespace tarnwick
