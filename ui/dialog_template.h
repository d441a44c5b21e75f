#pragma once
// Dialog templates as data: every control with its id, kind, the style bits the program relies
// on and its rectangle in dialog units, plus the template's font. Dialog units become pixels
// through the base units of that font, the way Windows maps them, so that a layout keeps its
// proportions in any font and language. Plain data, safe to share once built.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/geometry.h"

namespace ui {

// Command ids with a meaning of their own (the results of the standard buttons).
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

enum class ControlKind {
    PushButton,
    CheckBox,  // an automatic check box: a click toggles it, then reports the click
    GroupBox,
    Static,  // text; wraps at word boundaries like a Windows static
    Icon,    // an icon static: shows a 32 x 32 icon and takes its size
    Frame,   // a sunken frame, used as a separator line
    Edit,
    DropDownList,  // a combo box whose list drops down; the template height includes the list
    Progress,
};

enum ControlStyle : uint32_t {
    kStyleDefaultButton = 1u << 0,
    kStyleReadOnly = 1u << 1,
    kStyleCentre = 1u << 2,
    kStyleRight = 1u << 3,
    kStyleHidden = 1u << 4,    // created without the visible style
    kStyleDisabled = 1u << 5,  // created disabled
};

// A rectangle in dialog units: a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height.
struct DluRect {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
};

struct ControlTemplate {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    DluRect rect;
    std::wstring text;  // the template's own text
    int textId = 0;     // the string the dialog puts in at initialisation (0: none); data only
    uint32_t style = 0;
};

struct FontSpec {
    std::wstring face;  // the template's face name; the layer maps it to an installed family
    int pointSize = 8;
};

struct DialogTemplate {
    int id = 0;
    std::wstring caption;
    int cx = 0;  // client size in dialog units
    int cy = 0;
    FontSpec font;
    bool systemMenu = false;
    std::vector<ControlTemplate> controls;

    // The control with this id; null when the template has none.
    const ControlTemplate* Find(int controlId) const;
};

// The base units of a font, as Windows computes them for a dialog.
struct BaseUnits {
    int x = 0;  // average character width in pixels
    int y = 0;  // character height in pixels

    // From the width of "A".."Z" "a".."z" drawn in the font and the font's height.
    static BaseUnits FromFont(int alphabetWidth, int height);

    int ToPixelsX(int dlu) const { return MulDiv(dlu, x, 4); }
    int ToPixelsY(int dlu) const { return MulDiv(dlu, y, 8); }
    Rect Map(const DluRect& r) const;
    Size MapSize(int cx, int cy) const { return {ToPixelsX(cx), ToPixelsY(cy)}; }
};

// The 52 letters whose width gives the average character width.
inline constexpr wchar_t kBaseUnitAlphabet[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace ui
