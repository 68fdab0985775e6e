/*
 * Runtime helpers: the silent Abort, readable type names through the C++ ABI demangler, and Trim.
 */
#include "framework/SysUtils.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

void Abort() {
    throw EAbort();
}

std::string ExceptionClassName(const std::exception& e) {
    return DemangledName(typeid(e));
}

std::string DemangledName(const std::type_info& type) {
    const char* mangled = type.name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // If demangling fails, the mangled name is returned as it stands.
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // For "  ab \n", first is 2 and the last kept character is at 3, giving "ab".
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}
