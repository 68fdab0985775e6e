/*
 * Implements fonts, brushes, canvases and DIB-section bitmaps over GDI. Fonts and brushes create
 * their GDI handle on first use and drop it on any change, and a font's OnChange runs before its
 * old handle is freed. A TBitmap holds a DIB section, a pointer to its pixels and their layout in
 * TDibInfo. Every new picture goes through Replace, which also swaps it into the memory context
 * that Canvas creates. Canvas marks the bitmap as drawn on each call, so pixel reads and writes
 * and format conversion call FlushIfDrawn first, letting batched GDI drawing finish before the CPU
 * touches the bits.
 */
#include "framework/Graphics.h"

#include "framework/ResourceStream.h"
#include "framework/SysUtils.h"

#include <cstring>
#include <utility>
#include <vector>

TColor ColorToRGB(TColor color) {
    // The low byte of a system colour is passed to GetSysColor as its index, so the result follows
    // the current colour scheme.
    if (IsSystemColor(color))
        return static_cast<TColor>(GetSysColor(color & 0xFF));
    return color;
}

void TFont::SetName(const std::string& name) {
    // Each setter compares first, so setting the same value keeps the cached handle and fires no
    // OnChange.
    if (name != name_) {
        name_ = name;
        Changed();
    }
}

void TFont::SetHeight(int height) {
    if (height != height_) {
        height_ = height;
        Changed();
    }
}

void TFont::SetCharset(int charset) {
    if (charset != charset_) {
        charset_ = charset;
        Changed();
    }
}

void TFont::SetColor(TColor color) {
    if (color != color_) {
        color_ = color;
        Changed();
    }
}

void TFont::SetStyle(unsigned style) {
    if (style != style_) {
        style_ = style;
        Changed();
    }
}

void TFont::Assign(const TFont& other) {
    // Self-assignment returns early and so keeps the handle and fires no change.
    if (&other == this)
        return;
    name_ = other.name_;
    height_ = other.height_;
    charset_ = other.charset_;
    color_ = other.color_;
    style_ = other.style_;
    // One notification for all five fields rather than one per field.
    Changed();
}

void TFont::Changed() {
    // A window that holds the old font is handed the new one by OnChange; only then
    // may the old one go.
    TFontHandle old = std::move(handle_);
    if (OnChange)
        OnChange(this);
}

HFONT TFont::Handle() {
    if (!handle_) {
        // A negative lfHeight, as in the default -11, asks GDI for the character height rather
        // than the cell height.
        LOGFONTA lf{};
        lf.lfHeight = height_;
        lf.lfWeight = (style_ & fsBold) ? FW_BOLD : FW_NORMAL;
        lf.lfItalic = (style_ & fsItalic) ? 1 : 0;
        lf.lfUnderline = (style_ & fsUnderline) ? 1 : 0;
        lf.lfStrikeOut = (style_ & fsStrikeOut) ? 1 : 0;
        lf.lfCharSet = static_cast<BYTE>(charset_);
        lf.lfQuality = DEFAULT_QUALITY;
        // Names longer than the face field are cut to LF_FACESIZE - 1 characters and stay
        // null-terminated.
        lstrcpynA(lf.lfFaceName, name_.c_str(), LF_FACESIZE);
        handle_.Reset(CreateFontIndirectA(&lf));
    }
    return handle_.Get();
}

void TBrush::SetColor(TColor color) {
    if (color != color_) {
        color_ = color;
        // Dropping the handle makes the next Handle() call create a brush in the new colour.
        handle_.Reset();
    }
}

HBRUSH TBrush::Handle() {
    if (!handle_)
        handle_.Reset(CreateSolidBrush(static_cast<COLORREF>(ColorToRGB(color_))));
    return handle_.Get();
}

void TCanvas::CopyRect(const TRect& dest, TCanvas& source, const TRect& s) {
    if (!dc_ || !source.Handle())
        return;
    // Equal sizes copy pixel for pixel; otherwise, for example, a 50x25 source drawn into a 100x50
    // destination is stretched to twice its size both ways.
    if (dest.Width() == s.Width() && dest.Height() == s.Height())
        BitBlt(dc_, dest.Left, dest.Top, dest.Width(), dest.Height(), source.Handle(), s.Left,
               s.Top, CopyMode);
    else
        StretchBlt(dc_, dest.Left, dest.Top, dest.Width(), dest.Height(), source.Handle(), s.Left,
                   s.Top, s.Width(), s.Height(), CopyMode);
}

