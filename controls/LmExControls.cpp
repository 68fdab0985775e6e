/*
 * Turns the framework's CM_ notifications into typed, overridable operations. WndProc looks each
 * message code up in kNotifications. On a match it records the message in dispatching_ and calls
 * the row's Dispatch member, which unpacks WParam and LParam into arguments for a virtual Handle
 * operation; the base window procedure is not called. The base Handle operations reach the
 * framework's default handling through PassOn, which rebuilds the recorded message, so PassOn only
 * does anything while a dispatch is running. Codes absent from the table go straight to
 * TGraphicControl::WndProc.
 */
#include "controls/LmExControls.h"

#include "framework/Forms.h"

// Compared by value in GetInterface, which answers it with this object.
const GUID IID_ILmExControl = {
    0x4C2D9A71, 0x6B3E, 0x4F58, {0x9D, 0x0A, 0xE1, 0x7B, 0x52, 0xC3, 0xA8, 0xF4}};
// Asked for by DispatchExtensionQuery; this class's GetInterface does not answer it itself and
// hands it to the base.
const GUID IID_ILmExtension = {
    0xB0E4F3D2, 0x8A19, 0x4C6B, {0xA5, 0xD7, 0x3F, 0x2E, 0x91, 0xC0, 0x8B, 0x6D}};

// One row of the dispatch table: a message code and the member function that unpacks it.
struct TLmExGraphicControl::TNotification {
    UINT Code;
    void (TLmExGraphicControl::*Dispatch)(TMessage&);
};

// Scanned from the top in WndProc and the first matching code wins, so each code should appear
// once. A new notification needs a row here plus a Dispatch member. CM_SHOWHINTCHANGED, WM_PAINT
// and the mouse messages are not listed and keep the base handling.
const TLmExGraphicControl::TNotification TLmExGraphicControl::kNotifications[] = {
    {CM_DIALOGCHAR, &TLmExGraphicControl::DispatchDialogChar},
    {CM_FOCUSCHANGED, &TLmExGraphicControl::DispatchFocusChange},
    {CM_PARENTFONTCHANGED, &TLmExGraphicControl::DispatchParentFontChange},
    {CM_PARENTCOLORCHANGED, &TLmExGraphicControl::DispatchParentColorChange},
    {CM_HITTEST, &TLmExGraphicControl::DispatchHitTest},
    {CM_VISIBLECHANGED, &TLmExGraphicControl::DispatchVisibilityChange},
    {CM_ENABLEDCHANGED, &TLmExGraphicControl::DispatchEnabledChange},
    {CM_COLORCHANGED, &TLmExGraphicControl::DispatchColorChange},
    {CM_FONTCHANGED, &TLmExGraphicControl::DispatchFontChange},
    {CM_TEXTCHANGED, &TLmExGraphicControl::DispatchTextChange},
    {CM_MOUSEENTER, &TLmExGraphicControl::DispatchMouseEnter},
    {CM_MOUSELEAVE, &TLmExGraphicControl::DispatchMouseLeave},
    {CM_PARENTSHOWHINTCHANGED, &TLmExGraphicControl::DispatchParentShowHintChange},
    {CM_HINTSHOW, &TLmExGraphicControl::DispatchHintShow},
    {CM_EXTENSIONQUERY, &TLmExGraphicControl::DispatchExtensionQuery},
};

TLmExGraphicControl::TLmExGraphicControl(TComponent* owner) : TGraphicControl(owner) {
    // clDefault makes HandleHintShow take the parent's hint colour.
    hintBackColor_ = clDefault;
}

// Only the marker interface is answered here, by this object cast to it; every other identifier
// goes to the base, whose TComponent version clears *object and returns false.
bool TLmExGraphicControl::GetInterface(const GUID& iid, void** object) {
    if (IsEqualGUID(iid, IID_ILmExControl)) {
        *object = static_cast<ILmExControl*>(this);
        return true;
    }
    return TGraphicControl::GetInterface(iid, object);
}

