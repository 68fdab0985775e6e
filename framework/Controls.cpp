/*
 * Runs a tree of controls on Win32 windows. TComponent keeps an ownership list that destroys its
 * members. TControl keeps bounds, colour, font, text and hint state, and announces each change by
 * performing a CM_ message on itself; its WndProc then invalidates, copies the parent's values or
 * tells the children. A TWinControl owns a window subclassed to StdWndProc, which feeds system
 * messages to WndProc, hands mouse input to windowless children found by ControlAtPos and paints
 * them through PaintControls. Invalidations of windowless children are merged per window and given
 * to the system when the outermost StdWndProc call returns.
 */
#include "framework/Controls.h"

#include "framework/Runtime.h"

#include "framework/SysUtils.h"

#include <windowsx.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Rethrows the exception being handled to learn its type, so it may only run inside a catch
// handler, which is where StdWndProc calls it.
void PrintUnhandled(TObject*) {
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Unhandled exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unhandled exception\n");
    }
}

std::map<std::string, TComponentFactory>& ClassRegistry() {
    // A function-local static is built on first use, so registrations made during other files'
    // static initialisation find it ready.
    static std::map<std::string, TComponentFactory> registry;
    return registry;
}

// The control under the pointer, kept by SetMouseControl and cleared by a control being destroyed.
TControl* mouseControl = nullptr;

// Windows with invalidations not yet given to the system, and how deep the
// framework's window procedures are nested right now.
std::vector<TWinControl*> pendingPaint;
int dispatchDepth = 0;

// Removes only the first occurrence; an absent item is a no-op.
template <class T> void EraseOne(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end())
        list.erase(it);
}

[[noreturn]] void BadValue(const TLayoutProperty& p, const std::string& what) {
    throw EReadError("line " + std::to_string(p.Line) + ": property " + p.Name + ": " + what);
}

// Takes a number or a colour name such as clRed; other identifiers raise EReadError with the line.
TColor LayoutColor(const TLayoutProperty& p) {
    if (p.Value.Kind == TLayoutValue::TKind::Integer)
        return static_cast<TColor>(LayoutInteger(p));
    TColor c;
    if (!ColorFromName(LayoutIdentifier(p), c))
        BadValue(p, "unknown colour " + p.Value.Text);
    return c;
}

// Takes a number or one of four names; anything else raises EReadError.
int LayoutCharset(const TLayoutProperty& p) {
    if (p.Value.Kind == TLayoutValue::TKind::Integer)
        return LayoutInteger(p);
    static const std::map<std::string, int> names = {{"ANSI_CHARSET", ANSI_CHARSET},
                                                     {"DEFAULT_CHARSET", DEFAULT_CHARSET},
                                                     {"SYMBOL_CHARSET", SYMBOL_CHARSET},
                                                     {"OEM_CHARSET", OEM_CHARSET}};
    auto it = names.find(LayoutIdentifier(p));
    if (it == names.end())
        BadValue(p, "unknown character set " + p.Value.Text);
    return it->second;
}

unsigned LayoutFontStyle(const TLayoutProperty& p) {
    static const std::map<std::string, unsigned> names = {{"fsBold", fsBold},
                                                          {"fsItalic", fsItalic},
                                                          {"fsUnderline", fsUnderline},
                                                          {"fsStrikeOut", fsStrikeOut}};
    // The set's names are ORed together; an empty set gives 0.
    unsigned style = 0;
    for (const auto& item : LayoutSet(p)) {
        auto it = names.find(item);
        if (it == names.end())
            BadValue(p, "unknown font style " + item);
        style |= it->second;
    }
    return style;
}

TAlign LayoutAlign(const TLayoutProperty& p) {
    static const std::map<std::string, TAlign> names = {
        {"alNone", TAlign::alNone},    {"alTop", TAlign::alTop},     {"alBottom", TAlign::alBottom},
        {"alLeft", TAlign::alLeft},    {"alRight", TAlign::alRight}, {"alClient", TAlign::alClient},
        {"alCustom", TAlign::alCustom}};
    auto it = names.find(LayoutIdentifier(p));
    if (it == names.end())
        BadValue(p, "unknown alignment " + p.Value.Text);
    return it->second;
}

} // namespace

// Called by StdWndProc for an exception escaping a window procedure. It can be replaced; the
// default prints to stderr.
void (*ApplicationHandleException)(TObject* sender) = PrintUnhandled;

