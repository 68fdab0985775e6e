/*
 * Puts the portable text services to work on the running system. DialogRtfFrame gathers what the
 * rich-text documents need. That is the charset of the user's ANSI code page, the dialog font that
 * SetDialogFont stores in the shared log state under MessagesLock, and the measured width of 21
 * dashes. LoadRtf feeds a document into a rich-edit control through the ReadRtf callback. The
 * date, version and clipboard functions ask the system for its time zone, the kernel's version
 * numbers and the clipboard.
 */
#include "report/intercept/ReportTextWin.h"

#include "report/intercept/ApplicationWindow.h"
#include "framework/Classes.h"
#include "framework/WinHandles.h"
#include "report/intercept/LibraryState.h"

#include <richedit.h>

#include <cstdlib>
#include <cstring>

namespace {

// Closes the clipboard on every path.
class TClipboard {
public:
    // open_ records whether OpenClipboard succeeded, so the destructor closes only a clipboard
    // this object opened.
    explicit TClipboard(HWND owner) : open_(OpenClipboard(owner) != FALSE) {}
    ~TClipboard() {
        if (open_)
            CloseClipboard();
    }
    TClipboard(const TClipboard&) = delete;
    TClipboard& operator=(const TClipboard&) = delete;
    bool Open() const { return open_; }

private:
    bool open_;
};

// The control calls this repeatedly with the TStream pointer LoadRtf put in the cookie; 0 reports
// no error, and a read of zero bytes ends the stream.
DWORD CALLBACK ReadRtf(DWORD_PTR cookie, LPBYTE buffer, LONG wanted, LONG* got) {
    auto* stream = reinterpret_cast<TStream*>(cookie);
    *got = static_cast<LONG>(stream->Read(buffer, static_cast<size_t>(wanted)));
    return 0;
}

int64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Only when the system names no zone: the two clocks' difference, to the nearest
// minute, as the clock may move between the two readings.
int ClockOffsetMinutes() {
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    FILETIME u, l;
    SystemTimeToFileTime(&utc, &u);
    SystemTimeToFileTime(&local, &l);
    const int64_t minute = 10000000LL * 60;
    int64_t difference = FileTimeValue(l) - FileTimeValue(u);
    // A minute is 600,000,000 ticks of 100 ns; half a minute rounds away from zero, so 59.5
    // minutes gives 60 and -59.5 gives -60.
    return static_cast<int>((difference + (difference < 0 ? -minute : minute) / 2) / minute);
}

// Local minus universal time, in minutes, from the zone the system has in force.
// Two clock readings would not do: the clock moves between them.
int CurrentOffsetMinutes() {
    TIME_ZONE_INFORMATION info{};
    TZoneBias zone;
    // Only a return other than the three zone states falls back to the clocks; the unknown state
    // leaves State Unknown, so only Bias counts.
    switch (GetTimeZoneInformation(&info)) {
    case TIME_ZONE_ID_STANDARD:
        zone.State = TZoneState::Standard;
        break;
    case TIME_ZONE_ID_DAYLIGHT:
        zone.State = TZoneState::Daylight;
        break;
    case TIME_ZONE_ID_UNKNOWN:
        break;
    default:
        return ClockOffsetMinutes();
    }
    zone.Bias = static_cast<int>(info.Bias);
    zone.StandardBias = static_cast<int>(info.StandardBias);
    zone.DaylightBias = static_cast<int>(info.DaylightBias);
    return UtcOffsetMinutes(zone);
}

} // namespace

// Needs at least one readable byte. A lead byte is converted alone when nothing follows it. A
// surrogate pair is combined, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
uint32_t AnsiCodePoint(const uint8_t* bytes, size_t available, size_t& used) {
    // A lead byte of a two-byte code page takes the byte after it.
    used = IsDBCSLeadByteEx(CP_ACP, bytes[0]) && available >= 2 ? 2 : 1;
    wchar_t out[2] = {};
    const int n =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes),
                            static_cast<int>(used), out, 2);
    if (n == 1)
        return out[0];
    if (n == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] < 0xE000)
        return 0x10000 + ((out[0] - 0xD800u) << 10) + (out[1] - 0xDC00u);
    return 0xFFFD; // no character of this code page
}

int DefaultCharset() {
    // Six of the seven bytes are offered, so the zeroed last byte always ends the text; an empty,
    // non-numeric or trailing-text value leaves codePage 0 and GetACP decides.
    char buffer[7] = {};
    unsigned codePage = 0;
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, buffer, 6) > 0) {
        char* end = nullptr;
        unsigned long value = std::strtoul(buffer, &end, 10);
        if (end != buffer && *end == '\0')
            codePage = static_cast<unsigned>(value);
    }
    if (codePage == 0)
        codePage = GetACP();
    CHARSETINFO info{};
    // With TCI_SRCCODEPAGE the code page travels as the pointer's value itself; an unknown code
    // page gives DEFAULT_CHARSET.
    if (!TranslateCharsetInfo(reinterpret_cast<DWORD*>(static_cast<uintptr_t>(codePage)), &info,
                              TCI_SRCCODEPAGE))
        return DEFAULT_CHARSET;
    return static_cast<int>(info.ciCharset);
}

