#include "TPalette.h"

TPalette::TPalette() {
    static const struct {
        uint32_t kind;
        int r, g, b;
    } table[] = {
        {1, 255, 255, 255},  {2, 255, 255, 0},    {3, 255, 0, 255},    {4, 255, 0, 0},      {8, 0, 255, 255},
        {9, 0, 255, 0},      {24, 0, 0, 255},     {25, 0, 0, 255},     {6, 255, 255, 127},  {5, 255, 127, 255},
        {11, 255, 127, 127}, {12, 127, 255, 255}, {13, 127, 255, 127}, {14, 127, 127, 255}, {32, 127, 127, 127},
        {33, 127, 127, 127}, {34, 127, 127, 127}, {35, 127, 127, 127}, {36, 127, 127, 127},
    };
    for (const auto& e : table) pairs_.emplace_back(e.kind, qRgb(e.r, e.g, e.b));
}

QRgb TPalette::rgbFor(uint32_t kind) const {
    for (const auto& [k, c] : pairs_)
        if (k == kind) return c;
    return qRgb(255, 255, 255);
}

uint32_t TPalette::indexOf(uint32_t kind) const {
    for (uint32_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].first == kind) return i;
    return pairCount();
}
