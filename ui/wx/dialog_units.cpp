/*
 * Integer arithmetic that turns a font's measurements into base units and scales template
 * coordinates by them.
 */
#include "ui/wx/dialog_units.h"

#include <algorithm>
#include <cstdint>

namespace ui::wx {

int MulDiv(int a, int b, int c) {
    if (c == 0) {
        return 0;
    }
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t num = product < 0 ? -product : product;
    const std::int64_t den = c < 0 ? -static_cast<std::int64_t>(c) : c;
    // Adding half the divisor rounds the magnitude: 7 * 6 / 4 becomes (42 + 2) / 4 = 11.
    const std::int64_t q = (num + den / 2) / den;
    return static_cast<int>(negative ? -q : q);
}

DialogUnits DialogUnitsFromMetrics(int lettersWidth, int charHeight) {
    DialogUnits du;
    du.baseX = std::max(1, (lettersWidth / 26 + 1) / 2);
    du.baseY = std::max(1, charHeight);
    return du;
}

}  // namespace ui::wx
