/*
 * Provides the form and the application objects. TForm builds itself from a layout resource named
 * after its class. TApplication runs the message loop and passes exceptions escaping from message
 * handling to OnException or to a message box. A layout is parsed, checked against the class name,
 * and read property by property into the form and the child components it creates. It is then
 * rescaled to the screen's pixels per inch. FormsInitialization creates the global Application and
 * FormsFinalization deletes it; closing or destroying the main form ends the loop.
 */
#include "framework/Forms.h"

#include "framework/Runtime.h"

#include "framework/ResourceStream.h"
#include "framework/SysUtils.h"

#include <cctype>
#include <cstdio>

TApplication* Application = nullptr;

int ScreenPixelsPerInch() {
    TWindowDC dc(nullptr);
    // Without a screen device context, 96 pixels per inch is assumed.
    return dc.Get() ? GetDeviceCaps(dc.Get(), LOGPIXELSY) : 96;
}

// ---- TForm

TForm::TForm(TComponent* owner) : TWinControl(owner) {
    SetVisible(false);
    SetColor(clBtnFace);
    SetParentFont(false);
    SetBounds(0, 0, 320, 240);
}

TForm::~TForm() {
    DestroyComponents();
    // The components go first. Destroying the main form then ends the message loop, unless
    // termination has already begun.
    if (Application && Application->MainForm() == this && !Application->Terminated())
        Application->Terminate();
}