void SetDialogFont(const std::string& name, int pointSize) {
    TVantorLogState& state = VantorLogState();
    // The same lock guards DialogRtfFrame's read, so a name is never paired with another call's
    // size.
    TLockGuard held(state.MessagesLock);
    state.DialogFontName = name;
    state.DialogFontSize = pointSize;
}

TRtfFrame DialogRtfFrame() {
    TRtfFrame frame;
    frame.Charset = DefaultCharset();
    {
        TVantorLogState& state = VantorLogState();
        TLockGuard held(state.MessagesLock);
        frame.FontName = state.DialogFontName;
        frame.FontSize = state.DialogFontSize;
    }
    TWindowDC screen(nullptr);
    LOGFONTA lf{};
    // A negative height asks for the character height in pixels: 8 points at 96 dots per inch
    // gives -MulDiv(8, 96, 72) = -11.
    lf.lfHeight = -MulDiv(frame.FontSize, GetDeviceCaps(screen.Get(), LOGPIXELSY), 72);
    lf.lfCharSet = DEFAULT_CHARSET;
    lstrcpynA(lf.lfFaceName, frame.FontName.c_str(), LF_FACESIZE);
    TFontHandle font(CreateFontIndirectA(&lf));
    TSelection selected(screen.Get(), font.Get());
    SIZE size{};
    GetTextExtentPoint32A(screen.Get(), "---------------------", 21, &size);
    frame.DashWidth = size.cx;
    return frame;
}

std::string GeneralSectionToRtf(const std::string& text) {
    return GeneralSectionToRtf(text, DialogRtfFrame());
}

std::string CallStackToRtf(const std::string& text) {
    return CallStackToRtf(text, DialogRtfFrame());
}

void LoadRtf(HWND richEdit, const std::string& rtf) {
    // SendMessageA returns only after the control has read the stream, so rtf need only live for
    // this call. The cast to TStream* matches the type ReadRtf casts back to.
    TCustomMemoryStream stream(rtf.data(), rtf.size());
    EDITSTREAM es{};
    es.dwCookie = reinterpret_cast<DWORD_PTR>(static_cast<TStream*>(&stream));
    es.pfnCallback = ReadRtf;
    SendMessageA(richEdit, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&es));
}

void SetRichEditBackground(HWND richEdit, TColor color) {
    // E.g. 0x80000005 has the low byte 5 and takes the system colour of index 5.
    COLORREF rgb = color < 0 ? GetSysColor(color & 0xFF) : static_cast<COLORREF>(color);
    SendMessageA(richEdit, EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(rgb));
}

std::string DateText(const SYSTEMTIME& t) {
    TDateParts parts{t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond};
    // The zone is the offset in force now, whatever the date in t.
    return DateText(parts, CurrentOffsetMinutes());
}

std::string NowDateText() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return DateText(now);
}

bool SystemVersion(OSVERSIONINFOA& version) {
    version = {};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&version))
        return false;
#pragma GCC diagnostic pop
    // A program without a manifest for the newer systems is told 6.2 from
    // Windows 8.1 on; the kernel's own answer is the system's.
    using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto rtlGetVersion = ntdll ? reinterpret_cast<TRtlGetVersion>(reinterpret_cast<void*>(
                                     GetProcAddress(ntdll, "RtlGetVersion")))
                               : nullptr;
    OSVERSIONINFOW actual{};
    actual.dwOSVersionInfoSize = sizeof actual;
    // Only the NT family takes the kernel's numbers, and only when RtlGetVersion returns 0; the
    // platform and service-pack text stay as GetVersionExA gave them.
    if (rtlGetVersion && rtlGetVersion(&actual) == 0 &&
        version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        version.dwMajorVersion = actual.dwMajorVersion;
        version.dwMinorVersion = actual.dwMinorVersion;
        version.dwBuildNumber = actual.dwBuildNumber;
    }
    return true;
}

std::string OperatingSystemName() {
    OSVERSIONINFOA v;
    if (!SystemVersion(v))
        return OperatingSystemName(TPlatform::Other, 0, 0, "");
    TPlatform platform = v.dwPlatformId == VER_PLATFORM_WIN32_NT        ? TPlatform::WindowsNT
                         : v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? TPlatform::Windows9x
                                                                        : TPlatform::Other;
    return OperatingSystemName(platform, v.dwMajorVersion, v.dwMinorVersion, v.szCSDVersion);
}

bool CopyToClipboard(const std::string& text, bool ownedByMainWindow) {
    TClipboard clipboard(ownedByMainWindow ? FindApplicationMainWindow() : nullptr);
    if (!clipboard.Open())
        return false;
    // The block holds the text and its terminating zero, as CF_TEXT needs; EmptyClipboard runs
    // only after the copy, so a failed allocation or lock keeps the clipboard's old content.
    TGlobalHandle block(GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + 1));
    if (!block)
        return false;
    void* memory = GlobalLock(block.Get());
    if (!memory)
        return false;
    std::memcpy(memory, text.c_str(), text.size() + 1);
    GlobalUnlock(block.Get());
    EmptyClipboard();
    // Release is reached only once SetClipboardData has taken the block; each earlier return
    // leaves it with block.
    if (!SetClipboardData(CF_TEXT, block.Get()))
        return false;
    block.Release(); // the clipboard owns it now
    return true;
}