TShiftState KeyDataToShiftState(LPARAM keyData) {
    // Only the shift, control and alt flags are read; other key-data bits are ignored.
    TShiftState s = 0;
    if (keyData & kKeyDataShift)
        s |= ssShift;
    if (keyData & kKeyDataCtrl)
        s |= ssCtrl;
    if (keyData & kKeyDataAlt)
        s |= ssAlt;
    return s;
}

LPARAM ShiftStateToKeyData(TShiftState shift) {
    LPARAM k = 0;
    if (shift & ssShift)
        k |= kKeyDataShift;
    if (shift & ssCtrl)
        k |= kKeyDataCtrl;
    if (shift & ssAlt)
        k |= kKeyDataAlt;
    return k;
}

bool ColorFromName(const std::string& name, TColor& color) {
    static const std::map<std::string, TColor> names = {
        {"clBlack", clBlack},   {"clMaroon", clMaroon},   {"clGreen", clGreen},
        {"clRed", clRed},       {"clLime", clLime},       {"clBlue", clBlue},
        {"clGray", clGray},     {"clWhite", clWhite},     {"clWindowText", clWindowText},
        {"clWindow", clWindow}, {"clBtnFace", clBtnFace}, {"clInfoBk", clInfoBk},
        {"clNone", clNone},     {"clDefault", clDefault}};
    auto it = names.find(name);
    // An unknown name returns false and leaves color untouched.
    if (it == names.end())
        return false;
    color = it->second;
    return true;
}

void RegisterComponentClass(const std::string& className, TComponentFactory factory) {
    // Registering a name again replaces its factory.
    ClassRegistry()[className] = factory;
}

void UnregisterComponentClass(const std::string& className) {
    ClassRegistry().erase(className);
}

TComponentFactory FindComponentClass(const std::string& className) {
    auto it = ClassRegistry().find(className);
    // Returns nullptr when the name is not registered.
    return it == ClassRegistry().end() ? nullptr : it->second;
}

// ---- TComponent

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    // The component joins its owner's list, which destroys it with the owner.
    if (owner_)
        owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    // Owned components die first, then this one leaves its owner's list.
    DestroyComponents();
    if (owner_)
        EraseOne(owner_->components_, this);
}

void TComponent::DestroyComponents() {
    // Each deletion shrinks the list because the child's destructor erases itself from its owner,
    // so the loop ends. TControl and TWinControl call this in their own destructors too, so owned
    // components die while the derived parts are still whole.
    while (!components_.empty())
        delete components_.back(); // removes itself from the list
}

TComponent* TComponent::FindComponent(const std::string& name) const {
    // Searches only directly owned components and returns the first with that name.
    for (TComponent* c : components_)
        if (c->Name() == name)
            return c;
    return nullptr;
}

bool TComponent::GetInterface(const GUID&, void** object) {
    *object = nullptr;
    return false;
}

bool TComponent::ReadProperty(const TLayoutProperty& p) {
    // Tag is checked to be an integer and then dropped.
    if (p.Name == "Tag") {
        LayoutInteger(p);
        return true;
    }
    return false;
}

// ---- TControl

TControl::TControl(TComponent* owner) : TComponent(owner) {
    // Any font edit ends in FontChanged.
    font_.OnChange = [this](TObject*) { FontChanged(); };
}

TControl::~TControl() {
    DestroyComponents();
    // Cleared so SetMouseControl will not send a leave notification to a destroyed control.
    if (mouseControl == this)
        mouseControl = nullptr;
    if (parent_) {
        // The area the control covered is invalidated in the parent before the control leaves the
        // child list.
        Invalidate();
        EraseOne(parent_->controls_, this);
        parent_ = nullptr;
    }
}

void TControl::SetParent(TWinControl* parent) {
    if (parent == parent_)
        return;
    if (parent == this)
        throw Exception("A control cannot be its own parent");
    // The old spot is invalidated before leaving the old parent. The new parent's font, colour and
    // hint setting are then copied for each Parent flag that is set.
    if (parent_) {
        Invalidate();
        EraseOne(parent_->controls_, this);
    }
    parent_ = parent;
    if (!parent_)
        return;
    parent_->controls_.push_back(this);
    if (parentFont_) {
        // The flag stops FontChanged from clearing ParentFont for this copy.
        fontChangedFromParent_ = true;
        font_.Assign(parent_->Font());
        fontChangedFromParent_ = false;
    }
    // The colour is assigned directly, without CM_COLORCHANGED.
    if (parentColor_)
        color_ = parent_->Color();
    if (parentShowHint_)
        showHint_ = parent_->ShowHint();
    // A windowed control gets its window at once when the new parent already has one; otherwise
    // Handle creates it later.
    if (auto* win = dynamic_cast<TWinControl*>(this); win && parent_->HandleAllocated())
        win->CreateHandle();
    Invalidate();
}

