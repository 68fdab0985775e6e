/*
 * Runs the steps of building a report so that a failure names its section. Also reads the
 * exception being handled: its message when it derives from std::exception, and whether it is an
 * EAbort or derives from one, found by walking the ABI's type information.
 */
#include "report/intercept/SectionRunner.h"

#include "framework/SysUtils.h"

#include <cxxabi.h>

const char kVantorLogVersion[] = "5.0.5";

namespace {

// Walks the class and its single or multiple bases, comparing demangled names.
bool InheritsFromName(const std::type_info* type, const std::string& name, int depth = 0) {
    // The depth limit ends the walk past 64 levels; a type that is not a class stops after the
    // name test.
    if (!type || depth > 64)
        return false;
    if (DemangledName(*type) == name)
        return true;
    if (auto* si = dynamic_cast<const abi::__si_class_type_info*>(type))
        return InheritsFromName(si->__base_type, name, depth + 1);
    if (auto* vmi = dynamic_cast<const abi::__vmi_class_type_info*>(type)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i)
            if (InheritsFromName(vmi->__base_info[i].__base_type, name, depth + 1))
                return true;
    }
    return false;
}

} // namespace

const char* ErrorCodeName(TVantorLogErrorCode code) {
    static const char* const names[] = {"eeNone",           "eeShowError",       "eeLogError",
                                        "eeEmailMAPIError", "eeEmailShellError", "eeEmailSMTPError",
                                        "eeWebHTTPError",   "eeWebHTTPSError",   "eeWebFTPError"};
    // Indexed by the code's numeric value, so the table's order decides each name; a value past
    // its end gives "".
    auto i = static_cast<size_t>(code);
    return i < sizeof names / sizeof names[0] ? names[i] : "";
}

bool CurrentExceptionMessage(std::string& message) {
    // With no exception being handled a rethrow would end the process.
    if (!std::current_exception()) {
        message = "General internal error.";
        return false;
    }
    // Rethrows the exception being handled; only a std::exception yields its text and true.
    try {
        throw;
    } catch (const std::exception& e) {
        message = e.what();
        return true;
    } catch (...) {
        message = "General internal error.";
        return false;
    }
}

bool CurrentExceptionIsAbort() {
    // Outside a handler the type is null, which InheritsFromName answers with false.
    return InheritsFromName(abi::__cxa_current_exception_type(), "EAbort");
}

void RunSection(void (*step)(), const std::string& section, TInternalErrorProc errorProc) {
    try {
        step();
    } catch (...) {
        // Either way the caller sees EAbort; without a callback, section "Modules" and message
        // "bad" give Critical error at: "Modules", CRLF, Error: "bad".
        if (errorProc) {
            // The report of the failure must not become a failure of the program.
            try {
                errorProc(section);
            } catch (...) {
            }
            throw EAbort();
        }
        std::string message;
        if (!CurrentExceptionMessage(message))
            throw Exception("General internal error.");
        throw Exception("Critical error at: \"" + section + "\"\r\nError: \"" + message + "\".");
    }
}