void TCanvas::CopyRect(const TRect& dest, TBitmap& source, const TRect& sourceRect) {
    // Returning here keeps an empty bitmap from being given a device context by Canvas().
    if (source.Empty())
        return;
    CopyRect(dest, source.Canvas(), sourceRect);
}

void TCanvas::FillRect(const TRect& rect, TColor color) {
    if (!dc_)
        return;
    // The brush is never selected into the context, so it can be deleted as soon as it goes out of
    // scope after the fill.
    TBrushHandle brush(CreateSolidBrush(static_cast<COLORREF>(ColorToRGB(color))));
    RECT r{rect.Left, rect.Top, rect.Right, rect.Bottom};
    ::FillRect(dc_, &r, brush.Get());
}

void TCanvas::DrawDashedFrame(const TRect& rect) {
    if (!dc_)
        return;
    TPenHandle pen(CreatePen(PS_DASH, 1, RGB(0, 0, 0)));
    // Declared after pen, so it is destroyed first, while the pen still exists.
    TSelection penSel(dc_, pen.Get());
    // The null brush leaves the inside of the rectangle unpainted, so only the dashed outline is
    // drawn.
    TSelection brushSel(dc_, GetStockObject(NULL_BRUSH));
    Rectangle(dc_, rect.Left, rect.Top, rect.Right, rect.Bottom);
}

TBitmap::~TBitmap() {
    // Put the context's own bitmap back so that ours is free to be deleted.
    if (dc_ && dcOriginal_)
        SelectObject(dc_.Get(), dcOriginal_);
}

namespace {

// BITMAPINFO with room for a full colour table.
struct TBitmapInfo256 {
    BITMAPINFOHEADER Header;
    RGBQUAD Colors[256];
};

TBitmapHandle CreateDib(const TDibInfo& info, void** bits) {
    TBitmapInfo256 bmi{};
    bmi.Header.biSize = sizeof(BITMAPINFOHEADER);
    bmi.Header.biWidth = info.Width;
    // A negative height asks for a top-down DIB: a top-down picture 10 rows high is given -10.
    bmi.Header.biHeight = info.BottomUp ? info.Height : -info.Height;
    bmi.Header.biPlanes = 1;
    bmi.Header.biBitCount = info.BitCount;
    bmi.Header.biCompression = BI_RGB;
    bmi.Header.biClrUsed = static_cast<DWORD>(info.Palette.size());
    // Each palette entry's four bytes are copied as an RGBQUAD, up to the 256 the table holds.
    for (size_t i = 0; i < info.Palette.size() && i < 256; ++i)
        std::memcpy(&bmi.Colors[i], &info.Palette[i], 4);
    *bits = nullptr;
    // No device context is needed for an RGB-coloured section; bits receives the address of the
    // section's pixel memory.
    TBitmapHandle bmp(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bmi), DIB_RGB_COLORS,
                                       bits, nullptr, 0));
    // A null handle and a missing pixel pointer are both treated as running out of resources.
    if (!bmp || !*bits)
        throw EInvalidGraphic("Out of system resources creating a bitmap");
    return bmp;
}

TDibInfo Info24(int width, int height, bool bottomUp) {
    TDibInfo info;
    info.Width = width;
    info.Height = height;
    info.BottomUp = bottomUp;
    info.BitCount = 24;
    info.HeaderSize = sizeof(BITMAPINFOHEADER);
    info.Stride = DibStride(width, 24);
    return info;
}

} // namespace

void TBitmap::LoadFromResourceName(HINSTANCE instance, const std::string& name) {
    TResourceStream stream(instance, name, MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    TDibInfo info;
    std::string why;
    // ParseDib fills info with the stored layout, including where the pixels start, or gives the
    // reason it failed.
    if (!ParseDib(stream.Memory(), static_cast<size_t>(stream.Size()), info, why))
        throw EInvalidGraphic("Bitmap resource " + name + " is malformed: " + why);
    void* bits = nullptr;
    TBitmapHandle bmp = CreateDib(info, &bits);
    // The pixels are copied as stored, so the new section takes the resource's row order and bit
    // depth.
    std::memcpy(bits, stream.Memory() + info.BitsOffset, info.Stride * info.Height);
    Replace(std::move(bmp), bits, info);
}

void TBitmap::SetSize(int width, int height) {
    // Each side must lie between 1 and 32767.
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767)
        throw EInvalidGraphic("Invalid bitmap size");
    TDibInfo info = Info24(width, height, true);
    void* bits = nullptr;
    TBitmapHandle bmp = CreateDib(info, &bits);
    // All-zero pixels are black.
    std::memset(bits, 0, info.Stride * info.Height);
    Replace(std::move(bmp), bits, info);
}

