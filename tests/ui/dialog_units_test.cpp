// Dialog-unit arithmetic: base units from font metrics, and the rounding of conversions.
#include <gtest/gtest.h>

#include "ui/wx/dialog_units.h"

namespace {

using ui::wx::DialogUnitsFromMetrics;
using ui::wx::MulDiv;

TEST(DialogUnits, BaseUnitsComeFromTheAverageLetterWidthAndTheCharacterHeight) {
    struct Case {
        int lettersWidth, charHeight, baseX, baseY;
    };
    const Case cases[] = {
        {343, 13, 7, 13},  // Sans 8 pt at 96 dpi
        {312, 13, 6, 13},  // an average of exactly 12 pixels
        {337, 16, 6, 16},  // 12.96 per letter: the division truncates before rounding
        {25, 1, 1, 1},     // narrower than a pixel per letter still gives one
        {0, 0, 1, 1},      // a font that cannot be measured
    };
    for (const auto& c : cases) {
        const auto du = DialogUnitsFromMetrics(c.lettersWidth, c.charHeight);
        EXPECT_EQ(c.baseX, du.baseX) << c.lettersWidth << "/" << c.charHeight;
        EXPECT_EQ(c.baseY, du.baseY) << c.lettersWidth << "/" << c.charHeight;
    }
}

TEST(DialogUnits, ConversionsRoundToTheNearestPixel) {
    const auto du = DialogUnitsFromMetrics(312, 13);  // 6 x 13
    struct Case {
        int units, x, y;
    };
    const Case cases[] = {
        {300, 450, 488},  // dialog 102 is 300 x 228 units
        {228, 342, 371},  // 228 * 13 / 8 = 370.5 rounds up
        {5, 8, 8},        // 7.5 and 8.125
        {1, 2, 2},        // 1.5 and 1.625
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.x, du.X(c.units)) << c.units;
        EXPECT_EQ(c.y, du.Y(c.units)) << c.units;
    }
    EXPECT_EQ(-8, MulDiv(-3, 5, 2));  // halves round away from zero
    EXPECT_EQ(-8, MulDiv(3, 5, -2));
    EXPECT_EQ(0, MulDiv(7, 7, 0));
    EXPECT_EQ(1073741824, MulDiv(1 << 30, 1 << 30, 1 << 30));  // no overflow in between
}

}  // namespace