void TControl::SetBounds(int left, int top, int width, int height) {
    // Both old and new rectangles are invalidated, so moving from (10, 10, 20, 20) to (40, 10, 20,
    // 20) queues both areas. Identical bounds do nothing.
    if (left == left_ && top == top_ && width == width_ && height == height_)
        return;
    Invalidate();
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    Invalidate();
}

void TControl::SetColor(TColor color) {
    if (color == color_)
        return;
    color_ = color;
    // An explicit colour stops following the parent. WndProc's CM_PARENTCOLORCHANGED case sets the
    // flag back after its own SetColor.
    parentColor_ = false;
    Perform(CM_COLORCHANGED, 0, 0);
}

void TControl::SetParentColor(bool value) {
    // The flag is kept even without a parent; SetParent applies it later.
    parentColor_ = value;
    if (value && parent_) {
        color_ = parent_->Color();
        Perform(CM_COLORCHANGED, 0, 0);
    }
}

void TControl::SetParentFont(bool value) {
    parentFont_ = value;
    // The font is copied from the parent by WndProc's CM_PARENTFONTCHANGED case.
    if (value && parent_)
        Perform(CM_PARENTFONTCHANGED, 0, 0);
}

void TControl::FontChanged() {
    // Any font edit that is not a copy from the parent turns ParentFont off.
    if (!fontChangedFromParent_)
        parentFont_ = false;
    Perform(CM_FONTCHANGED, 0, 0);
}

void TControl::SetVisible(bool visible) {
    if (visible == visible_)
        return;
    if (!visible)
        Invalidate();
    visible_ = visible;
    // WParam carries the new state, 1 or 0.
    Perform(CM_VISIBLECHANGED, visible ? 1 : 0, 0);
}

void TControl::SetEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    Perform(CM_ENABLEDCHANGED, 0, 0);
}

void TControl::SetAutoSize(bool value) {
    if (value == autoSize_)
        return;
    autoSize_ = value;
    if (value)
        SetBounds(left_, top_, width_, height_); // lets an override apply its own size
}

void TControl::SetText(const std::string& text) {
    if (text == text_)
        return;
    text_ = text;
    if (auto* win = dynamic_cast<TWinControl*>(this); win && win->HandleAllocated())
        SetWindowTextA(win->Handle(), text_.c_str());
    Perform(CM_TEXTCHANGED, 0, 0);
}

void TControl::SetShowHint(bool value) {
    // An explicit setting stops following the parent even when the value does not change.
    parentShowHint_ = false;
    if (value == showHint_)
        return;
    showHint_ = value;
    Perform(CM_SHOWHINTCHANGED, 0, 0);
}

void TControl::SetParentShowHint(bool value) {
    parentShowHint_ = value;
    if (value && parent_)
        Perform(CM_PARENTSHOWHINTCHANGED, 0, 0);
}

// Goes through the virtual WndProc, so overrides such as TLmExGraphicControl's see the message;
// Result starts at 0.
LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
    TMessage m{msg, wParam, lParam, 0};
    WndProc(m);
    return m.Result;
}

// Only windowed controls have children, and each child receives the message once.
void TControl::NotifyParentChange(UINT msg) {
    if (auto* win = dynamic_cast<TWinControl*>(this)) {
        TMessage m{msg, 0, 0, 0};
        win->Broadcast(m);
    }
}

