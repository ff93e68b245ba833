#pragma once

#include <QLabel>

// A one-line label for text from the server, which may be of any length:
// it shows as much as fits, ending in "…", and lays out a bounded prefix
// only, so a title of megabytes costs what one of a line does.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    // Characters of the text that are ever laid out: more than any line of
    // a tile can show.
    static constexpr int kMaxShownChars = 256;

    explicit ElidedLabel(QWidget* parent = nullptr);

    // The text to show; line breaks show as blanks.
    void setFullText(const QString& text);
    const QString& fullText() const { return full; }
    // True when the label shows less than the whole text.
    bool isElided() const { return elided; }
    // The label's tool tip names what it cannot show: the whole text when
    // it is cut, then tip (plain text) when not empty. Off until set.
    void setCutToolTip(const QString& tip = QString());

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    void updateTip();

    bool cutTip = false;
    QString extraTip;
    QString full;
    QString bounded;
    bool elided = false;
};

// text cut to at most maxChars characters and maxLines lines, ending in
// "…" when anything was cut: for tool tips, which Qt lays out whole.
QString BoundedText(const QString& text, int maxChars, int maxLines);
