#include "report/intercept/ExceptionObject.h"

#include "framework/SysUtils.h"

#include <cxxabi.h>

#include <cstring>
#include <strings.h>

void* TExceptionObject::Cast(const std::type_info& target) const {
    if (!Assigned())
        return nullptr;
    void* object = Object;
    // What a catch clause of the target type would be given: the runtime's own
    // test, which also finds second and virtual bases. A thrown pointer is
    // stored where Object points; a class object is Object itself.
    if (Type->__is_pointer_p()) {
        object = *static_cast<void**>(object);
        if (!target.__is_pointer_p())
            return nullptr;
    }
    if (!target.__do_catch(Type, &object, 1))
        return nullptr;
    return object;
}

std::string TExceptionObject::ClassName() const {
    return Type ? DemangledName(*Type) : std::string();
}

namespace {

bool NameEquals(const std::type_info& type, const std::string& name) {
    return strcasecmp(DemangledName(type).c_str(), name.c_str()) == 0;
}

// Depth-first through the base classes the ABI records for a class type.
bool TypeOrBaseNamed(const std::type_info& type, const std::string& name, int depth) {
    if (NameEquals(type, name))
        return true;
    if (depth > 64)
        return false;
    if (auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type))
        return TypeOrBaseNamed(*single->__base_type, name, depth + 1);
    if (auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
        for (unsigned i = 0; i < multiple->__base_count; ++i)
            if (TypeOrBaseNamed(*multiple->__base_info[i].__base_type, name, depth + 1))
                return true;
    }
    return false;
}

} // namespace

bool TExceptionObject::InheritsFrom(const std::string& className) const {
    return Type && TypeOrBaseNamed(*Type, className, 0);
}

std::string TExceptionObject::Message() const {
    if (const auto* e = As<std::exception>())
        return e->what();
    return {};
}

TExceptionObject ExceptionObjectOf(const std::exception_ptr& exception) {
    if (!exception)
        return {};
    // The runtime's exception pointer is the address of the thrown object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    void* object = nullptr;
    std::memcpy(&object, &exception, sizeof object);
    const std::type_info* type = exception.__cxa_exception_type();
    return {type, object};
}

TExceptionObject CurrentExceptionObject() {
    return ExceptionObjectOf(std::current_exception());
}
