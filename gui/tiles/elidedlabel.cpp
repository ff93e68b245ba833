/*
 * Shows server text on one line, cut to the label's width. The whole text is kept beside a short
 * single-line prefix, and only the prefix is measured and drawn. A new text, a resize or a font
 * change runs the elision again, which then refreshes the tool tip if that was switched on.
 */
#include "tiles/elidedlabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextDocument>

namespace {
const QChar kEllipsis(0x2026);
}

QString BoundedText(const QString& text, int maxChars, int maxLines)
{
    QString cut = text.left(maxChars);
    qsizetype at = -1;
    // Stops at the line break that ends the last permitted line, or at -1 when there are fewer.
    // With maxLines 2, "a\nb\nc" finds breaks at 1 and 3 and becomes "a\nb…".
    for (int line = 0; line < maxLines; ++line) {
        at = cut.indexOf(QLatin1Char('\n'), at + 1);
        if (at < 0)
            break;
    }
    if (at >= 0)
        cut.truncate(at);
    if (cut.size() < text.size())
        cut += kEllipsis;
    return cut;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The label takes the width it is given, never the text's.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    full = text;
    bounded = text.left(kMaxShownChars);
    bounded.replace(QLatin1Char('\n'), QLatin1Char(' '));
    bounded.replace(QLatin1Char('\r'), QLatin1Char(' '));
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A minimum width of 0 lets a layout shrink the label below its text.
    return QSize(0, fontMetrics().height());
}

QSize ElidedLabel::sizeHint() const
{
    return QSize(fontMetrics().averageCharWidth() * 20, fontMetrics().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    const int room = std::max(0, contentsRect().width());
    QString shown = fontMetrics().elidedText(bounded, Qt::ElideRight, room);
    // Cut by the bound alone, the text still ends in the ellipsis.
    if (shown == bounded && bounded.size() < full.size()) {
        // With 300 characters and room for all 256 of the prefix, nothing was elided yet; the
        // added ellipsis may itself overflow, hence the second pass.
        shown = fontMetrics().elidedText(bounded + kEllipsis, Qt::ElideRight, room);
    }
    // Line breaks turned into blanks count as a difference too, so the tip then gives the text
    // with its own lines.
    elided = shown != full;
    if (shown != text())
        setText(shown);
    updateTip();
}

void ElidedLabel::setCutToolTip(const QString& tip)
{
    cutTip = true;
    extraTip = tip;
    updateTip();
}

void ElidedLabel::updateTip()
{
    // Leaves a tip set directly through setToolTip alone until setCutToolTip is called.
    if (!cutTip)
        return;
    QStringList parts;
    if (elided)
        parts << BoundedText(full, 2000, 40);
    if (!extraTip.isEmpty() && extraTip != full)
        parts << BoundedText(extraTip, 2000, 40);
    // Text from the server is shown as the characters it holds.
    const QString tip = parts.join(QLatin1Char('\n'));
    setToolTip(Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip, Qt::WhiteSpacePre) : tip);
}