namespace {

// The class name without its namespaces: TForm1, not app::TForm1.
std::string FormClassName(const TForm& form) {
    std::string name = DemangledName(typeid(form));
    // The text after the last :: is the bare class name, so ns::TForm1 becomes TForm1.
    size_t colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

} // namespace

void TForm::InitializeFromLayout() {
    std::string className = FormClassName(*this);
    std::string resourceName;
    // The resource name is the class name in upper case: TForm1 looks up TFORM1.
    for (char c : className)
        resourceName += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TResourceStream stream(MainInstance(), resourceName, MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    std::string text(reinterpret_cast<const char*>(stream.Memory()),
                     static_cast<size_t>(stream.Size()));
    try {
        TLayoutObject root = ParseFormLayout(text);
        if (root.ClassName != className)
            throw EReadError("line " + std::to_string(root.Line) + ": the layout is for class " +
                             root.ClassName + ", not " + className);
        ReadLayout(root);
    } catch (const EReadError& e) {
        // Parse and read errors get the resource name added. Errors from TResourceStream are
        // raised outside this try and are not rewrapped.
        throw EReadError("Error reading the form layout " + resourceName + ": " + e.Message());
    }
    int screen = ScreenPixelsPerInch();
    // Layout coordinates are in the layout's PixelsPerInch. A screen at 144 with a layout at 96
    // scales everything by 3/2.
    if (screen != pixelsPerInch_)
        ScaleBy(screen, pixelsPerInch_);
}

void TForm::ReadLayout(const TLayoutObject& root) {
    // BeginLoading and Loaded bracket the reading of all properties and children, and Loaded runs
    // only after every child has been read.
    BeginLoading();
    SetName(root.Name);
    for (const auto& p : root.Properties)
        if (!ReadProperty(p))
            throw EReadError("line " + std::to_string(p.Line) + ": " + root.ClassName +
                             " has no property " + p.Name);
    for (const auto& child : root.Children)
        ReadChild(child, this);
    Loaded();
}

void TForm::ReadChild(const TLayoutObject& child, TWinControl* parent) {
    TComponentFactory factory = FindComponentClass(child.ClassName);
    if (!factory)
        throw EReadError("line " + std::to_string(child.Line) + ": class " + child.ClassName +
                         " not found");
    // Every component is created with the form passed to the factory, whatever control ends up as
    // its parent.
    TComponent* component = factory(this);
    component->BeginLoading();
    component->SetName(child.Name);
    auto* control = dynamic_cast<TControl*>(component);
    if (control)
        control->SetParent(parent);
    for (const auto& p : child.Properties)
        if (!component->ReadProperty(p))
            throw EReadError("line " + std::to_string(p.Line) + ": " + child.ClassName +
                             " has no property " + p.Name);
    try {
        // A derived form binds the component to its own member here. The base version returns
        // false and the result is ignored, so an unbound component is still kept.
        AssignPublishedField(child.Name, component);
    } catch (const EReadError& e) {
        throw EReadError("line " + std::to_string(child.Line) + ": " + e.Message());
    }
    auto* container = dynamic_cast<TWinControl*>(component);
    for (const auto& grandChild : child.Children) {
        // Children inside a component that is not a TWinControl fail at the first child's line.
        if (!container)
            throw EReadError("line " + std::to_string(grandChild.Line) + ": " + child.Name +
                             " cannot hold controls");
        ReadChild(grandChild, container);
    }
    // Loaded runs after the component's own properties and all of its children have been read.
    component->Loaded();
}

bool TForm::AssignPublishedField(const std::string&, TComponent*) {
    return false;
}

void TForm::ScaleBy(int multiplier, int divisor) {
    if (divisor == 0 || multiplier == divisor)
        return;
    // MulDiv rounds to the nearest integer: 75 at 144 over 96 gives 112.5, which becomes 113.
    auto scale = [&](int v) { return MulDiv(v, multiplier, divisor); };
    for (int i = 0; i < ControlCount(); ++i) {
        TControl* c = Control(i);
        c->SetBounds(scale(c->Left()), scale(c->Top()), scale(c->Width()), scale(c->Height()));
        if (!c->ParentFont())
            c->Font().SetHeight(scale(c->Font().Height()));
    }
    // The form keeps its position; only its size is scaled.
    SetBounds(Left(), Top(), scale(Width()), scale(Height()));
    Font().SetHeight(scale(Font().Height()));
    // This sets pixelsPerInch_ to the multiplier, for example 96 becomes 144, so a later
    // comparison with the screen finds them equal.
    pixelsPerInch_ = scale(pixelsPerInch_);
}

bool TForm::ReadProperty(const TLayoutProperty& p) {
    if (p.Name == "PixelsPerInch") {
        pixelsPerInch_ = LayoutInteger(p);
        // A positive value is required because ScaleBy divides by it.
        if (pixelsPerInch_ <= 0)
            throw EReadError("line " + std::to_string(p.Line) + ": PixelsPerInch must be positive");
    } else if (p.Name == "TextHeight") {
        textHeight_ = LayoutInteger(p);
    } else if (p.Name == "OldCreateOrder") {
        oldCreateOrder_ = LayoutBoolean(p);
    } else {
        return TWinControl::ReadProperty(p);
    }
    return true;
}

void TForm::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    // The window class name is the form's bare class name.
    p.ClassName = FormClassName(*this);
    p.Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    p.WndParent = nullptr;
}

void TForm::Show() {
    HandleNeeded();
    SetVisible(true);
    ShowWindow(Handle(), SW_SHOWNORMAL);
    UpdateWindow(Handle());
}

void TForm::Close() {
    SetVisible(false);
    if (Application && Application->MainForm() == this)
        Application->Terminate();
}

void TForm::WndProc(TMessage& m) {
    if (m.Msg == WM_CLOSE) {
        // WM_CLOSE only hides the form; for the main form it also ends the application.
        Close();
        return;
    }
    TWinControl::WndProc(m);
}

// ---- TApplication

namespace {
void HandleWithApplication(TObject* sender) {
    if (Application)
        Application->HandleException(sender);
}
} // namespace

TApplication::TApplication() : TComponent(nullptr) {
    // The dispatcher is registered as the message loop's last-resort guard before any message is
    // handled.
    RegisterGuardRoutine(reinterpret_cast<const void*>(&DispatchGuarded), TGuardKind::Application);
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    size_t dot = name.rfind('.');
    // The title is the executable's file name without its extension: C:\bin\Demo.exe gives Demo.
    title_ = dot == std::string::npos ? name : name.substr(0, dot);
    // This points the global hook at this application, so the timer procedure's catch reaches
    // HandleException.
    ApplicationHandleException = HandleWithApplication;
}

TApplication::~TApplication() {
    DestroyComponents();
    mainForm_ = nullptr;
}

void TApplication::Initialize() {}

void TApplication::Run() {
    if (!mainForm_)
        return;
    mainForm_->Show();
    MSG msg;
    while (!terminated_) {
        // Pending invalidations are flushed before the loop blocks waiting for a message.
        FlushInvalidations();
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        // GetMessageA returns 0 for WM_QUIT and -1 on an error; both end the loop.
        if (got <= 0)
            break;
        ProcessMessage(msg);
    }
}

bool TApplication::ProcessMessage(MSG& msg) {
    DispatchGuarded(this, msg);
    return true;
}

// The message loop's handler of last resort.
__attribute__((noinline)) void TApplication::DispatchGuarded(TApplication* application, MSG& msg) {
    try {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    } catch (...) {
        application->HandleException(application);
    }
}

void TApplication::ProcessMessages() {
    FlushInvalidations();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // A WM_QUIT taken by PeekMessage would not reach Run's GetMessageA, so the flag is set
        // here to stop Run's loop.
        if (msg.message == WM_QUIT) {
            terminated_ = true;
            break;
        }
        ProcessMessage(msg);
    }
    FlushInvalidations();
}

