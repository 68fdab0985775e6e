#include "report/dialogs/ExceptionDialog.h"

#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/LogFileText.h"
#include "report/dialogs/DetailListView.h"
#include "report/dialogs/DialogPlacement.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/ReportTextConversions.h"
#include "report/intercept/ReportTextWin.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <map>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

enum : int {
    idOk = 2,
    idTerminate = 3,
    idDetails = 4,
    idMessage = 101,
    idLabel = 102,
    idContent = 103,
    idTabs = 1000,
    idSeparator = 2000,
    idSend = 3000,
    idScreenshot = 4000,
    idCopy = 5000,
};
enum : UINT_PTR { kFirstPaintTimer = 1, kCloseTimer = 2, kKeeperTimer = 3 };
enum TPage { pgGeneral = 0, pgCallStack = 1, pgModules = 2, pgCpu = 3, pgOther = 4 };

const char* const kPageTemplates[] = {"VL_TAB_GENERAL", "VL_TAB_CALLSTACK", "VL_TAB_MODULESLIST",
                                      "VL_TAB_CPU", "VL_TAB_CUSTOMDATA"};

SIZE TextSize(HDC dc, const std::string& text) {
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

// "5.1.2600.0" as "5.1.x": the text up to its second dot.
std::string ShortVersion(const std::string& version) {
    const size_t first = version.find('.');
    const size_t second = first == std::string::npos ? first : version.find('.', first + 1);
    return second == std::string::npos ? version : version.substr(0, second + 1) + "x";
}

std::string UpperExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (char& c : extension)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return extension;
}

std::string IniFileName() {
    char windows[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
    std::string file = (n > 0 && n < MAX_PATH ? std::string(windows) : std::string("C:\\Windows")) +
                       "\\VantorLog.ini";
    std::string writable;
    if (WritableLocation(file, false, writable))
        file = writable;
    return file;
}

// The section's keys and values, read in one go (a read a key opens the file
// each time).
std::map<std::string, std::string> IniSection(const std::string& file) {
    std::map<std::string, std::string> values;
    std::vector<char> section(8192, '\0');
    const DWORD length = GetPrivateProfileSectionA(
        "Coordinates", section.data(), static_cast<DWORD>(section.size()), file.c_str());
    for (size_t at = 0; at < length && at < section.size() && section[at];) {
        const std::string pair(section.data() + at);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            std::string key = Trim(pair.substr(0, equals)), value = Trim(pair.substr(equals + 1));
            for (char& c : key)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            values[key] = value;
        }
        at += pair.size() + 1;
    }
    return values;
}

class TExceptionDialog {
public:
    explicit TExceptionDialog(const TExceptionDialogInput& input)
        : in_(input), options_(*input.Options) {}

    TExceptionDialogResult Run();

private:
    static INT_PTR CALLBACK DialogProc(HWND wnd, UINT message, WPARAM w, LPARAM l);
    static INT_PTR CALLBACK PageProc(HWND wnd, UINT message, WPARAM w, LPARAM l);
    INT_PTR Handle(UINT message, WPARAM w, LPARAM l);
    INT_PTR HandlePage(HWND page, UINT message, WPARAM w, LPARAM l);

    void Initialise();
    void ApplyForm();
    void Layout();
    void ShowPage(int tab);
    void FillPage(HWND page);
    void FillCallStack(HWND list);
    void FillModules(HWND list);
    void SaveColumns();
    void RecordPlacement();
    void SavePlacement();
    void Paint();
    void PaintOwnFrame(bool active);
    void SendToDevelopmentTool(int index);
    int TabToPage(int tab) const;
    int ButtonWidth(HDC dc) const;
    const std::string& Text(int index) const { return options_.Text(index); }

    const TExceptionDialogInput& in_;
    const TVantorModuleOptions& options_;
    HWND wnd_ = nullptr;
    HWND tabs_ = nullptr;
    HWND page_ = nullptr;
    int pageKind_ = -1;
    TDialogFonts fonts_;
    TBrushHandle background_, white_;
    TBitmapHandle errorPicture_;
    std::unique_ptr<TListViewItems> items_;
    TDialogTimers timers_;
    bool sendOffered_ = false, screenshotOffered_ = false, copyOffered_ = false;
    bool linkShown_ = false;
    int extraHeight_ = 0;
    bool detailed_ = false, onTop_ = false, ownLook_ = false;
    bool painted_ = false;
    bool applying_ = false;
    bool modulesTab_ = false, cpuTab_ = false;
    RECT link_{};
    std::string iniFile_;
    TDialogPlacement placement_;
    bool placementKnown_ = false;
    TExceptionDialogResult result_;
};