void TLmExGraphicControl::WndProc(TMessage& m) {
    // A designer may claim a message of a control being designed; this framework
    // has no designer, so nothing claims it.
    for (const TNotification& n : kNotifications) {
        if (n.Code == m.Msg) {
            // The outer message is kept because a handler may perform another notification on this
            // control. For example, HandleParentColorChange's PassOn lets TControl call SetColor,
            // which performs CM_COLORCHANGED and re-enters WndProc. The inner dispatch points
            // dispatching_ at its own message, and the Restore guard puts the outer one back when
            // it ends, also when the handler throws.
            const TMessage* outer = dispatching_;
            dispatching_ = &m;
            struct Restore {
                const TMessage*& slot;
                const TMessage* value;
                ~Restore() { slot = value; }
            } restore{dispatching_, outer};
            (this->*n.Dispatch)(m);
            // A matched notification reaches the base only if its Handle operation calls PassOn;
            // m.Result is what the Dispatch member set, or the value it came in with.
            return;
        }
    }
    TGraphicControl::WndProc(m);
}

// Outside a dispatch it returns 0 and runs nothing.
LRESULT TLmExGraphicControl::PassOn() {
    return dispatching_ ? PassOn(dispatching_->WParam, dispatching_->LParam) : 0;
}

// Runs on a copy with the dispatched code but the given parameters, so an override can alter them
// while the caller's m.Result stays with the Dispatch member; copy.Result starts at 0.
LRESULT TLmExGraphicControl::PassOn(WPARAM wParam, LPARAM lParam) {
    if (!dispatching_)
        return 0;
    TMessage copy{dispatching_->Msg, wParam, lParam, 0};
    TGraphicControl::WndProc(copy);
    return copy.Result;
}

// ---- dispatch: decode the notification, call the operation

void TLmExGraphicControl::DispatchDialogChar(TMessage& m) {
    // The character is the low word of WParam. keyText is that same character as a one-character
    // string, and LParam's flags become the shift state.
    auto key = static_cast<wchar_t>(LOWORD(m.WParam));
    m.Result = HandleDialogChar(key, KeyDataToShiftState(m.LParam), std::wstring(1, key)) ? 1 : 0;
}

void TLmExGraphicControl::DispatchFocusChange(TMessage& m) {
    // LParam carries the control pointer as it was passed.
    HandleFocusChange(reinterpret_cast<TWinControl*>(m.LParam));
}

void TLmExGraphicControl::DispatchParentFontChange(TMessage&) {
    HandleParentFontChange();
}
void TLmExGraphicControl::DispatchParentColorChange(TMessage&) {
    HandleParentColorChange();
}

void TLmExGraphicControl::DispatchHitTest(TMessage& m) {
    // The 16-bit halves are sign-extended, so a low word of 0xFFFF gives x = -1. ControlAtPos
    // packs coordinates relative to this control: a point (12, 8) in the parent, with this control
    // at (10, 5), arrives as (2, 3).
    int x = static_cast<int16_t>(LOWORD(m.LParam));
    int y = static_cast<int16_t>(HIWORD(m.LParam));
    // ControlAtPos takes any nonzero result as a hit. TControl's base answer HTCLIENT is nonzero,
    // so by default every point inside the bounds hits.
    m.Result = HandleHitTest(x, y) ? 1 : 0;
}

void TLmExGraphicControl::DispatchVisibilityChange(TMessage&) {
    HandleVisibilityChange();
}
void TLmExGraphicControl::DispatchEnabledChange(TMessage&) {
    HandleEnabledChange();
}
void TLmExGraphicControl::DispatchColorChange(TMessage&) {
    HandleColorChange();
}
void TLmExGraphicControl::DispatchFontChange(TMessage&) {
    HandleFontChange();
}
void TLmExGraphicControl::DispatchTextChange(TMessage&) {
    HandleTextChange();
}

void TLmExGraphicControl::DispatchMouseEnter(TMessage& m) {
    // LParam is the control the pointer entered: this one when SetMouseControl sends it, or a
    // child when TControl forwards a child's notification to its parent.
    HandleMouseEnter(reinterpret_cast<TControl*>(m.LParam));
}

void TLmExGraphicControl::DispatchMouseLeave(TMessage& m) {
    HandleMouseLeave(reinterpret_cast<TControl*>(m.LParam));
}

void TLmExGraphicControl::DispatchParentShowHintChange(TMessage&) {
    HandleParentShowHintChange();
}

