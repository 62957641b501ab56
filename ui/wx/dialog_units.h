#pragma once
// Dialog units, computed the way the dialog manager of the original platform does: the
// horizontal base unit is the average width of the letters "A".."Z" and "a".."z" of the
// dialog's font, the vertical one the font's character height. A horizontal dialog unit is a
// quarter of the horizontal base unit, a vertical one an eighth of the vertical base unit.
// Pure arithmetic; the wx backend measures the font.

namespace ui::wx {

// The 52 letters whose width gives the horizontal base unit.
inline constexpr const char* kBaseUnitLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// a * b / c rounded to the nearest integer, halves away from zero; 0 when c is 0.
int MulDiv(int a, int b, int c);

struct DialogUnits {
    int baseX = 0;  // pixels
    int baseY = 0;  // pixels

    int X(int units) const { return MulDiv(units, baseX, 4); }
    int Y(int units) const { return MulDiv(units, baseY, 8); }
};

// Base units from the pixel width of kBaseUnitLetters and the character height of a font:
// baseX = (width / 26 + 1) / 2 (integer division), baseY = height. Neither is below 1.
DialogUnits DialogUnitsFromMetrics(int lettersWidth, int charHeight);

}  // namespace ui::wx