TExceptionDialogResult TExceptionDialog::Run() {
    PrepareExceptionDialog();
    HWND foreground = GetForegroundWindow();
    MessageBeep(MB_ICONHAND);
    for (;;) {
        painted_ = false;
        result_.CloseRequested = false;
        DialogBoxParamA(LibraryModule(), "VL_DIALOG", nullptr, DialogProc,
                        reinterpret_cast<LPARAM>(this));
        result_.Shown = result_.Shown || painted_;
        if (!painted_) {
            // The user still learns what happened.
            MessageBoxA(nullptr, in_.Message.c_str(), Text(2).c_str(),
                        MB_ICONHAND | MB_TASKMODAL | MB_TOPMOST | MB_SETFOREGROUND |
                            MB_SERVICE_NOTIFICATION);
            Warning(TVantorLogErrorCode::eeShowError, "Cannot show the DialogBox window.");
            break;
        }
        if (result_.CloseRequested && in_.ConfirmTerminate && !in_.ConfirmTerminate())
            continue; // a handler keeps the program: the dialog comes back
        break;
    }
    if (foreground && IsWindow(foreground))
        SetForegroundWindow(foreground);
    return result_;
}

INT_PTR CALLBACK TExceptionDialog::DialogProc(HWND wnd, UINT message, WPARAM w, LPARAM l) {
    // Nothing the dialog does may raise into the system's dialog manager.
    try {
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrA(wnd, DWLP_USER, l);
            auto* self = reinterpret_cast<TExceptionDialog*>(l);
            self->wnd_ = wnd;
            self->Initialise();
            return FALSE; // the focus is set
        }
        auto* self = reinterpret_cast<TExceptionDialog*>(GetWindowLongPtrA(wnd, DWLP_USER));
        return self ? self->Handle(message, w, l) : FALSE;
    } catch (...) {
        return FALSE;
    }
}

INT_PTR CALLBACK TExceptionDialog::PageProc(HWND page, UINT message, WPARAM w, LPARAM l) {
    try {
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrA(page, DWLP_USER, l);
            reinterpret_cast<TExceptionDialog*>(l)->FillPage(page);
            return TRUE;
        }
        auto* self = reinterpret_cast<TExceptionDialog*>(GetWindowLongPtrA(page, DWLP_USER));
        return self ? self->HandlePage(page, message, w, l) : FALSE;
    } catch (...) {
        return FALSE;
    }
}

void TExceptionDialog::Initialise() {
    ownLook_ = (options_.DialogFlags() & dfOwnLook) != 0;
    onTop_ = (options_.DialogFlags() & dfStayOnTop) != 0;
    if (!ownLook_)
        SetWindowLongPtrA(wnd_, GWL_EXSTYLE,
                          GetWindowLongPtrA(wnd_, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
    if (onTop_)
        SetWindowPos(wnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);

    const bool delivery =
        options_.MailMethod() != TMailMethod::None || options_.WebMethod() != TWebMethod::None;
    sendOffered_ = delivery && !in_.Duplicate;
    screenshotOffered_ = sendOffered_ && (options_.SendFlags() & sfAttachScreenshot);
    copyOffered_ = (options_.DialogFlags() & dfCopyOption) != 0;
    linkShown_ = !Trim(options_.SupportAddress()).empty();
    const bool twoRows = (sendOffered_ && screenshotOffered_) || (copyOffered_ && linkShown_);
    const bool oneRow = sendOffered_ || copyOffered_ || linkShown_;
    extraHeight_ = twoRows ? 34 : oneRow ? 20 : 0;
    SetForegroundWindow(wnd_);
    detailed_ = (options_.DialogFlags() & dfDetailsOpen) != 0;

    errorPicture_.Reset(static_cast<HBITMAP>(
        LoadImageA(LibraryModule(), "VL_Error", IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR)));
    background_.Reset(CreateSolidBrush(ownLook_ ? RGB(212, 208, 200) : GetSysColor(COLOR_BTNFACE)));
    white_.Reset(CreateSolidBrush(RGB(255, 255, 255)));
    fonts_ = MakeDialogFonts();

    SetDlgItemTextA(wnd_, idOk, Text(14).c_str());
    SetDlgItemTextA(wnd_, idTerminate,
                    Text(options_.CloseAction() == TCloseAction::Restart ? 16 : 15).c_str());
    SetWindowTextA(wnd_, Text(2).c_str());
    SetDlgItemTextA(wnd_, idSend, Text(18).c_str());
    SetDlgItemTextA(wnd_, idScreenshot, Text(19).c_str());
    SetDlgItemTextA(wnd_, idCopy, Text(20).c_str());
    for (int id : {idOk, idTerminate, idDetails, idMessage, idSend, idScreenshot, idCopy}) {
        HWND control = GetDlgItem(wnd_, id);
        SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Message.Get()), FALSE);
        if (!ownLook_)
            SetWindowLongPtrA(control, GWL_STYLE, GetWindowLongPtrA(control, GWL_STYLE) & ~BS_FLAT);
    }
    ShowWindow(GetDlgItem(wnd_, idSeparator), SW_HIDE);

    CheckDlgButton(wnd_, idSend,
                   sendOffered_ && (options_.DialogFlags() & dfSendChecked) ? BST_CHECKED
                                                                            : BST_UNCHECKED);
    CheckDlgButton(wnd_, idScreenshot,
                   screenshotOffered_ && (options_.DialogFlags() & dfScreenshotChecked)
                       ? BST_CHECKED
                       : BST_UNCHECKED);
    EnableWindow(GetDlgItem(wnd_, idScreenshot), IsDlgButtonChecked(wnd_, idSend) == BST_CHECKED);
    CheckDlgButton(wnd_, idCopy, BST_UNCHECKED);
    if (!sendOffered_)
        ShowWindow(GetDlgItem(wnd_, idSend), SW_HIDE);
    if (!screenshotOffered_)
        ShowWindow(GetDlgItem(wnd_, idScreenshot), SW_HIDE);
    if (!copyOffered_)
        ShowWindow(GetDlgItem(wnd_, idCopy), SW_HIDE);

    tabs_ = GetDlgItem(wnd_, idTabs);
    SendMessageA(tabs_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Message.Get()), FALSE);
    modulesTab_ = (options_.LogFlags() & lfModulesSection) != 0;
    cpuTab_ = (options_.LogFlags() & lfCpuSection) != 0;
    std::vector<int> captions = {4, 6};
    if (modulesTab_)
        captions.push_back(8);
    if (cpuTab_)
        captions.push_back(10);
    if (!in_.CustomData.empty())
        captions.push_back(12);
    for (size_t i = 0; i < captions.size(); ++i) {
        std::string caption = Text(captions[i]);
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = caption.data();
        SendMessageA(tabs_, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
    }
    int start = options_.StartTab();
    if (in_.CustomData.empty() && start == 4)
        start = 0;
    int tab = start;
    if (tab > 1 && !modulesTab_)
        --tab;
    if (tab > 2 && !cpuTab_)
        --tab;
    tab = std::clamp(tab, 0, static_cast<int>(captions.size()) - 1);

    iniFile_ = IniFileName();
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    const std::map<std::string, std::string> stored = IniSection(iniFile_);
    placement_ = ReadPlacement(
        [&stored](std::string key) {
            for (char& c : key)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            auto found = stored.find(key);
            return found == stored.end() ? std::string() : found->second;
        },
        screenWidth, screenHeight, extraHeight_);

    SetFocus(GetDlgItem(wnd_, idOk));
    TabCtrl_SetCurSel(tabs_, tab);
    // The page is made when the detailed form first shows: the short form is
    // on the screen sooner.
    if (detailed_)
        ShowPage(tab);
    ApplyForm();
    SetTimer(wnd_, kFirstPaintTimer, 1, nullptr);
    timers_.Start(wnd_, options_.DialogCloseSeconds());
}

