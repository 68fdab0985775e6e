// The rows of the exception dialog's Call Stack and Modules pages: a system
// list view in report view that the library draws itself, with group rows
// whose sign folds and unfolds the rows below them. Win32.
#pragma once

#include "framework/WinHandles.h"

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <string>
#include <vector>

enum TRowIcon : int { riNone = -1, riLibrary = 0, riPackage = 1, riProgram = 2, riSource = 3 };

struct TListRow {
    std::vector<std::string> Columns;
    int Image = riNone;
    int Indent = 0;
    int Mark = 0; // for a group row: 0 draws it grey and one step further in
    bool Group = false;
    bool Expanded = true;
    bool Empty = false; // a separator: no group, all texts blank
    bool Shown = true;
    std::string Caption;
    const TListRow* Parent = nullptr;
};

class TListViewItems {
public:
    explicit TListViewItems(HWND list);
    ~TListViewItems();
    TListViewItems(const TListViewItems&) = delete;
    TListViewItems& operator=(const TListViewItems&) = delete;

    void Add(const std::vector<std::string>& columns, const std::string& caption, bool group,
             int mark, int image);
    // Folds or unfolds the group row at index: for a click only when the point
    // (list coordinates) is on its sign. False when nothing changed.
    bool Toggle(int index, POINT point, bool clicked);
    void Draw(const DRAWITEMSTRUCT& item);
    void Clear();

    size_t Count() const { return rows_.size(); }
    const TListRow& Row(size_t index) const { return *rows_.at(index); }

private:
    void FirstAdd();
    void Insert(TListRow* row, int at);

    HWND list_;
    HDC dc_ = nullptr; // the list's, released at the end
    std::vector<std::unique_ptr<TListRow>> rows_;
    const TListRow* lastParent_ = nullptr;
    bool started_ = false;
    TFontHandle groupFont_;
    std::string indentText_;
    int step_ = 0;
    int level_ = 0;
    std::vector<int> alignments_; // LVCFMT_ of each column
    TBitmapHandle icons_[4];
    TBitmapHandle plus_, minus_;
    HIMAGELIST images_ = nullptr;
    TBrushHandle selected_, unselected_, selectedFrame_, unselectedFrame_, band_, line_;
};

// Draws a picture with the colour of its top-left pixel as transparent.
void DrawTransparent(HDC dc, HBITMAP picture, int x, int y);
