#include "report/content/SystemInfo.h"

#include "framework/ResourceStream.h"
#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/content/ModuleFacts.h"
#include "report/intercept/ReportTextWin.h"

#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// A routine of kernel32 that older systems lack. kernel32 stays loaded for the
// life of the process, so no reference is taken.
template <class F> F KernelRoutine(const char* name) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name)))
                  : nullptr;
}

template <class F> F LibraryRoutine(const TModuleHandle& library, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library.Get(), name)));
}

// A report is being made because something failed: no value may fail it again.
template <class F> auto Guarded(F read) -> decltype(read()) {
    try {
        return read();
    } catch (...) {
        return {};
    }
}

std::string FixedText(const char* text, size_t capacity) {
    return std::string(text, strnlen(text, capacity));
}

bool VersionInfo(OSVERSIONINFOA& v) {
    return SystemVersion(v);
}

struct TMemoryFacts {
    bool Known = false;
    uint64_t Total = 0;
    uint64_t Available = 0;
};

TMemoryFacts MemoryFacts() {
    TMemoryFacts facts;
    // The old call answers at most 2 or 4 GB, whatever the machine has; the
    // extended one is there from Windows 2000 on.
    using TStatusEx = BOOL(WINAPI*)(LPMEMORYSTATUSEX);
    if (auto statusEx = KernelRoutine<TStatusEx>("GlobalMemoryStatusEx")) {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof status;
        if (statusEx(&status)) {
            facts = {true, status.ullTotalPhys, status.ullAvailPhys};
            return facts;
        }
    }
    MEMORYSTATUS status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    return {true, status.dwTotalPhys, status.dwAvailPhys};
}

struct TDiskFacts {
    bool Known = false;
    uint64_t Total = 0;
    uint64_t Available = 0;
};

TDiskFacts DiskFacts() {
    using TFreeSpace = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    auto freeSpace = KernelRoutine<TFreeSpace>("GetDiskFreeSpaceExA");
    // The library is linked into its module: the module of one of its own
    // routines is the one whose drive counts.
    HMODULE module = ModuleOfAddress(reinterpret_cast<const void*>(&DiskFacts));
    if (!freeSpace || !module)
        return {};
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    const std::string root = DriveRoot(WithoutDevicePrefix(std::string(path, length)));
    ULARGE_INTEGER available{}, total{}, free{};
    if (root.empty() || !freeSpace(root.c_str(), &available, &total, &free))
        return {};
    return {true, total.QuadPart, available.QuadPart};
}

// A string value of an open key; "" when it is missing, of another kind or
// changes between the two reads.
std::string RegistryString(HKEY key, const char* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0 || size > 65536)
        return "";
    std::vector<char> data(size);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS ||
        size > data.size())
        return "";
    // A stored string need not end in a zero, and may hold more than one.
    return FixedText(data.data(), size);
}

// One value of a locale: the wide form on the NT family, whose 8-bit form only
// knows the system's code page, converted to that code page.
std::string LocaleText(LCID locale, LCTYPE type) {
    const int capacity = 1024;
    if (IsNtPlatform()) {
        wchar_t wide[capacity];
        const int n = GetLocaleInfoW(locale, type, wide, capacity);
        if (n <= 1)
            return "";
        char text[capacity * 4];
        const int m =
            WideCharToMultiByte(CP_ACP, 0, wide, n - 1, text, sizeof text, nullptr, nullptr);
        return m > 0 ? std::string(text, static_cast<size_t>(m)) : std::string();
    }
    char text[capacity];
    const int n = GetLocaleInfoA(locale, type, text, capacity);
    return n > 1 ? FixedText(text, static_cast<size_t>(n - 1)) : std::string();
}