int TExceptionDialog::TabToPage(int tab) const {
    int page = tab;
    if (page > 1 && !modulesTab_)
        ++page;
    if (page > 2 && !cpuTab_)
        ++page;
    return page;
}

int TExceptionDialog::ButtonWidth(HDC dc) const {
    int widest = 75;
    for (int text : {14, 15, 16, 17})
        widest = std::max<int>(widest, TextSize(dc, Text(text) + "O").cx);
    return widest;
}

void TExceptionDialog::ApplyForm() {
    // Moving the window here is no move of the user's.
    applying_ = true;
    const TPlacementState state = placement_.State;
    LONG_PTR style = GetWindowLongPtrA(wnd_, GWL_STYLE);
    const int frameWidth = GetSystemMetrics(SM_CXDLGFRAME);
    const int frameHeight = GetSystemMetrics(SM_CYDLGFRAME);
    const int caption = GetSystemMetrics(ownLook_ ? SM_CYSMCAPTION : SM_CYCAPTION);
    if (detailed_) {
        style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
        if (!ownLook_)
            style |= WS_SYSMENU;
        SetWindowLongPtrA(wnd_, GWL_STYLE, style);
        SetDlgItemTextA(wnd_, idDetails, ("<< " + Text(17)).c_str());
        SetDlgItemTextA(wnd_, idMessage, Text(3).c_str());
        SetWindowPos(wnd_, nullptr, placement_.Left, placement_.Top, placement_.Width,
                     placement_.Height + extraHeight_, SWP_NOZORDER | SWP_FRAMECHANGED);
        placementKnown_ = true;
        ShowWindow(tabs_, SW_SHOW);
        if (page_)
            ShowWindow(page_, SW_SHOW);
        else
            ShowPage(TabCtrl_GetCurSel(tabs_));
        if (state == TPlacementState::Maximised)
            ShowWindow(wnd_, SW_MAXIMIZE);
        placement_.State = state;
    } else {
        if (IsZoomed(wnd_))
            ShowWindow(wnd_, SW_RESTORE);
        style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX | (ownLook_ ? 0 : WS_SYSMENU));
        SetWindowLongPtrA(wnd_, GWL_STYLE, style);
        SetDlgItemTextA(wnd_, idDetails, (Text(17) + " >>").c_str());
        SetDlgItemTextA(wnd_, idMessage, in_.Message.c_str());
        ShowWindow(tabs_, SW_HIDE);
        if (page_)
            ShowWindow(page_, SW_HIDE);
        // As wide as the message's longest line and the check boxes' texts.
        HDC dc = GetDC(wnd_);
        int widest = 0, height = 0;
        const int most = 640 - (2 * frameWidth + 58);
        {
            TSelection fontIn(dc, fonts_.Message.Get());
            std::vector<std::string> lines = SplitValueLines(in_.Message);
            lines.push_back(Text(18) + "    " + Text(20));
            for (const std::string& line : lines) {
                const std::string text = line.empty() ? std::string(" ") : line;
                const int width = TextSize(dc, text).cx + 16;
                widest = std::max(widest, std::min(width, most));
                // Wrapped at words, as the message shows it.
                RECT wrapped{0, 0, most - 16, 0};
                DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &wrapped,
                          DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
                height += wrapped.bottom - wrapped.top;
            }
            // Never taller than the screen: the rest of a long message is in
            // the detailed form.
            height = std::min(height, GetSystemMetrics(SM_CYSCREEN) / 2);
        }
        ReleaseDC(wnd_, dc);
        const int width = std::max(widest + 2 * frameWidth + 58, 250);
        SetWindowPos(GetDlgItem(wnd_, idMessage), nullptr, 48, 8, widest, height, SWP_NOZORDER);
        const int windowHeight =
            std::max(height - 39, 0) + 2 * frameHeight + caption + 86 + extraHeight_;
        const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        const int top = (GetSystemMetrics(SM_CYSCREEN) - (windowHeight - extraHeight_)) / 2;
        SetWindowPos(wnd_, nullptr, left, top, width, windowHeight,
                     SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    applying_ = false;
    Layout();
    InvalidateRect(wnd_, nullptr, TRUE);
}

void TExceptionDialog::Layout() {
    RECT client{};
    GetClientRect(wnd_, &client);
    const int w = client.right, h = client.bottom;
    HDC dc = GetDC(wnd_);
    int b = 75;
    {
        TSelection fontIn(dc, fonts_.Message.Get());
        b = ButtonWidth(dc);
    }
    const int y = h - extraHeight_ - 32;
    if (detailed_) {
        MoveWindow(tabs_, 4, 52, 451 + (w - 466) + 7, 131 + (h - 252) - extraHeight_ + 31, TRUE);
        MoveWindow(GetDlgItem(wnd_, idMessage), 48, 8, 410 + (w - 466), 42, TRUE);
    }
    MoveWindow(GetDlgItem(wnd_, idOk), (w - b) / 2, y, b, 25, TRUE);
    HWND terminate = GetDlgItem(wnd_, idTerminate);
    MoveWindow(terminate, 5, y, b, 25, TRUE);
    ShowWindow(terminate, options_.CloseButtonVisible() && static_cast<int64_t>(in_.HandledCount) >
                                                               options_.CloseButtonAfter()
                              ? SW_SHOW
                              : SW_HIDE);
    HWND details = GetDlgItem(wnd_, idDetails);
    MoveWindow(details, w - b - 5, y, b, 25, TRUE);
    ShowWindow(details, (options_.DialogFlags() & dfDetailsButton) ? SW_SHOW : SW_HIDE);
    const int half = (w - 8) / 2;
    MoveWindow(GetDlgItem(wnd_, idSend), 4, y + 34, half, 16, TRUE);
    MoveWindow(GetDlgItem(wnd_, idCopy), w - half - 4, y + 34, half, 16, TRUE);
    MoveWindow(GetDlgItem(wnd_, idScreenshot), 23, y + 50, w / 2, 16, TRUE);
    if (linkShown_) {
        TSelection fontIn(dc, fonts_.Link.Get());
        const SIZE size = TextSize(dc, Text(21));
        const int top = copyOffered_ ? y + 50 : y + 34;
        link_ = {w - 4 - size.cx, top, w - 4, top + 13};
    }
    ReleaseDC(wnd_, dc);
    if (page_ && detailed_) {
        RECT area{};
        GetClientRect(tabs_, &area);
        TabCtrl_AdjustRect(tabs_, FALSE, &area);
        area.left -= 3;
        area.top -= 1;
        MoveWindow(page_, area.left, area.top, area.right - area.left, area.bottom - area.top,
                   TRUE);
        RECT inner{};
        GetClientRect(page_, &inner);
        MoveWindow(GetDlgItem(page_, idContent), area.left, 20, inner.right - 8, inner.bottom - 24,
                   TRUE);
    }
}

void TExceptionDialog::ShowPage(int tab) {
    if (page_) {
        SaveColumns();
        items_.reset();
        DestroyWindow(page_);
        page_ = nullptr;
    }
    pageKind_ = TabToPage(tab);
    if (pageKind_ < 0 || pageKind_ > pgOther)
        return;
    page_ = CreateDialogParamA(LibraryModule(), kPageTemplates[pageKind_], tabs_, PageProc,
                               reinterpret_cast<LPARAM>(this));
    if (page_ && !detailed_)
        ShowWindow(page_, SW_HIDE);
    Layout();
}

void TExceptionDialog::FillPage(HWND page) {
    HWND label = GetDlgItem(page, idLabel);
    HWND content = GetDlgItem(page, idContent);
    SendMessageA(label, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Message.Get()), FALSE);
    const int labelText[] = {5, -1, 9, 11, 13};
    if (labelText[pageKind_] >= 0)
        SetWindowTextA(label, Text(labelText[pageKind_]).c_str());
    else
        SetWindowTextA(label, "");
    switch (pageKind_) {
    case pgGeneral:
    case pgCpu: {
        SendMessageA(content, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Fixed.Get()), FALSE);
        SetDialogFont(fonts_.FixedFace, fonts_.Size);
        LoadRtf(content, pageKind_ == pgGeneral ? GeneralSectionToRtf(in_.GeneralText)
                                                : CallStackToRtf(in_.CpuText));
        SetRichEditBackground(content, static_cast<TColor>(0x00FFFFFF));
        break;
    }
    case pgOther:
        SendMessageA(content, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Fixed.Get()), FALSE);
        SetWindowTextA(content, in_.CustomData.c_str());
        break;
    case pgCallStack:
    case pgModules:
        SendMessageA(content, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.List.Get()), FALSE);
        ListView_SetExtendedListViewStyle(content, LVS_EX_FULLROWSELECT);
        if (pageKind_ == pgCallStack)
            FillCallStack(content);
        else
            FillModules(content);
        break;
    }
}

