#pragma once

#include <QColor>
#include <QPalette>

// Text the player must read meets the WCAG AA contrast of 4.5:1 against
// what it stands on, in whatever palette the desktop gives (light or dark).
namespace Contrast {

constexpr double kMinimum = 4.5;

// The WCAG contrast ratio of two colours, 1 (same) to 21 (black on white).
double Ratio(const QColor& a, const QColor& b);

// color itself when it has minimum contrast against background; otherwise
// color moved towards black or white, whichever reads better, just far
// enough to reach it.
QColor Readable(const QColor& color, const QColor& background, double minimum = kMinimum);

// A quieter form of text for secondary lines: moved towards background as
// far as the contrast allows, never below minimum.
QColor Muted(const QColor& text, const QColor& background, double minimum = kMinimum);

// The colours of a game tile in palette: its panel, its title, its state
// line and its action button. Installed games stand on a panel tinted with
// the palette's highlight, so the two kinds of tile look different.
struct TileColors
{
    QColor panel;
    QColor title;
    QColor state;
    QColor actionFace;
    QColor actionText;
};
TileColors ForTile(const QPalette& palette, bool installed);

// The colour of the hint an empty list shows, on the list's background.
QColor ForHint(const QPalette& palette);

} // namespace Contrast