TPixelFormat TBitmap::PixelFormat() const {
    switch (info_.BitCount) {
    case 1:
        return TPixelFormat::pf1bit;
    case 4:
        return TPixelFormat::pf4bit;
    case 8:
        return TPixelFormat::pf8bit;
    // Any other bit count, 24 among them, reports pf24bit.
    default:
        return TPixelFormat::pf24bit;
    }
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
    if (format != TPixelFormat::pf24bit)
        throw EInvalidGraphic("Only conversion to 24 bits per pixel is supported");
    if (Empty() || info_.BitCount == 24)
        return;
    // The old pixels are about to be read directly, so pending drawing must land first.
    FlushIfDrawn();
    TDibInfo info = Info24(info_.Width, info_.Height, info_.BottomUp);
    void* bits = nullptr;
    TBitmapHandle bmp = CreateDib(info, &bits);
    // The old section is still held in bitmap_ here, so bits_ stays valid during the conversion.
    ConvertDibTo24(info_, static_cast<const uint8_t*>(bits_), static_cast<uint8_t*>(bits));
    Replace(std::move(bmp), bits, info);
}

void TBitmap::Replace(TBitmapHandle bitmap, void* bits, const TDibInfo& info) {
    // The context drops the old picture before it is deleted below.
    if (dc_) {
        // SelectObject returns what the context held before; only the first one is kept, so the
        // destructor restores the context's own bitmap rather than one of ours.
        HGDIOBJ previous = SelectObject(dc_.Get(), bitmap.Get());
        if (!dcOriginal_)
            dcOriginal_ = previous;
    }
    // The previous section is released here, after it was swapped out of the context above.
    bitmap_ = std::move(bitmap);
    bits_ = bits;
    info_ = info;
    drawn_ = false;
}

void TBitmap::FlushIfDrawn() {
    // GDI may still be drawing into the pixels through the context.
    if (drawn_) {
        GdiFlush();
        // Clearing the flag means later pixel access flushes only after Canvas() is called again.
        drawn_ = false;
    }
}

TPixels24 TBitmap::Pixels24() const {
    TPixels24 p;
    p.Bits = static_cast<uint8_t*>(bits_);
    p.Width = info_.Width;
    p.Height = info_.Height;
    p.BottomUp = info_.BottomUp;
    return p;
}

TColor TBitmap::Pixel(int x, int y) {
    // An empty bitmap and coordinates outside it both read as black.
    if (Empty() || x < 0 || y < 0 || x >= info_.Width || y >= info_.Height)
        return clBlack;
    FlushIfDrawn();
    if (info_.BitCount == 24)
        return Pixels24().Get(x, y);
    // Other formats read through their colour table: convert one row.
    TDibInfo row = info_;
    row.Height = 1;
    size_t srcRow =
        info_.BottomUp ? static_cast<size_t>(info_.Height - 1 - y) : static_cast<size_t>(y);
    std::vector<uint8_t> out(DibStride(info_.Width, 24));
    ConvertDibTo24(row, static_cast<const uint8_t*>(bits_) + srcRow * info_.Stride, out.data());
    // The converted row is a single top-down row, so the pixel is read at row 0.
    TPixels24 p{out.data(), info_.Width, 1, false};
    return p.Get(x, 0);
}

void TBitmap::SetPixel(int x, int y, TColor color) {
    if (Empty())
        return;
    if (info_.BitCount != 24)
        throw EInvalidGraphic("Pixels can only be written in a 24-bit bitmap");
    FlushIfDrawn();
    // Writing through ColorToRGB stores a system colour as its current RGB value.
    Pixels24().Set(x, y, ColorToRGB(color));
}

TCanvas& TBitmap::Canvas() {
    if (!dc_) {
        // A context compatible with the screen, made once and kept for the bitmap's life.
        dc_.Reset(CreateCompatibleDC(nullptr));
        // With no picture yet, Replace selects one later and records the context's original object
        // then.
        if (bitmap_)
            dcOriginal_ = SelectObject(dc_.Get(), bitmap_.Get());
        canvas_.SetHandle(dc_.Get());
    }
    // Set on every call because the caller may draw through the returned canvas.
    drawn_ = true;
    return canvas_;
}