void TExceptionDialog::FillCallStack(HWND list) {
    for (int c = 0; c < 6; ++c) {
        std::string caption = Text(62 + c);
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.fmt = c == 5 ? LVCFMT_RIGHT : LVCFMT_LEFT;
        column.cx = placement_.StackColumns[static_cast<size_t>(c)];
        column.pszText = caption.data();
        SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
    }
    items_ = std::make_unique<TListViewItems>(list);
    const uint8_t flags = options_.StackFlags();
    const TReportStackRow* previous = nullptr;
    bool firstGroup = true;
    for (const TReportStackRow& row : in_.StackRows) {
        const bool shown = row.Kind == 4 || (row.Kind == 2 && (flags & kfLibraryFrames)) ||
                           (row.Kind == 3 && (flags & kfPackageFrames) && row.ModuleKind != 1);
        if (!shown)
            continue;
        if (!previous || previous->ThreadID != row.ThreadID || previous->Running != row.Running) {
            if (!firstGroup)
                items_->Add({"", "", "", "", "", ""}, "", false, 0, riNone);
            const TReportThread facts = ReportThreadOf(in_.Threads, row.ThreadID);
            std::string caption =
                Text(ThreadCaption(in_.StackRows, row, firstGroup, in_.FailingThreadID)) + ": " +
                Text(72) + "=" + std::to_string(row.ThreadID) + "; " + Text(73) + "=" +
                facts.PriorityText;
            if (!facts.ClassName.empty())
                caption += "; " + Text(74) + "=" + facts.ClassName;
            if (row.ThreadID == in_.MainThreadID)
                caption += "; [" + Text(68) + "]";
            items_->Add({"", "", "", "", "", ""}, caption, true, row.Running ? 1 : 0, riNone);
            firstGroup = false;
        }
        std::string line = row.Line == 0 ? std::string() : std::to_string(row.Line);
        if (row.Line != 0 && (flags & kfRelativeLines))
            line += "[" + std::to_string(row.LineOffset) + "]";
        const int icon = row.Kind == 4         ? riSource
                         : row.ModuleKind == 1 ? riProgram
                         : row.ModuleKind == 2 ? riPackage
                                               : riLibrary;
        items_->Add({Hex8(row.Address), row.Kind == 0 ? std::string() : row.ModuleName,
                     row.UnitName, row.ClassName, row.ProcedureName, line},
                    "", false, 0, icon);
        previous = &row;
    }
}

