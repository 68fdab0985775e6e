#include "report/dialogs/DetailListView.h"

#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"

#include <algorithm>

namespace {

HBITMAP LoadPicture(const char* name) {
    return static_cast<HBITMAP>(
        LoadImageA(LibraryModule(), name, IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
}

SIZE TextSize(HDC dc, const std::string& text) {
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

} // namespace

void DrawTransparent(HDC dc, HBITMAP picture, int x, int y) {
    BITMAP info{};
    if (!picture || !GetObjectA(picture, sizeof info, &info))
        return;
    const int w = info.bmWidth, h = info.bmHeight;
    TMemoryDC source(CreateCompatibleDC(dc));
    TMemoryDC maskDc(CreateCompatibleDC(dc));
    TMemoryDC work(CreateCompatibleDC(dc));
    TBitmapHandle mask(CreateBitmap(w, h, 1, 1, nullptr));
    TBitmapHandle result(CreateCompatibleBitmap(dc, w, h));
    if (!source || !maskDc || !work || !mask || !result)
        return;
    TSelection pictureIn(source.Get(), picture);
    TSelection maskIn(maskDc.Get(), mask.Get());
    TSelection resultIn(work.Get(), result.Get());
    // The mask: white where the picture has the colour of its top-left pixel.
    SetBkColor(source.Get(), GetPixel(source.Get(), 0, 0));
    BitBlt(maskDc.Get(), 0, 0, w, h, source.Get(), 0, 0, SRCCOPY);
    // What is there, cut out where the picture is, and the picture merged in.
    BitBlt(work.Get(), 0, 0, w, h, dc, x, y, SRCCOPY);
    BitBlt(work.Get(), 0, 0, w, h, maskDc.Get(), 0, 0, SRCAND);
    TMemoryDC pictureOnly(CreateCompatibleDC(dc));
    TBitmapHandle cut(CreateCompatibleBitmap(dc, w, h));
    if (!pictureOnly || !cut)
        return;
    TSelection cutIn(pictureOnly.Get(), cut.Get());
    BitBlt(pictureOnly.Get(), 0, 0, w, h, source.Get(), 0, 0, SRCCOPY);
    BitBlt(pictureOnly.Get(), 0, 0, w, h, maskDc.Get(), 0, 0, 0x00220326); // DSna
    BitBlt(work.Get(), 0, 0, w, h, pictureOnly.Get(), 0, 0, SRCPAINT);
    BitBlt(dc, x, y, w, h, work.Get(), 0, 0, SRCCOPY);
}

TListViewItems::TListViewItems(HWND list) : list_(list) {
    dc_ = GetDC(list_);
    const char* names[] = {"VL_DLL", "VL_BPL", "VL_VCL", "VL_PAS"};
    images_ = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 0);
    for (int i = 0; i < 4; ++i) {
        icons_[i].Reset(LoadPicture(names[i]));
        // The list of images changes the picture it masks: it gets a copy.
        if (images_ && icons_[i]) {
            TBitmapHandle copy(static_cast<HBITMAP>(
                CopyImage(icons_[i].Get(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));
            if (copy)
                ImageList_AddMasked(images_, copy.Get(), RGB(192, 192, 192));
        }
    }
    if (images_)
        ListView_SetImageList(list_, images_, LVSIL_SMALL);
    plus_.Reset(LoadPicture("VL_PLUS"));
    minus_.Reset(LoadPicture("VL_MINUS"));
    selected_.Reset(CreateSolidBrush(RGB(204, 218, 241)));
    unselected_.Reset(CreateSolidBrush(RGB(255, 255, 255)));
    selectedFrame_.Reset(CreateSolidBrush(RGB(49, 106, 197)));
    unselectedFrame_.Reset(CreateSolidBrush(RGB(152, 181, 226)));
    band_.Reset(CreateSolidBrush(RGB(123, 164, 224)));
    line_.Reset(CreateSolidBrush(RGB(206, 202, 194)));
}

TListViewItems::~TListViewItems() {
    Clear();
    // The list lives on a little: it must not keep a list of images that goes.
    if (IsWindow(list_))
        ListView_SetImageList(list_, nullptr, LVSIL_SMALL);
    if (images_)
        ImageList_Destroy(images_);
    if (dc_)
        ReleaseDC(list_, dc_);
}

void TListViewItems::FirstAdd() {
    started_ = true;
    HWND header = ListView_GetHeader(list_);
    const int columns = header ? Header_GetItemCount(header) : 0;
    for (int i = 0; i < columns; ++i) {
        LVCOLUMNA column{};
        column.mask = LVCF_FMT;
        ListView_GetColumn(list_, i, &column);
        alignments_.push_back(column.fmt & LVCFMT_JUSTIFYMASK);
    }
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(list_, WM_GETFONT, 0, 0));
    TSelection fontIn(dc_, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
    do
        indentText_ += ' ';
    while (TextSize(dc_, indentText_).cx < 14 && indentText_.size() < 64);
    step_ = TextSize(dc_, indentText_).cx;
    LOGFONTA logical{};
    if (GetObjectA(font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT),
                   sizeof logical, &logical)) {
        logical.lfWeight = FW_BOLD;
        groupFont_.Reset(CreateFontIndirectA(&logical));
    }
}

void TListViewItems::Add(const std::vector<std::string>& columns, const std::string& caption,
                         bool group, int mark, int image) {
    if (!started_)
        FirstAdd();
    auto row = std::make_unique<TListRow>();
    row->Columns = columns;
    row->Image = image;
    row->Group = group;
    row->Mark = mark;
    std::string joined;
    for (const std::string& text : columns)
        joined += text;
    row->Empty = !group && Trim(joined).empty();
    if (group)
        ++level_;
    if (row->Empty)
        level_ = 0;
    if (!row->Empty && level_ >= 2 && !row->Columns.empty()) {
        row->Columns[0] = indentText_ + row->Columns[0];
        row->Indent = 1;
    }
    row->Caption = caption;
    row->Parent = lastParent_;
    lastParent_ = row->Empty ? nullptr : row.get();
    rows_.push_back(std::move(row));
    Insert(rows_.back().get(), ListView_GetItemCount(list_));
}

void TListViewItems::Insert(TListRow* row, int at) {
    LVITEMA item{};
    item.mask = LVIF_PARAM | LVIF_TEXT | LVIF_IMAGE;
    item.iItem = at;
    item.lParam = reinterpret_cast<LPARAM>(row);
    item.iImage = row->Image;
    std::string first = row->Columns.empty() ? std::string() : row->Columns[0];
    item.pszText = first.data();
    const int index =
        static_cast<int>(SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    for (size_t c = 1; c < row->Columns.size() && index >= 0; ++c) {
        std::string text = row->Columns[c];
        LVITEMA sub{};
        sub.iSubItem = static_cast<int>(c);
        sub.pszText = text.data();
        SendMessageA(list_, LVM_SETITEMTEXTA, index, reinterpret_cast<LPARAM>(&sub));
    }
}

bool TListViewItems::Toggle(int index, POINT point, bool clicked) {
    if (index < 0 || index >= ListView_GetItemCount(list_))
        return false; // below the last row
    LVITEMA item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    if (!SendMessageA(list_, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) || !item.lParam)
        return false;
    auto* row = reinterpret_cast<TListRow*>(item.lParam);
    if (!row->Group)
        return false;
    if (clicked) {
        RECT bounds{};
        ListView_GetItemRect(list_, index, &bounds, LVIR_BOUNDS);
        // Where Draw puts the sign: a step in for a thread that is not running.
        const int s = row->Parent || row->Mark == 0 ? step_ : 0;
        const int x = point.x - bounds.left, y = point.y - bounds.top;
        if (x < s + 2 || x > s + 12 || y < 2 || y > 12)
            return false;
    }
    row->Expanded = !row->Expanded;
    size_t at = 0;
    while (at < rows_.size() && rows_[at].get() != row)
        ++at;
    SendMessageA(list_, WM_SETREDRAW, FALSE, 0);
    int place = index + 1;
    for (size_t i = at + 1; i < rows_.size() && !rows_[i]->Empty; ++i) {
        TListRow& next = *rows_[i];
        if (row->Expanded) {
            if (!next.Shown) {
                next.Shown = true;
                Insert(&next, place);
            }
            ++place;
            if (next.Group && !next.Expanded)
                break; // its own rows stay folded, and the walk ends there
        } else if (next.Shown) {
            next.Shown = false;
            ListView_DeleteItem(list_, place);
        }
    }
    SendMessageA(list_, WM_SETREDRAW, TRUE, 0);
    ListView_RedrawItems(list_, index, index);
    InvalidateRect(list_, nullptr, TRUE);
    return true;
}

void TListViewItems::Draw(const DRAWITEMSTRUCT& draw) {
    const auto* row = reinterpret_cast<const TListRow*>(draw.itemData);
    if (!row)
        return;
    HDC dc = draw.hDC;
    SetBkMode(dc, TRANSPARENT);
    const RECT& r = draw.rcItem;
    const bool selected = (draw.itemState & ODS_SELECTED) != 0;
    const int in = row->Indent * step_;
    RECT fill{r.left + in, r.top, r.right, r.bottom};
    FillRect(dc, &fill, selected ? selected_.Get() : unselected_.Get());
    if (row->Group) {
        const bool first = !rows_.empty() && rows_.front().get() == row;
        COLORREF colour = first ? RGB(128, 0, 0) : RGB(0, 0, 128);
        int left = r.left;
        if (row->Mark == 0) {
            colour = RGB(96, 96, 96);
            left += step_;
        }
        RECT band{left + 2, r.top, r.right, r.bottom - 2};
        FillRect(dc, &band, band_.Get());
        SetTextColor(dc, colour);
        RECT text{left + 15, r.top, r.right, r.bottom};
        TSelection fontIn(dc, groupFont_ ? static_cast<HGDIOBJ>(groupFont_.Get())
                                         : GetCurrentObject(dc, OBJ_FONT));
        DrawTextA(dc, row->Caption.c_str(), static_cast<int>(row->Caption.size()), &text,
                  DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
        DrawTransparent(dc, row->Expanded ? minus_.Get() : plus_.Get(), left + 1, r.top + 1);
    } else {
        if (row->Image >= 0 && row->Image < 4)
            DrawTransparent(dc, icons_[row->Image].Get(), in + r.left + 2, r.top);
        SetTextColor(dc, RGB(0, 0, 0));
        int x = r.left;
        for (size_t c = 0; c < row->Columns.size(); ++c) {
            const int width = ListView_GetColumnWidth(list_, static_cast<int>(c));
            RECT text{x + (c == 0 ? 20 : 6), r.top, x + width + (c == 0 ? 4 : 0) - 6, r.bottom};
            const int align = c < alignments_.size() ? alignments_[c] : LVCFMT_LEFT;
            const UINT format = align == LVCFMT_RIGHT    ? DT_RIGHT
                                : align == LVCFMT_CENTER ? DT_CENTER
                                                         : DT_LEFT;
            DrawTextA(dc, row->Columns[c].c_str(), static_cast<int>(row->Columns[c].size()), &text,
                      format | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
            x += width;
        }
        if (!row->Empty) {
            RECT line{r.left + in + 2, r.bottom - 1, r.right, r.bottom};
            FillRect(dc, &line, line_.Get());
        }
    }
    if (draw.itemState & ODS_FOCUS) {
        RECT frame{r.left + in + 2, r.top, r.right, r.bottom};
        FrameRect(dc, &frame,
                  selected && GetFocus() == list_ ? selectedFrame_.Get() : unselectedFrame_.Get());
    }
}

void TListViewItems::Clear() {
    if (IsWindow(list_))
        ListView_DeleteAllItems(list_);
    rows_.clear();
    lastParent_ = nullptr;
    level_ = 0;
}
