// Names of COFF symbols as the writer tool shows them. Portable.
#pragma once

#include <string>

// A stdcall symbol without its "@<argument bytes>" suffix.
std::string WithoutStdcallSuffix(const std::string& stored);
// "TApplication::HandleException(TObject*)" for a stored C++ symbol name, or "".
std::string DemangledSymbol(const std::string& stored);