void TExceptionDialog::FillModules(HWND list) {
    // The columns in their order, with the key of each width.
    const int widthKey[] = {0, 1, 2, 3, 4, 6, 5};
    for (int c = 0; c < 7; ++c) {
        std::string caption = Text(84 + c);
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.fmt = c == 3 || c == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT;
        column.cx = placement_.ModuleColumns[static_cast<size_t>(widthKey[c])];
        column.pszText = caption.data();
        SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
    }
    items_ = std::make_unique<TListViewItems>(list);
    for (const TReportModuleRow& module : in_.Modules) {
        const std::string extension = UpperExtension(module.Name);
        const int icon = extension == ".BPL" || extension == ".DPL" ? riPackage
                         : extension == ".EXE"                      ? riProgram
                                                                    : riLibrary;
        const auto kilobytes = static_cast<long long>(std::llround(module.Size / 1024.0));
        items_->Add({Hex8(module.Handle), module.Name, module.Description,
                     ShortVersion(module.Version), std::to_string(kilobytes) + " Kb",
                     module.Modified, module.Path},
                    "", false, 0, icon);
    }
}

void TExceptionDialog::SaveColumns() {
    if (!page_ || (pageKind_ != pgCallStack && pageKind_ != pgModules))
        return;
    HWND list = GetDlgItem(page_, idContent);
    if (pageKind_ == pgCallStack) {
        for (int c = 0; c < 6; ++c)
            placement_.StackColumns[static_cast<size_t>(c)] = ListView_GetColumnWidth(list, c);
    } else {
        const int widthKey[] = {0, 1, 2, 3, 4, 6, 5};
        for (int c = 0; c < 7; ++c)
            placement_.ModuleColumns[static_cast<size_t>(widthKey[c])] =
                ListView_GetColumnWidth(list, c);
    }
}

