/*
 * Exposes a module's resource as a read-only memory stream and answers questions about modules and
 * the platform.
 */
#include "framework/ResourceStream.h"

#include "framework/SysUtils.h"

TResourceStream::TResourceStream(HINSTANCE instance, const std::string& name, LPCSTR type) {
    HRSRC info = FindResourceA(instance, name.c_str(), type);
    // Each step runs only when the previous one succeeded, and any failure is reported as not
    // found.
    HGLOBAL data = info ? LoadResource(instance, info) : nullptr;
    const void* bytes = data ? LockResource(data) : nullptr;
    if (!bytes)
        throw EResNotFound("Resource " + name + " not found");
    // Resource memory lives as long as the module; nothing to free.
    SetPointer(bytes, SizeofResource(instance, info));
}

HINSTANCE MainInstance() {
    return GetModuleHandleA(nullptr);
}

HMODULE ModuleOfAddress(const void* address) {
    HMODULE module = nullptr;
    // The reference count is left unchanged, so nothing needs freeing; on failure module stays
    // null.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &module);
    return module;
}

bool IsNtPlatform() {
    // GetVersion sets the high bit outside the NT family.
    return (GetVersion() & 0x80000000u) == 0;
}
