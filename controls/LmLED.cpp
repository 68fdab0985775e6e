/*
 * Draws a light from two resource pictures: a colour picture whose lime pixels are replaced by the
 * control's Color, and a mask that cuts out its shape. Status picks ColorOn or ColorOff as Color.
 * Every colour change reloads and recolours the picture, and Paint centres it in the client area.
 * The LED's own timer flips Status on every tick while Active, except while designing.
 */
#include "controls/LmLED.h"

#include "framework/ResourceStream.h"
#include "framework/SysUtils.h"

namespace {

const char kColorImage[] = "LmCustomLEDGREEN";
const char kMaskImage[] = "LmCustomLEDMASK";

// The pictures live in the module that holds this code.
HINSTANCE ImagesModule() {
    // The module is found from the address of this function, so the pictures are looked up in
    // whichever module holds this code.
    return ModuleOfAddress(reinterpret_cast<const void*>(&ImagesModule));
}

} // namespace

TLmCustomLED::TLmCustomLED(TComponent* owner) : TLmGraphicControl(owner) {
    // Both bitmaps must exist before the first SetColor below, since each colour change reaches
    // HandleColorChange, which reloads image_. During this constructor that call runs
    // TLmCustomLED's override.
    image_ = std::make_unique<TBitmap>();
    mask_ = std::make_unique<TBitmap>();
    mask_->LoadFromResourceName(ImagesModule(), kMaskImage);

    // The timer is a component owned by the LED, so the base destructors delete it.
    timer_ = new TTimer(this);
    timer_->SetEnabled(false);
    timer_->SetOnTimer([this](TObject* sender) { Toggle(sender); });
    timer_->SetInterval(1000);

    // SetColor(clLime) comes first. SetColorOn(clLime) changes nothing, as Status is still false.
    // SetColorOff(clRed) shows red, and SetStatus(true) shows lime again, so the picture is
    // recoloured up to three times.
    SetColor(clLime);
    SetWidth(17);
    SetHeight(17);

    SetColorOn(clLime);
    SetColorOff(clRed);
    SetActive(false);
    SetStatus(true);
}

TLmCustomLED::~TLmCustomLED() {
    // No tick may reach a half-destroyed LED.
    timer_->SetEnabled(false);
    timer_->SetOnTimer(nullptr);
    image_.reset();
    mask_.reset();
}

void TLmCustomLED::SetActive(bool value) {
    active_ = value;
    // While designing, the timer stays off, but Active still records the value.
    if (!IsDesigning())
        timer_->SetEnabled(value);
}

unsigned TLmCustomLED::Interval() const {
    return timer_->Interval();
}

void TLmCustomLED::SetInterval(unsigned value) {
    if (value != timer_->Interval())
        timer_->SetInterval(value);
}

void TLmCustomLED::SetStatus(bool value) {
    // Each call sets Color and fires OnStatusChange; when the colour is unchanged, SetColor
    // returns early and nothing is repainted.
    status_ = value;
    SetColor(status_ ? colorOn_ : colorOff_);
    if (OnStatusChange)
        OnStatusChange(this);
}

void TLmCustomLED::SetColorOn(TColor value) {
    // A new colour shows at once only if it belongs to the current status.
    colorOn_ = value;
    if (status_)
        SetColor(value);
}

void TLmCustomLED::SetColorOff(TColor value) {
    colorOff_ = value;
    if (!status_)
        SetColor(value);
}

void TLmCustomLED::Toggle(TObject*) {
    SetStatus(!status_);
}

void TLmCustomLED::SetBounds(int left, int top, int width, int height) {
    // With AutoSize and no alignment or custom alignment, a loaded picture dictates the size:
    // SetBounds(0, 0, 40, 40) with a 17×17 picture gives 17×17.
    if (AutoSize() && (Align() == TAlign::alNone || Align() == TAlign::alCustom) && image_ &&
        !image_->Empty()) {
        width = image_->Width();
        height = image_->Height();
    }
    TLmGraphicControl::SetBounds(left, top, width, height);
}

void TLmCustomLED::HandleColorChange() {
    TLmGraphicControl::HandleColorChange();
    // Always from the stored picture, so colours never accumulate.
    image_->LoadFromResourceName(ImagesModule(), kColorImage);
    image_->SetPixelFormat(TPixelFormat::pf24bit);
    const TColor color = Color();
    for (int x = 0; x < image_->Width(); ++x)
        for (int y = 0; y < image_->Height(); ++y)
            if (image_->Pixel(x, y) == clLime)
                image_->SetPixel(x, y, color);
    // Repaint paints through the parent at once instead of waiting for a queued invalidation.
    Repaint();
}

void TLmCustomLED::Paint() {
    if (IsDesigning())
        Canvas().DrawDashedFrame(ClientRect());
    const int w = image_->Width();
    const int h = image_->Height();
    const TRect source{0, 0, w, h};
    // Centring uses integer division. A 25-pixel client and a 17-pixel picture give an offset of
    // 4; a 10-pixel client gives (10 - 17) / 2 = -3, so the picture overhangs both sides.
    const TRect dest = source.Offset((ClientWidth() - w) / 2, (ClientHeight() - h) / 2);
    // The background is first ANDed with the mask, then ORed with the picture.
    Canvas().CopyMode = SRCAND;
    Canvas().CopyRect(dest, *mask_, source);
    Canvas().CopyMode = SRCPAINT;
    Canvas().CopyRect(dest, *image_, source);
}

bool TLmLED::ReadProperty(const TLayoutProperty& p) {
    if (p.Name == "Active")
        SetActive(LayoutBoolean(p));
    else if (p.Name == "ColorOn")
        SetColorOn(LayoutInteger(p));
    else if (p.Name == "ColorOff")
        SetColorOff(LayoutInteger(p));
    else if (p.Name == "Interval") {
        int32_t interval = LayoutInteger(p);
        // Zero is accepted; a negative value stops reading with the property's line number.
        if (interval < 0)
            throw EReadError("line " + std::to_string(p.Line) + ": Interval must not be negative");
        SetInterval(static_cast<unsigned>(interval));
    } else if (p.Name == "Status")
        SetStatus(LayoutBoolean(p));
    else if (p.Name == "Color" || p.Name == "Font.Name" || p.Name == "Caption")
        return false; // not published
    else
        return TLmCustomLED::ReadProperty(p);
    return true;
}

void LmLEDInitialization() {
    // A second registration under the same name replaces the first; after finalization
    // FindComponentClass returns nullptr for it.
    RegisterComponentClass("TLmLED", &TLmLED::Create);
}
void LmLEDFinalization() {
    UnregisterComponentClass("TLmLED");
}