void TExceptionDialog::RecordPlacement() {
    if (!detailed_ || applying_)
        return;
    if (IsZoomed(wnd_)) {
        placement_.State = TPlacementState::Maximised;
        return;
    }
    if (IsIconic(wnd_))
        return;
    RECT r{};
    GetWindowRect(wnd_, &r);
    placement_.Left = r.left;
    placement_.Top = r.top;
    placement_.Width = r.right - r.left;
    placement_.Height = r.bottom - r.top - extraHeight_;
    placement_.State = TPlacementState::Normal;
}

void TExceptionDialog::SavePlacement() {
    SaveColumns();
    for (const auto& [key, value] : PlacementKeys(placement_, placementKnown_))
        WritePrivateProfileStringA("Coordinates", key.c_str(), value.c_str(), iniFile_.c_str());
}

void TExceptionDialog::Paint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(wnd_, &paint);
    painted_ = true;
    DrawTransparent(dc, errorPicture_.Get(), 8, 8);
    if (linkShown_) {
        TSelection fontIn(dc, fonts_.Link.Get());
        SetTextColor(dc, RGB(0, 0, 128));
        SetBkMode(dc, TRANSPARENT);
        const std::string& text = Text(21);
        DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &link_,
                  DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX);
    }
    EndPaint(wnd_, &paint);
}

// The window's own frame and caption: a caption bar of bands that darken
// towards its middle, and the title in the title font.
void TExceptionDialog::PaintOwnFrame(bool active) {
    TOwnFrameLook look;
    look.Active = active;
    look.Title = Text(2);
    look.TitleFont = fonts_.Title.Get();
    PaintOwnFrameOf(wnd_, look);
}

