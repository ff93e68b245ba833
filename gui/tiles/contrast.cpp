/*
 * Works out tile and hint colours from a palette so that text stays readable on its background.
 * Relative luminance gives a contrast ratio, and two bisections over a linear blend use it:
 * Readable moves a colour away from the background until the ratio is enough, Muted moves it back
 * until the ratio is only just enough. ForTile and ForHint feed palette colours through these two.
 * Nothing is kept between calls.
 */
#include "tiles/contrast.h"

#include <cmath>

namespace Contrast {

namespace {

double channel(double value)
{
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

// An amount of 0 gives from and 1 gives to; the alpha of both is dropped, so the result is opaque.
QColor mix(const QColor& from, const QColor& to, double amount)
{
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    auto blend = [amount](double x, double y) { return x + (y - x) * amount; };
    return QColor::fromRgbF(float(blend(a.redF(), b.redF())), float(blend(a.greenF(), b.greenF())),
                            float(blend(a.blueF(), b.blueF())));
}

// Halving steps over the blend between from and to; each step keeps the
// part of the range where the contrast holds. Twelve steps come within a
// 1/4096 of the limit.
constexpr int kSteps = 12;

} // namespace

double Ratio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Swapping a and b changes nothing, so Readable serves to adjust a face behind fixed text as
    // well.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Readable(const QColor& color, const QColor& background, double minimum)
{
    if (Ratio(color, background) >= minimum)
        return color.toRgb();
    // On a background of luminance 0.18 black gives 0.23 / 0.05 = 4.6 and white 1.05 / 0.23 =
    // 4.57, so black wins. The better of the two never falls below about 4.58, which keeps the
    // default minimum within reach.
    const QColor extreme = Ratio(Qt::black, background) >= Ratio(Qt::white, background)
                               ? QColor(Qt::black)
                               : QColor(Qt::white);
    // The least move towards the extreme that reaches minimum (the extreme
    // itself when even it does not).
    double low = 0;
    double high = 1;
    for (int i = 0; i < kSteps; ++i) {
        const double middle = (low + high) / 2;
        if (Ratio(mix(color, extreme, middle), background) >= minimum)
            high = middle;
        else
            low = middle;
    }
    // high has passed the test or is still the extreme; low has failed it, so returning low would
    // miss the minimum.
    return mix(color, extreme, high);
}

QColor Muted(const QColor& text, const QColor& background, double minimum)
{
    // Starting from a readable colour makes low = 0 a valid answer whenever the minimum can be
    // reached at all.
    const QColor readable = Readable(text, background, minimum);
    // At most half way: a secondary line stays text, not decoration.
    double low = 0;
    double high = 0.5;
    if (Ratio(mix(readable, background, high), background) >= minimum)
        return mix(readable, background, high);
    for (int i = 0; i < kSteps; ++i) {
        const double middle = (low + high) / 2;
        if (Ratio(mix(readable, background, middle), background) >= minimum)
            low = middle;
        else
            high = middle;
    }
    // Here low is the end that passes, the reverse of Readable.
    return mix(readable, background, low);
}

TileColors ForTile(const QPalette& palette, bool installed)
{
    TileColors colors;
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    colors.panel =
        installed ? mix(base, palette.color(QPalette::Active, QPalette::Highlight), 0.18) : base;
    // The panel must be settled first: title and state are measured against it, tint included.
    colors.title = Readable(palette.color(QPalette::Active, QPalette::Text), colors.panel);
    colors.state = Muted(palette.color(QPalette::Active, QPalette::Text), colors.panel);
    colors.actionText = palette.color(QPalette::Active, QPalette::HighlightedText);
    // The button's text keeps its palette colour and the face gives way.
    colors.actionFace =
        Readable(palette.color(QPalette::Active, QPalette::Highlight), colors.actionText);
    return colors;
}

QColor ForHint(const QPalette& palette)
{
    return Muted(palette.color(QPalette::Active, QPalette::Text),
                 palette.color(QPalette::Active, QPalette::Base));
}

} // namespace Contrast