void TApplication::Terminate() {
    terminated_ = true;
    // Posting WM_QUIT wakes a GetMessageA that is waiting, so Run sees the flag.
    PostQuitMessage(0);
}

namespace {

// Set while a failure of the handler itself is on the screen.
bool showingHandlerFailure = false;

// Call inside the catch of an exception that escaped OnException or ShowException:
// it is shown once, in a plain box that goes through neither of them again. One
// that escapes while that box is up (a timer's handler failing on every tick) only
// goes to the debugger output. Nothing here raises.
void ShowHandlerFailure(const std::string& title) noexcept {
    try {
        std::string text = "Unknown exception";
        try {
            // The current exception is rethrown only to classify it; an EAbort shows nothing.
            throw;
        } catch (const EAbort&) {
            return;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        if (!text.empty() && text.back() != '.')
            text += '.';
        // A second failure while the box is open is sent only to the debugger output, so boxes do
        // not pile up.
        if (showingHandlerFailure) {
            OutputDebugStringA(("Exception in the exception handler: " + text).c_str());
            return;
        }
        // The guard object clears the flag when the function leaves after the box closes.
        struct TShowing {
            TShowing() { showingHandlerFailure = true; }
            ~TShowing() { showingHandlerFailure = false; }
        } showing;
        MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    } catch (...) {
    }
}

} // namespace

__attribute__((noinline)) void TApplication::HandleException(TObject* sender) {
    std::exception_ptr current = std::current_exception();
    // Without an active exception there is nothing to report.
    if (!current)
        return;
    // Called from the window procedures' catch: whatever escapes the handlers here
    // would unwind through the system's frames and end the process.
    try {
        try {
            std::rethrow_exception(current);
        } catch (const EAbort&) {
        } catch (const std::exception& e) {
            if (OnException)
                OnException(sender, e);
            else
                ShowException(e);
        } catch (...) {
            // A thrown value that is not a std::exception is reported as an Exception with a fixed
            // text.
            Exception unknown("Unknown exception");
            if (OnException)
                OnException(sender, unknown);
            else
                ShowException(unknown);
        }
    } catch (...) {
        // An exception from OnException or ShowException is shown once in a plain box instead.
        ShowHandlerFailure(title_);
    }
}

__attribute__((noinline)) void TApplication::ShowException(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.back() != '.')
        text += '.';
    // The main form owns the box only when its window already exists; otherwise the box has no
    // owner.
    HWND owner = mainForm_ && mainForm_->HandleAllocated() ? mainForm_->Handle() : nullptr;
    MessageBoxA(owner, text.c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}

void FormsInitialization() {
    Application = new TApplication();
}

void FormsFinalization() {
    delete Application;
    Application = nullptr;
}

void ShowFatalException(const char* where, std::exception_ptr e) {
    std::string text = "Unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // For a std::exception the text names its class, then where it happened, then its message
        // on the next line.
        text = "Exception " + ExceptionClassName(ex) + " " + where + ":\n" + ex.what();
    } catch (...) {
        text += std::string(" ") + where + ".";
    }
    // The text is also written to stderr and flushed before the modal box appears.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    MessageBoxA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}