// A record for the development tool, which shows the source line of a row.
void TExceptionDialog::SendToDevelopmentTool(int index) {
    if (!items_ || index < 0)
        return;
    LVITEMA item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    HWND list = GetDlgItem(page_, idContent);
    if (!SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) || !item.lParam)
        return;
    const auto* row = reinterpret_cast<const TListRow*>(item.lParam);
    if (row->Group || row->Columns.size() < 6 || row->Columns[5].empty())
        return;
    const std::string& lineText = row->Columns[5];
    const int line = std::atoi(lineText.c_str());
    const size_t open = lineText.find('[');
    const int offset = open == std::string::npos ? -1 : std::atoi(lineText.c_str() + open + 1);
    double compiled = 0;
    const uint32_t address =
        static_cast<uint32_t>(std::strtoul(row->Columns[0].c_str(), nullptr, 16));
    for (const TReportStackRow& stackRow : in_.StackRows)
        if (stackRow.Address == address) {
            compiled = stackRow.CompilationDate;
            break;
        }
    if (HWND tool = FindWindowA("TAppBuilder", nullptr))
        SetForegroundWindow(tool);
    std::vector<char> record(4112, 0);
    auto put = [&record](size_t at, size_t room, const std::string& text) {
        std::memcpy(record.data() + at, text.data(), std::min(text.size(), room - 1));
    };
    put(0, 2048, Trim(row->Columns[2]));
    put(2048, 1024, row->Columns[3]);
    put(3072, 1024, row->Columns[4]);
    std::memcpy(record.data() + 4096, &compiled, 8);
    std::memcpy(record.data() + 4104, &line, 4);
    std::memcpy(record.data() + 4108, &offset, 4);
    TFileHandle slot(CreateFileA("\\\\.\\mailslot\\VantorLog", GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (slot)
        WriteFile(slot.Get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
}

INT_PTR TExceptionDialog::Handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_COMMAND:
        timers_.Input();
        // A button pressed before the first paint was seen all the same.
        if (l != 0)
            painted_ = true;
        switch (LOWORD(w)) {
        case idOk:
            EndDialog(wnd_, idOk);
            return TRUE;
        case idTerminate:
            result_.CloseRequested = true;
            EndDialog(wnd_, idTerminate);
            return TRUE;
        case idDetails:
            if (detailed_) {
                RecordPlacement();
                SavePlacement();
            }
            detailed_ = !detailed_;
            ApplyForm();
            return TRUE;
        case idSend:
            EnableWindow(GetDlgItem(wnd_, idScreenshot),
                         IsDlgButtonChecked(wnd_, idSend) == BST_CHECKED);
            return TRUE;
        }
        return FALSE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(l);
        if (header->idFrom == idTabs) {
            timers_.Input();
            if (header->code == TCN_SELCHANGE)
                ShowPage(TabCtrl_GetCurSel(tabs_));
        }
        return FALSE;
    }
    case WM_SIZE:
        Layout();
        return FALSE;
    case WM_EXITSIZEMOVE:
    case WM_MOVE:
        RecordPlacement();
        return FALSE;
    case WM_PAINT:
        Paint();
        return TRUE;
    case WM_NCPAINT:
        if (!ownLook_)
            return FALSE;
        PaintOwnFrame(GetActiveWindow() == wnd_);
        return TRUE;
    case WM_NCACTIVATE:
        if (!ownLook_)
            return FALSE;
        PaintOwnFrame(w != FALSE);
        SetWindowLongPtrA(wnd_, DWLP_MSGRESULT, TRUE); // the change of activation goes on
        return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        SetBkMode(reinterpret_cast<HDC>(w), TRANSPARENT);
        return reinterpret_cast<INT_PTR>(background_.Get());
    case WM_SETCURSOR:
        if (linkShown_) {
            POINT at{};
            GetCursorPos(&at);
            ScreenToClient(wnd_, &at);
            if (PtInRect(&link_, at)) {
                SetCursor(LoadCursor(nullptr, IDC_HAND));
                SetWindowLongPtrA(wnd_, DWLP_MSGRESULT, TRUE);
                return TRUE;
            }
        }
        return FALSE;
    case WM_LBUTTONUP: {
        timers_.Input();
        const POINT at{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
        if (linkShown_ && PtInRect(&link_, at)) {
            onTop_ = false;
            SetWindowPos(wnd_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            ShellExecuteA(nullptr, "open", Trim(options_.SupportAddress()).c_str(), nullptr,
                          nullptr, SW_SHOWMAXIMIZED);
        }
        return FALSE;
    }
    case WM_KEYDOWN:
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
        timers_.Input();
        return FALSE;
    case WM_TIMER:
        if (w == kFirstPaintTimer) {
            KillTimer(wnd_, kFirstPaintTimer);
            if (!painted_)
                EndDialog(wnd_, idOk); // it cannot be seen: the caller tells the user
            return TRUE;
        }
        return timers_.OnTimer(w, onTop_) ? TRUE : FALSE;
    case WM_CLOSE:
        EndDialog(wnd_, idOk);
        return TRUE;
    case WM_DESTROY:
        KillTimer(wnd_, kFirstPaintTimer);
        timers_.Stop();
        result_.Send = IsDlgButtonChecked(wnd_, idSend) == BST_CHECKED;
        result_.Screenshot = IsDlgButtonChecked(wnd_, idScreenshot) == BST_CHECKED;
        result_.Copy = IsDlgButtonChecked(wnd_, idCopy) == BST_CHECKED;
        RecordPlacement();
        SavePlacement();
        items_.reset();
        if (page_)
            DestroyWindow(page_);
        page_ = nullptr;
        return FALSE;
    }
    return FALSE;
}

INT_PTR TExceptionDialog::HandlePage(HWND page, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_DRAWITEM: {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
        if (items_ && draw->CtlID == idContent)
            items_->Draw(*draw);
        return TRUE;
    }
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(l);
        if (header->idFrom != idContent || !items_ || pageKind_ != pgCallStack)
            return FALSE;
        timers_.Input();
        if (header->code == NM_CLICK || header->code == LVN_ITEMACTIVATE) {
            const auto* activate = reinterpret_cast<const NMITEMACTIVATE*>(l);
            // A click below the last row names no row.
            if (activate->iItem < 0)
                return FALSE;
            const bool clicked = header->code == NM_CLICK;
            if (!items_->Toggle(activate->iItem, activate->ptAction, clicked) && !clicked)
                SendToDevelopmentTool(activate->iItem);
        }
        return FALSE;
    }
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(w);
        if (reinterpret_cast<HWND>(l) == GetDlgItem(page, idContent)) {
            SetBkColor(dc, RGB(255, 255, 255));
            SetTextColor(dc, RGB(0, 0, 0));
            return reinterpret_cast<INT_PTR>(white_.Get());
        }
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(0, 0, 0));
        return reinterpret_cast<INT_PTR>(background_.Get());
    }
    case WM_CTLCOLORDLG:
        return reinterpret_cast<INT_PTR>(background_.Get());
    }
    return FALSE;
}

BOOL CALLBACK ListProgramWindow(HWND window, LPARAM list) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId())
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

} // namespace