// Storage for what an IP helper call fills in, aligned for its records.
class TInfoBuffer {
public:
    // The call answers ERROR_BUFFER_OVERFLOW and the size it needs when asked
    // without a buffer; a size past 1 MiB is no answer to trust.
    template <class Call> bool Fill(Call call) {
        ULONG size = 0;
        if (call(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0 || size > (1u << 20))
            return false;
        data_.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
        size_ = size;
        ULONG given = size;
        return call(reinterpret_cast<BYTE*>(data_.data()), &given) == ERROR_SUCCESS;
    }
    const void* Data() const { return data_.data(); }
    // How many records of that extent could lie in the buffer at most.
    size_t Room(size_t extent) const { return size_ / extent; }
    // A record the system linked in, only when the extent read of it lies
    // wholly in this buffer.
    template <class T> const T* At(const void* p, size_t extent = sizeof(T)) const {
        const auto begin = reinterpret_cast<uintptr_t>(data_.data());
        const auto at = reinterpret_cast<uintptr_t>(p);
        if (!p || at < begin || extent > size_ || at - begin > size_ - extent)
            return nullptr;
        return reinterpret_cast<const T*>(p);
    }

private:
    std::vector<uint64_t> data_;
    size_t size_ = 0;
};

std::string AddressText(const IP_ADDRESS_STRING& address) {
    return FixedText(address.String, sizeof address.String);
}

// The part of an adapter record that is read: its layout past that (the lease
// times' width) differs between headers.
constexpr size_t kAdapterExtent = offsetof(IP_ADAPTER_INFO, DhcpServer);

std::vector<std::string> DnsServers(decltype(&GetPerAdapterInfo) perAdapter, DWORD index) {
    TInfoBuffer buffer;
    std::vector<std::string> servers;
    if (!buffer.Fill([&](BYTE* data, ULONG* size) {
            return perAdapter(index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(data), size);
        }))
        return servers;
    const auto* info = buffer.At<IP_PER_ADAPTER_INFO>(buffer.Data());
    if (!info)
        return servers;
    servers.push_back(AddressText(info->DnsServerList.IpAddress));
    if (const auto* second = buffer.At<IP_ADDR_STRING>(info->DnsServerList.Next))
        servers.push_back(AddressText(second->IpAddress));
    return servers;
}

} // namespace

std::string ComputerName() {
    return Guarded([] {
        char name[256] = {};
        DWORD size = 16; // a computer's name has at most 15 characters
        if (!GetComputerNameA(name, &size))
            return std::string();
        return FixedText(name, size);
    });
}

std::string UserName() {
    return Guarded([] {
        char name[256] = {};
        DWORD size = sizeof name;
        if (!GetUserNameA(name, &size))
            return std::string();
        return FixedText(name, sizeof name);
    });
}

std::string TotalMemory() {
    return Guarded([] {
        TMemoryFacts facts = MemoryFacts();
        return facts.Known ? MegabytesText(facts.Total) : std::string();
    });
}

std::string FreeMemory() {
    return Guarded([] {
        TMemoryFacts facts = MemoryFacts();
        return facts.Known ? MegabytesText(facts.Available) : std::string();
    });
}

std::string TotalDisk() {
    return Guarded([] {
        TDiskFacts facts = DiskFacts();
        return facts.Known ? GigabytesText(facts.Total) : std::string();
    });
}

std::string FreeDisk() {
    return Guarded([] {
        TDiskFacts facts = DiskFacts();
        return facts.Known ? GigabytesText(facts.Available) : std::string();
    });
}

std::string SystemUpTime() {
    return Guarded([] {
        // The 32-bit count starts again at zero after 49.7 days.
        using TTickCount64 = ULONGLONG(WINAPI*)();
        if (auto tickCount64 = KernelRoutine<TTickCount64>("GetTickCount64"))
            return UpTimeText(tickCount64());
        return UpTimeText(GetTickCount());
    });
}

std::string ProcessorName() {
    std::string name = Guarded([] {
        HKEY opened = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                          0, KEY_READ, &opened) != ERROR_SUCCESS)
            opened = nullptr;
        TRegistryKey key(opened);
        if (!key)
            return ProcessorText("", "", "");
        return ProcessorText(RegistryString(key.Get(), "ProcessorNameString"),
                             RegistryString(key.Get(), "VendorIdentifier"),
                             RegistryString(key.Get(), "Identifier"));
    });
    return name.empty() ? "Unknown processor" : name;
}