void TLmExGraphicControl::DispatchHintShow(TMessage& m) {
    // With no hint record there is nothing to colour, so the base handling runs with the original
    // parameters.
    auto* info = reinterpret_cast<THintInfo*>(m.LParam);
    if (!info) {
        m.Result = PassOn();
        return;
    }
    m.Result = HandleHintShow(*info) ? 1 : 0;
}

void TLmExGraphicControl::DispatchExtensionQuery(TMessage& m) {
    // The interface pointer is discarded; only whether the query succeeded is reported.
    void* extension = nullptr;
    m.Result = GetInterface(IID_ILmExtension, &extension) ? 1 : 0;
}

// ---- the operations' base behaviour

void TLmExGraphicControl::HandleTextChange() {
    // The base result is discarded; TControl answers CM_TEXTCHANGED with 0.
    PassOn();
}

// WParam and LParam are rebuilt from the arguments, so an override that changes key or shift
// before calling this passes the change on. Only the shift, control and alt flags survive the
// round trip, and keyText is not used.
bool TLmExGraphicControl::HandleDialogChar(wchar_t key, TShiftState shift, const std::wstring&) {
    return PassOn(static_cast<WPARAM>(key), ShiftStateToKeyData(shift)) != 0;
}

bool TLmExGraphicControl::HandleHitTest(int x, int y) {
    // Coordinates are packed back into 16-bit halves; values outside the 16-bit signed range wrap.
    return PassOn(0, MAKELPARAM(static_cast<int16_t>(x), static_cast<int16_t>(y))) != 0;
}

void TLmExGraphicControl::HandleFocusChange(TWinControl*) {
    PassOn();
}
void TLmExGraphicControl::HandleVisibilityChange() {
    PassOn();
}
void TLmExGraphicControl::HandleEnabledChange() {
    PassOn();
}
void TLmExGraphicControl::HandleColorChange() {
    PassOn();
}
void TLmExGraphicControl::HandleFontChange() {
    PassOn();
}
void TLmExGraphicControl::HandleParentFontChange() {
    PassOn();
}

void TLmExGraphicControl::HandleParentColorChange() {
    // The base handling runs first, so when ParentColor is set TControl has already copied the
    // parent's colour by the time OnParentColorChange fires.
    PassOn();
    if (OnParentColorChange)
        OnParentColorChange(this);
}

void TLmExGraphicControl::HandleParentShowHintChange() {
    PassOn();
}

// clNone takes the application's hint colour, or clInfoBk without an application. Any explicit
// colour is used as it is, and clDefault asks the parent. With clDefault and no parent, the record
// keeps the colour it came with. In every case the base handling then runs on the same record.
bool TLmExGraphicControl::HandleHintShow(THintInfo& info) {
    if (hintBackColor_ == clNone) {
        info.HintColor = Application ? Application->HintColor() : clInfoBk;
    } else if (hintBackColor_ != clDefault) {
        info.HintColor = hintBackColor_;
    } else if (Parent()) {
        // The parent says which colour its hints take.
        THintInfo copy = info;
        // The parent gets a copy, so only its HintColor is taken back. The parent's return value
        // is ignored, and the WParam of the running dispatch is passed on (0 outside one).
        Parent()->Perform(CM_HINTSHOW, dispatching_ ? dispatching_->WParam : 0,
                          reinterpret_cast<LPARAM>(&copy));
        info.HintColor = copy.HintColor;
    }
    return PassOn(dispatching_ ? dispatching_->WParam : 0, reinterpret_cast<LPARAM>(&info)) != 0;
}

void TLmExGraphicControl::HandleMouseEnter(TControl* control) {
    // hovered_ is set before OnHoverStart so the handler sees Hovered() true; the parent is told
    // only afterwards.
    hovered_ = true;
    if (OnHoverStart)
        OnHoverStart(this);
    PassOn(0, reinterpret_cast<LPARAM>(control));
}

void TLmExGraphicControl::HandleMouseLeave(TControl* control) {
    // On leaving, the parent is told first and OnHoverEnd fires last, with Hovered() already
    // false.
    hovered_ = false;
    PassOn(0, reinterpret_cast<LPARAM>(control));
    if (OnHoverEnd)
        OnHoverEnd(this);
}
