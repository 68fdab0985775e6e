// An exception as the C++ runtime holds it: the thrown type and where the
// thrown object lies. Any type may be thrown; the library reports them all,
// and asks of the object only what its type allows. Portable.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

class Exception;

struct TExceptionObject {
    const std::type_info* Type = nullptr;
    // The thrown object (for a thrown pointer: where the pointer is stored).
    void* Object = nullptr;

    bool Assigned() const { return Type != nullptr && Object != nullptr; }
    bool operator==(const TExceptionObject& other) const {
        return Type == other.Type && Object == other.Object;
    }

    // The object as a T when its type is T or derives from it (public and
    // unambiguous), else null.
    template <class T> T* As() const { return static_cast<T*>(Cast(typeid(T))); }
    void* Cast(const std::type_info& target) const;

    // The demangled name of the thrown type: "EAccessViolation", "int".
    std::string ClassName() const;
    // Does the thrown type, or one of its base classes, have this name?
    // Compared without regard to case, as class filters are written by people.
    bool InheritsFrom(const std::string& className) const;
    // what() of a std::exception, else "".
    std::string Message() const;
};

// The exception being handled, inside a catch; none outside one.
TExceptionObject CurrentExceptionObject();
// The object an exception pointer holds.
TExceptionObject ExceptionObjectOf(const std::exception_ptr& exception);