void PaintOwnFrameOf(HWND window, const TOwnFrameLook& look) {
    HDC dc = GetWindowDC(window);
    if (!dc)
        return;
    RECT outer{}, client{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
    OffsetRect(&client, -outer.left, -outer.top);
    OffsetRect(&outer, -outer.left, -outer.top);
    {
        TSavedDC saved(dc);
        ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
        const int grey = look.Active ? 128 : 96, rim = look.Active ? 64 : 48;
        TBrushHandle fill(CreateSolidBrush(RGB(grey, grey, grey)));
        TBrushHandle edge(CreateSolidBrush(RGB(rim, rim, rim)));
        FillRect(dc, &outer, fill.Get());
        FrameRect(dc, &outer, edge.Get());
        // The caption bar: from the frame to the client area's top.
        const int frame = client.left;
        RECT caption{frame, frame, outer.right - frame, client.top - 1};
        const int height = caption.bottom - caption.top;
        double red = look.Active ? 130 : 151, green = look.Active ? 155 : 151,
               blue = look.Active ? 194 : 151;
        for (int band = 0; band < height / 5; ++band) {
            RECT r{caption.left, caption.top + 2 * band, caption.right, caption.bottom - 2 * band};
            if (r.bottom <= r.top)
                break;
            TBrushHandle colour(CreateSolidBrush(RGB(std::min(255L, std::lround(red)),
                                                     std::min(255L, std::lround(green)),
                                                     std::min(255L, std::lround(blue)))));
            FillRect(dc, &r, colour.Get());
            red *= 0.96;
            green *= 0.96;
            blue *= 0.96;
        }
        SetBkMode(dc, TRANSPARENT);
        TSelection fontIn(dc, look.TitleFont ? static_cast<HGDIOBJ>(look.TitleFont)
                                             : GetStockObject(DEFAULT_GUI_FONT));
        RECT text{caption.left + 4, caption.top, caption.right, caption.bottom};
        const int length = static_cast<int>(look.Title.size());
        if (look.Active) {
            RECT shadow = text;
            OffsetRect(&shadow, 1, 0);
            SetTextColor(dc, RGB(34, 34, 34));
            DrawTextA(dc, look.Title.c_str(), length, &shadow,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
            SetTextColor(dc, RGB(255, 255, 255));
        } else {
            SetTextColor(dc, RGB(224, 224, 224));
        }
        DrawTextA(dc, look.Title.c_str(), length, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    ReleaseDC(window, dc);
}

TDialogFonts MakeDialogFonts() {
    TDialogFonts fonts;
    const bool western = DefaultCharset() == ANSI_CHARSET;
    fonts.Size = western ? 8 : 10;
    const char* title = western ? "Verdana" : "MS Sans Serif";
    fonts.FixedFace = western ? "Lucida Console" : "Courier New";
    const char* list = western ? "Tahoma" : "Courier New";
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTA titleFont{};
    titleFont.lfHeight = metrics.lfCaptionFont.lfHeight;
    titleFont.lfWeight = FW_BOLD;
    titleFont.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    titleFont.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(titleFont.lfFaceName, title, LF_FACESIZE - 1);
    fonts.Title.Reset(CreateFontIndirectA(&titleFont));
    fonts.Message.Reset(CreateFontIndirectA(&metrics.lfMessageFont));
    LOGFONTA link = metrics.lfMessageFont;
    link.lfWeight = FW_BOLD;
    link.lfUnderline = TRUE;
    fonts.Link.Reset(CreateFontIndirectA(&link));
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        ReleaseDC(nullptr, screen);
    LOGFONTA fixed{};
    fixed.lfHeight = -(fonts.Size * dpi / 72);
    fixed.lfWeight = FW_NORMAL;
    fixed.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    fixed.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(fixed.lfFaceName, fonts.FixedFace.c_str(), LF_FACESIZE - 1);
    fonts.Fixed.Reset(CreateFontIndirectA(&fixed));
    std::strncpy(fixed.lfFaceName, list, LF_FACESIZE - 1);
    fonts.List.Reset(CreateFontIndirectA(&fixed));
    return fonts;
}

void TDialogTimers::Start(HWND dialog, int closeSeconds) {
    dialog_ = dialog;
    closeSeconds_ = closeSeconds;
    count_ = 0;
    LASTINPUTINFO last{sizeof last, 0};
    GetLastInputInfo(&last);
    lastInput_ = last.dwTime;
    programWindows_.clear();
    EnumWindows(ListProgramWindow, reinterpret_cast<LPARAM>(&programWindows_));
    if (closeSeconds_ > 0)
        SetTimer(dialog_, kCloseTimer, 1000, nullptr);
    SetTimer(dialog_, kKeeperTimer, 10, nullptr);
}

void TDialogTimers::Stop() {
    if (!dialog_)
        return;
    KillTimer(dialog_, kCloseTimer);
    KillTimer(dialog_, kKeeperTimer);
    dialog_ = nullptr;
}

bool TDialogTimers::OnTimer(WPARAM id, bool onTop) {
    if (id == kCloseTimer) {
        // Input anywhere in the session counts, also over the dialog's controls.
        LASTINPUTINFO last{sizeof last, 0};
        if (GetLastInputInfo(&last) && last.dwTime != lastInput_) {
            lastInput_ = last.dwTime;
            count_ = 0;
        }
        if (++count_ >= closeSeconds_)
            PostMessageA(dialog_, WM_CLOSE, 0, 0);
        return true;
    }
    if (id == kKeeperTimer) {
        if (!onTop) {
            HWND foreground = GetForegroundWindow();
            if (foreground && foreground != dialog_ &&
                std::find(programWindows_.begin(), programWindows_.end(), foreground) !=
                    programWindows_.end())
                SetForegroundWindow(dialog_);
        }
        return true;
    }
    return false;
}

void PrepareExceptionDialog() {
    // Loaded once for the process and kept: loading takes the loader's lock,
    // which a thread the report has paused may hold.
    LoadLibraryA("RICHED32.DLL");
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
}

TExceptionDialogResult ShowExceptionDialog(const TExceptionDialogInput& input) {
    try {
        if (!input.Options)
            return {};
        TExceptionDialog dialog(input);
        return dialog.Run();
    } catch (...) {
        return {};
    }
}