void TControl::WndProc(TMessage& m) {
    // The CM_ cases return here without DefaultHandler. The mouse cases fire the control's events
    // and then fall through to it.
    switch (m.Msg) {
    case CM_COLORCHANGED:
    case CM_FONTCHANGED:
    case CM_ENABLEDCHANGED:
    case CM_VISIBLECHANGED:
        Invalidate();
        return;
    case CM_PARENTCOLORCHANGED:
        if (parentColor_ && parent_) {
            SetColor(parent_->Color());
            // SetColor cleared the flag, so it is set again.
            parentColor_ = true;
        }
        return;
    case CM_PARENTFONTCHANGED:
        if (parentFont_ && parent_) {
            fontChangedFromParent_ = true;
            font_.Assign(parent_->Font());
            fontChangedFromParent_ = false;
        }
        return;
    case CM_SHOWHINTCHANGED:
        NotifyParentChange(CM_PARENTSHOWHINTCHANGED);
        return;
    case CM_PARENTSHOWHINTCHANGED:
        // Propagates only when the value really changes, which ends the walk down the tree.
        if (parentShowHint_ && parent_ && showHint_ != parent_->ShowHint()) {
            showHint_ = parent_->ShowHint();
            NotifyParentChange(CM_PARENTSHOWHINTCHANGED);
        }
        return;
    case CM_HITTEST:
        m.Result = HTCLIENT;
        return;
    case CM_MOUSEENTER:
    case CM_MOUSELEAVE:
        // The parent hears of every child the pointer enters or leaves.
        if (parent_)
            parent_->Perform(m.Msg, 0, m.LParam ? m.LParam : reinterpret_cast<LPARAM>(this));
        return;
    case CM_HINTSHOW:
    case CM_DIALOGCHAR:
    case CM_FOCUSCHANGED:
    case CM_TEXTCHANGED:
    case CM_EXTENSIONQUERY:
        // A result of 0 means not handled.
        m.Result = 0;
        return;
    case WM_LBUTTONDOWN:
        if (OnMouseDown)
            OnMouseDown(this, GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
        break;
    case WM_LBUTTONUP:
        if (OnMouseUp)
            OnMouseUp(this, GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
        // A release counts as a click only inside the client area; the coordinates are local to
        // the control.
        if (ClientRect().Contains(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam)))
            Click();
        break;
    case WM_LBUTTONDBLCLK:
        if (OnDblClick)
            OnDblClick(this);
        break;
    case WM_MOUSEMOVE:
        if (OnMouseMove)
            OnMouseMove(this, GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
        break;
    default:
        break;
    }
    DefaultHandler(m);
}

// A windowless control has no system procedure to pass the message to.
void TControl::DefaultHandler(TMessage&) {}

void TControl::Click() {
    if (OnClick)
        OnClick(this);
}

// A windowless control has no window of its own, so it queues its bounds in the parent; nothing
// happens until the parent has a window.
void TControl::Invalidate() {
    if (parent_ && parent_->HandleAllocated())
        parent_->InvalidateArea(BoundsRect());
}

void FlushInvalidations() {
    // The queue is swapped out first, so invalidations queued while flushing go to a fresh list
    // instead of the one being walked.
    std::vector<TWinControl*> windows;
    windows.swap(pendingPaint);
    for (TWinControl* w : windows)
        w->FlushInvalidArea();
}

TDispatchScope::TDispatchScope() {
    ++dispatchDepth;
}

TDispatchScope::~TDispatchScope() {
    // Only the outermost scope flushes, so nested window procedures merge their invalidations into
    // one hand-over.
    if (--dispatchDepth == 0 && !pendingPaint.empty())
        FlushInvalidations();
}

void TControl::Repaint() {
    if (!visible_ || !parent_ || !parent_->HandleAllocated())
        return;
    // The control is painted at once in the parent's window instead of being queued.
    parent_->PaintArea(BoundsRect());
}

// Names not listed fall to TComponent, which knows only Tag. The Font entries edit font_ directly,
// so each one turns ParentFont off; a ParentFont = true read before them does not survive.
bool TControl::ReadProperty(const TLayoutProperty& p) {
    const std::string& n = p.Name;
    if (n == "Left")
        SetLeft(LayoutInteger(p));
    else if (n == "Top")
        SetTop(LayoutInteger(p));
    else if (n == "Width")
        SetWidth(LayoutInteger(p));
    else if (n == "Height")
        SetHeight(LayoutInteger(p));
    else if (n == "Visible")
        SetVisible(LayoutBoolean(p));
    else if (n == "Enabled")
        SetEnabled(LayoutBoolean(p));
    else if (n == "Color")
        SetColor(LayoutColor(p));
    else if (n == "ParentColor")
        SetParentColor(LayoutBoolean(p));
    else if (n == "ParentFont")
        SetParentFont(LayoutBoolean(p));
    else if (n == "Align")
        SetAlign(LayoutAlign(p));
    else if (n == "AutoSize")
        SetAutoSize(LayoutBoolean(p));
    else if (n == "Caption" || n == "Text")
        SetText(LayoutString(p));
    else if (n == "Hint")
        SetHint(LayoutString(p));
    else if (n == "ShowHint")
        SetShowHint(LayoutBoolean(p));
    else if (n == "ParentShowHint")
        SetParentShowHint(LayoutBoolean(p));
    else if (n == "Font.Name")
        font_.SetName(LayoutString(p));
    else if (n == "Font.Height")
        font_.SetHeight(LayoutInteger(p));
    else if (n == "Font.Color")
        font_.SetColor(LayoutColor(p));
    else if (n == "Font.Charset")
        font_.SetCharset(LayoutCharset(p));
    else if (n == "Font.Style")
        font_.SetStyle(LayoutFontStyle(p));
    else
        return TComponent::ReadProperty(p);
    return true;
}

// ---- TGraphicControl

void TGraphicControl::WndProc(TMessage& m) {
    // WM_PAINT with a device context in WParam is how PaintControls paints a windowless child;
    // other WM_PAINT messages go to the base.
    if (m.Msg == WM_PAINT && m.WParam) {
        struct Detach {
            TCanvas& c;
            // The guard detaches the context even when Paint throws, so the canvas never keeps a
            // context that is released after this call.
            ~Detach() { c.SetHandle(nullptr); }
        } detach{canvas_};
        canvas_.SetHandle(reinterpret_cast<HDC>(m.WParam));
        Paint();
        return;
    }
    TControl::WndProc(m);
}

// ---- mouse tracking

TControl* MouseControl() {
    return mouseControl;
}

void SetMouseControl(TControl* control) {
    if (control == mouseControl)
        return;
    TControl* old = mouseControl;
    mouseControl = control;
    // The old control hears of the leave before the new one hears of the enter.
    if (old)
        old->Perform(CM_MOUSELEAVE, 0, reinterpret_cast<LPARAM>(old));
    // Checked again because the leave handler may itself have changed the mouse control, in which
    // case no enter is sent here.
    if (control && mouseControl == control)
        control->Perform(CM_MOUSEENTER, 0, reinterpret_cast<LPARAM>(control));
}

// ---- TWinControl

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {
    // The background brush starts from the control's colour and follows it in CM_COLORCHANGED.
    brush_.SetColor(Color());
}

TWinControl::~TWinControl() {
    DestroyComponents();
    // Removed from the paint queue so FlushInvalidations never reaches a destroyed window.
    EraseOne(pendingPaint, this);
    // Children owned elsewhere lose their parent, not their life.
    for (TControl* c : controls_)
        c->parent_ = nullptr;
    controls_.clear();
    if (handle_) {
        // The window's own procedure sees its destruction, so it can free its state.
        SetWindowLongPtrA(handle_.Get(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(defWndProc_));
        // With no control pointer left, StdWndProc passes anything that still arrives to
        // DefWindowProcA.
        SetWindowLongPtrA(handle_.Get(), GWLP_USERDATA, 0);
        handle_.Reset();
    }
}

HWND TWinControl::Handle() {
    // The window is created on first use.
    if (!handle_)
        CreateHandle();
    return handle_.Get();
}

void TWinControl::CreateParams(TCreateParams& p) {
    p.ClassName = "LumaroWinControl";
    p.Caption = Text();
    p.Style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | (Visible() ? WS_VISIBLE : 0);
    p.X = Left();
    p.Y = Top();
    p.Width = Width();
    p.Height = Height();
    // Asking for the parent's Handle creates the parent's window first, so windows are made from
    // the top down.
    p.WndParent = Parent() ? Parent()->Handle() : nullptr;
}

void TWinControl::CreateHandle() {
    if (handle_)
        return;
    TCreateParams p;
    CreateParams(p);
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    // A system class (EDIT) is used as it is and paints itself; the framework's own
    // are registered once and painted here.
    selfPainted_ = GetClassInfoExA(nullptr, p.ClassName.c_str(), &wc) != FALSE;
    // A framework class is registered once under this module's instance; later windows find it
    // with GetClassInfoExA.
    if (!selfPainted_ && !GetClassInfoExA(instance, p.ClassName.c_str(), &wc)) {
        wc = WNDCLASSEXA{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        wc.hIcon = LoadIconA(instance, "MAINICON");
        if (!wc.hIcon)
            wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
        wc.lpszClassName = p.ClassName.c_str();
        if (!RegisterClassExA(&wc))
            throw Exception("Cannot register the window class " + p.ClassName);
    }
    HWND wnd = CreateWindowExA(p.ExStyle, p.ClassName.c_str(), p.Caption.c_str(), p.Style, p.X, p.Y,
                               p.Width, p.Height, p.WndParent, nullptr, instance, nullptr);
    if (!wnd)
        throw Exception("Cannot create a window of class " + p.ClassName);
    handle_.Reset(wnd);
    // Messages sent during CreateWindowExA went to the class procedure. From here on StdWndProc
    // takes over and finds the control through USERDATA.
    SetWindowLongPtrA(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The window procedure's catch is a handler of last resort.
    RegisterGuardRoutine(reinterpret_cast<const void*>(&StdWndProc), TGuardKind::Application);
    // The previous procedure is kept for DefaultHandler and restored when the control is
    // destroyed.
    defWndProc_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StdWndProc)));
    // The font is set without redrawing.
    SendMessageA(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(Font().Handle()), FALSE);
    // Child windows are created after this one because they need it as their parent.
    for (TControl* c : controls_)
        if (auto* win = dynamic_cast<TWinControl*>(c))
            win->CreateHandle();
}

LRESULT CALLBACK TWinControl::StdWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* control = reinterpret_cast<TWinControl*>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
    // A window no longer tied to a control gets the system's default handling.
    if (!control)
        return DefWindowProcA(wnd, msg, wParam, lParam);
    TMessage m{msg, wParam, lParam, 0};
    // The scope counts nesting, so queued invalidations are flushed when the outermost message
    // ends.
    TDispatchScope scope;
    try {
        // Exceptions are handed to ApplicationHandleException and never leave the window
        // procedure; m.Result is returned as it stood.
        control->WndProc(m);
    } catch (...) {
        ApplicationHandleException(control);
    }
    if (msg == WM_NCDESTROY) {
        // The system destroyed the window (its parent went first): let go of it.
        SetWindowLongPtrA(wnd, GWLP_USERDATA, 0);
        control->handle_.Release();
    }
    return m.Result;
}

TControl* TWinControl::ControlAtPos(int x, int y) {
    // Walked from the last child, which PaintControls draws last and so lies on top. Windowed
    // children get their own messages and are skipped. The hit test gets coordinates relative to
    // the child: (12, 8) for a child at (10, 5) becomes (2, 3).
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        TControl* c = *it;
        if (dynamic_cast<TWinControl*>(c) || !c->Visible() || !c->BoundsRect().Contains(x, y))
            continue;
        if (c->Perform(CM_HITTEST, 0, MAKELPARAM(x - c->Left(), y - c->Top())) != 0)
            return c;
    }
    return nullptr;
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
    TControl::SetBounds(left, top, width, height);
    // The window's WM_WINDOWPOSCHANGED handling stores the bounds through TControl::SetBounds, not
    // this override, so SetWindowPos is not called again.
    if (handle_)
        SetWindowPos(handle_.Get(), nullptr, Left(), Top(), Width(), Height(),
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

int TWinControl::ClientWidth() const {
    RECT r;
    // Without a window, the full width stands in for the client width.
    if (handle_ && GetClientRect(handle_.Get(), &r))
        return r.right;
    return Width();
}

int TWinControl::ClientHeight() const {
    RECT r;
    if (handle_ && GetClientRect(handle_.Get(), &r))
        return r.bottom;
    return Height();
}

void TWinControl::Repaint() {
    if (!handle_)
        return;
    // UpdateWindow makes the repaint happen at once.
    InvalidateRect(handle_.Get(), nullptr, TRUE);
    UpdateWindow(handle_.Get());
}

void TWinControl::Invalidate() {
    if (handle_)
        InvalidateRect(handle_.Get(), nullptr, TRUE);
}

void TWinControl::InvalidateArea(const TRect& area) {
    // Empty areas and windows without a handle are ignored. The first area queues this window
    // once; later ones widen the rectangle to cover both, so (0, 0, 10, 10) and (20, 5, 30, 15)
    // give (0, 0, 30, 15).
    if (!handle_ || area.Width() <= 0 || area.Height() <= 0)
        return;
    if (invalid_.Width() <= 0) {
        invalid_ = area;
        pendingPaint.push_back(this);
    } else {
        invalid_ = {std::min(invalid_.Left, area.Left), std::min(invalid_.Top, area.Top),
                    std::max(invalid_.Right, area.Right), std::max(invalid_.Bottom, area.Bottom)};
    }
}

void TWinControl::FlushInvalidArea() {
    if (invalid_.Width() <= 0)
        return;
    // The rectangle is cleared before the system gets it, so a new invalidation starts a fresh
    // queue entry.
    RECT r{invalid_.Left, invalid_.Top, invalid_.Right, invalid_.Bottom};
    invalid_ = {};
    if (handle_)
        InvalidateRect(handle_.Get(), &r, TRUE);
}

void TWinControl::PaintArea(const TRect& area) {
    HWND wnd = handle_.Get();
    // A hidden or minimised window is not drawn now; the area is queued instead.
    if (!IsWindowVisible(wnd) || IsIconic(wnd)) {
        InvalidateArea(area); // painted when it shows again
        return;
    }
    RECT r{area.Left, area.Top, area.Right, area.Bottom};
    {
        // The window's context is clipped to the area and filled with the background. The window
        // and its windowless children are then painted over it, and the saved state is restored
        // when the block ends.
        TWindowDC dc(wnd);
        TSavedDC saved(dc.Get());
        IntersectClipRect(dc.Get(), r.left, r.top, r.right, r.bottom);
        ::FillRect(dc.Get(), &r, brush_.Handle());
        PaintWindow(dc.Get());
        PaintControls(dc.Get(), r);
    }
    // What was just painted in full need not be painted again.
    if (invalid_.Width() > 0 && area.Left <= invalid_.Left && area.Top <= invalid_.Top &&
        area.Right >= invalid_.Right && area.Bottom >= invalid_.Bottom) {
        invalid_ = {};
        EraseOne(pendingPaint, this);
    }
}

void TWinControl::Broadcast(TMessage& message) {
    // A copy: a handler may add or remove children.
    std::vector<TControl*> children = controls_;
    for (TControl* c : children) {
        // Each child gets a fresh message with Result 0, delivered to WndProc directly; the
        // results are discarded.
        TMessage m{message.Msg, message.WParam, message.LParam, 0};
        c->WndProc(m);
    }
}

void TWinControl::PaintControls(HDC dc, const RECT& area) {
    TRect paintArea{area.left, area.top, area.right, area.bottom};
    for (TControl* c : controls_) {
        if (dynamic_cast<TWinControl*>(c) || !c->Visible() ||
            !c->BoundsRect().Intersects(paintArea))
            continue;
        // The saved state undoes the clip and origin changes after each child.
        TSavedDC saved(dc);
        IntersectClipRect(dc, c->Left(), c->Top(), c->Left() + c->Width(), c->Top() + c->Height());
        // The origin moves to the child's corner, so the child paints from (0, 0) in its own
        // coordinates, clipped to its bounds.
        SetViewportOrgEx(dc, c->Left(), c->Top(), nullptr);
        // TGraphicControl::WndProc attaches this context to the child's canvas for Paint.
        c->Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
    }
}

void TWinControl::RouteMouse(TMessage& m, TControl* target) {
    int x = GET_X_LPARAM(m.LParam), y = GET_Y_LPARAM(m.LParam);
    if (m.Msg == WM_MOUSEMOVE) {
        // The child under the pointer, or this window when no child is hit, becomes the mouse
        // control, which sends the leave and enter notifications.
        SetMouseControl(target ? target : this);
        // Leave tracking is requested once and re-armed after WM_MOUSELEAVE clears the flag.
        if (!trackingLeave_) {
            TRACKMOUSEEVENT t{sizeof(t), TME_LEAVE, handle_.Get(), 0};
            trackingLeave_ = TrackMouseEvent(&t) != FALSE;
        }
    }
    // A disabled child receives no mouse message, though it still becomes the mouse control;
    // coordinates are made relative to the child.
    if (target && target->Enabled())
        target->Perform(m.Msg, m.WParam, MAKELPARAM(x - target->Left(), y - target->Top()));
}

void TWinControl::ReflectCommand(TMessage& m) {
    HWND child = reinterpret_cast<HWND>(m.LParam);
    // Only a child running StdWndProc is known to carry a control pointer in USERDATA. Such a
    // child gets the command back as CN_COMMAND, and its answer becomes the result; other
    // children's commands go to the default procedure.
    if (child &&
        GetWindowLongPtrA(child, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&StdWndProc)) {
        if (auto* c = reinterpret_cast<TWinControl*>(GetWindowLongPtrA(child, GWLP_USERDATA))) {
            m.Result = c->Perform(CN_COMMAND, m.WParam, m.LParam);
            return;
        }
    }
    DefaultHandler(m);
}

void TWinControl::WndProc(TMessage& m) {
    switch (m.Msg) {
    case WM_PAINT: {
        // A system class paints itself, so the message goes to its own procedure through
        // DefaultHandler.
        if (selfPainted_)
            break;
        if (m.WParam) { // painting into a given context, for a capture
            PaintWindow(reinterpret_cast<HDC>(m.WParam));
            return;
        }
        TPaintDC paint(handle_.Get());
        PaintWindow(paint.Get());
        PaintControls(paint.Get(), paint.Area());
        return;
    }
    case WM_ERASEBKGND: {
        if (selfPainted_)
            break;
        // The whole client area is filled with the background brush; Result 1 tells the system the
        // background is erased.
        RECT r;
        GetClientRect(handle_.Get(), &r);
        ::FillRect(reinterpret_cast<HDC>(m.WParam), &r, brush_.Handle());
        m.Result = 1;
        return;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK: {
        TControl* target = ControlAtPos(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
        RouteMouse(m, target);
        // When a windowless child is hit, this window's own mouse events are skipped and only the
        // system procedure runs; otherwise TControl fires them.
        if (target) {
            DefaultHandler(m);
            return;
        }
        break;
    }
    case WM_MOUSELEAVE:
        trackingLeave_ = false;
        // Cleared only when the mouse control is this window or one of its direct children.
        if (TControl* c = MouseControl(); c == this || (c && c->Parent() == this))
            SetMouseControl(nullptr);
        break;
    case WM_COMMAND:
        ReflectCommand(m);
        return;
    case WM_WINDOWPOSCHANGED: {
        // The user or the system moved the window: keep the stored bounds true.
        auto* wp = reinterpret_cast<const WINDOWPOS*>(m.LParam);
        if (!(wp->flags & SWP_NOMOVE) || !(wp->flags & SWP_NOSIZE)) {
            RECT r;
            GetWindowRect(handle_.Get(), &r);
            // The window's screen position is converted to the parent's client coordinates when
            // the parent has a window.
            POINT origin{r.left, r.top};
            if (Parent() && Parent()->HandleAllocated())
                ScreenToClient(Parent()->Handle(), &origin);
            // TControl's version stores the bounds without calling SetWindowPos back.
            TControl::SetBounds(origin.x, origin.y, r.right - r.left, r.bottom - r.top);
        }
        break;
    }
    case CM_COLORCHANGED:
        // The window repaints with the new brush and tells its children, which may take the
        // colour; TControl's invalidation is skipped.
        brush_.SetColor(Color());
        if (handle_)
            InvalidateRect(handle_.Get(), nullptr, TRUE);
        NotifyParentChange(CM_PARENTCOLORCHANGED);
        return;
    case CM_FONTCHANGED:
        if (handle_) {
            SendMessageA(handle_.Get(), WM_SETFONT, reinterpret_cast<WPARAM>(Font().Handle()),
                         TRUE);
            InvalidateRect(handle_.Get(), nullptr, TRUE);
        }
        NotifyParentChange(CM_PARENTFONTCHANGED);
        return;
    case CM_VISIBLECHANGED:
        // SW_SHOWNA shows the window without activating it.
        if (handle_)
            ShowWindow(handle_.Get(), Visible() ? SW_SHOWNA : SW_HIDE);
        return;
    case CM_ENABLEDCHANGED:
        if (handle_)
            EnableWindow(handle_.Get(), Enabled());
        return;
    default:
        break;
    }
    TControl::WndProc(m);
}

void TWinControl::DefaultHandler(TMessage& m) {
    // Only system messages below CM_BASE reach the original procedure; the framework's own
    // messages stop here, and without a window nothing runs.
    if (handle_ && m.Msg < CM_BASE)
        m.Result = CallWindowProcA(defWndProc_, handle_.Get(), m.Msg, m.WParam, m.LParam);
}