std::string DisplayMode() {
    return Guarded([] {
        TWindowDC screen(nullptr);
        if (!screen.Get())
            return std::string();
        return DisplayModeText(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                               GetDeviceCaps(screen.Get(), BITSPIXEL));
    });
}

std::string OSType() {
    return Guarded([] { return OperatingSystemName(); });
}

std::string OSBuild() {
    return Guarded([] {
        OSVERSIONINFOA v;
        if (!VersionInfo(v))
            return std::string();
        // Outside the NT family the high word repeats the version.
        return std::to_string(v.dwPlatformId == VER_PLATFORM_WIN32_NT ? v.dwBuildNumber
                                                                      : v.dwBuildNumber & 0xFFFF);
    });
}

std::string OSUpdate() {
    return Guarded([] {
        OSVERSIONINFOA v;
        if (!VersionInfo(v))
            return std::string();
        return Trim(FixedText(v.szCSDVersion, sizeof v.szCSDVersion));
    });
}

std::string OSLanguage() {
    return Guarded([] {
        // The installed locale of the system's default language, asked directly
        // rather than found by enumerating them all: the enumeration's callback
        // takes no context, and the library keeps no state of its own. Without
        // alternate sorts an installed locale's identifier is its language's.
        const LCID locale = MAKELCID(GetSystemDefaultLangID(), SORT_DEFAULT);
        if (!IsValidLocale(locale, LCID_INSTALLED) ||
            LocaleText(locale, LOCALE_SABBREVLANGNAME).empty())
            return std::string();
        return LocaleText(locale, LOCALE_SENGLANGUAGE);
    });
}

TNetworkInfo NetworkInfo() {
    return Guarded([] {
        TModuleHandle library(LoadLibraryA("iphlpapi.dll"));
        if (!library)
            return TNetworkInfo();
        auto adaptersInfo = LibraryRoutine<decltype(&GetAdaptersInfo)>(library, "GetAdaptersInfo");
        auto perAdapter =
            LibraryRoutine<decltype(&GetPerAdapterInfo)>(library, "GetPerAdapterInfo");
        TInfoBuffer buffer;
        if (!adaptersInfo || !perAdapter || !buffer.Fill([&](BYTE* data, ULONG* size) {
                return adaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(data), size);
            }))
            return TNetworkInfo();
        std::vector<TAdapterFacts> adapters;
        for (const auto* adapter = buffer.At<IP_ADAPTER_INFO>(buffer.Data(), kAdapterExtent);
             adapter; adapter = buffer.At<IP_ADAPTER_INFO>(adapter->Next, kAdapterExtent)) {
            adapters.push_back({adapter->DhcpEnabled != 0,
                                AddressText(adapter->IpAddressList.IpAddress),
                                AddressText(adapter->IpAddressList.IpMask),
                                AddressText(adapter->GatewayList.IpAddress),
                                DnsServers(perAdapter, adapter->Index)});
            // A list that runs in a circle ends with the buffer's room for records.
            if (adapters.size() >= buffer.Room(kAdapterExtent))
                break;
        }
        return NetworkText(adapters);
    });
}

TSystemInfo CollectSystemInfo() {
    TSystemInfo info;
    info.Name = ComputerName();
    info.User = UserName();
    info.TotalMemory = TotalMemory();
    info.FreeMemory = FreeMemory();
    info.TotalDisk = TotalDisk();
    info.FreeDisk = FreeDisk();
    info.SystemUpTime = SystemUpTime();
    info.Processor = ProcessorName();
    info.DisplayMode = DisplayMode();
    info.Type = OSType();
    info.Build = OSBuild();
    info.Update = OSUpdate();
    info.Language = OSLanguage();
    TNetworkInfo network = NetworkInfo();
    info.IPAddress = std::move(network.IPAddresses);
    info.Submask = std::move(network.SubnetMasks);
    info.Gateway = std::move(network.Gateways);
    info.DNS1 = std::move(network.FirstDnsServers);
    info.DNS2 = std::move(network.SecondDnsServers);
    info.DHCP = std::move(network.DhcpStates);
    return info;
}
