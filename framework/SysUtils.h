// Exception classes of the runtime layer. Portable: no Windows header.
#pragma once

#include <exception>
#include <cstdint>
#include <string>

// Base of every exception the framework and the library raise.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }

private:
    std::string message_;
};

// The silent exception: handlers of last resort ignore it.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    using Exception::Exception;
};

// A processor fault turned into an exception: the operating system's exception
// code and the address of the faulting instruction.
class EExternal : public Exception {
public:
    EExternal(std::string message, uint32_t code, uintptr_t address)
        : Exception(std::move(message)), ExceptionCode(code), ExceptionAddress(address) {}
    uint32_t ExceptionCode;
    uintptr_t ExceptionAddress;
};
class EAccessViolation : public EExternal {
public:
    using EExternal::EExternal;
};
class EStackOverflow : public EExternal {
public:
    using EExternal::EExternal;
};
class EExternalException : public EExternal {
public:
    using EExternal::EExternal;
};
// Integer arithmetic: division by zero, overflow.
class EIntError : public EExternal {
public:
    using EExternal::EExternal;
};
class EDivByZero : public EIntError {
public:
    using EIntError::EIntError;
};
class EIntOverflow : public EIntError {
public:
    using EIntError::EIntError;
};
// Floating point: invalid operation, division by zero, overflow, underflow.
class EMathError : public EExternal {
public:
    using EExternal::EExternal;
};
class EInvalidOp : public EMathError {
public:
    using EMathError::EMathError;
};
class EZeroDivide : public EMathError {
public:
    using EMathError::EMathError;
};
class EOverflow : public EMathError {
public:
    using EMathError::EMathError;
};
class EUnderflow : public EMathError {
public:
    using EMathError::EMathError;
};
class EPrivilege : public EExternal {
public:
    using EExternal::EExternal;
};

// Stored data (a layout, a stream) that cannot be read.
class EReadError : public Exception {
public:
    using Exception::Exception;
};

// A named resource that the module does not carry.
class EResNotFound : public Exception {
public:
    using Exception::Exception;
};

// Image data that is not a bitmap this framework can use.
class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

// A value of the wrong kind or out of range.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A failed assertion: the message with its source location.
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(const std::string& message, const std::string& unit, int line)
        : Exception(message + " (" + unit + ", line " + std::to_string(line) + ")"), unit_(unit),
          line_(line) {}
    const std::string& Unit() const { return unit_; }
    int Line() const { return line_; }

private:
    std::string unit_;
    int line_;
};

// Ends the current operation silently.
[[noreturn]] void Abort();

#include <typeinfo>

// The text without leading and trailing spaces, tabs and line breaks.
std::string Trim(const std::string& text);

// The demangled name of a type, for messages and class lookups.
std::string DemangledName(const std::type_info& type);
// The demangled class name of an exception object.
std::string ExceptionClassName(const std::exception& e);
