#include "tiles/gameentry.h"

#include "library/gamepaths.h"
#include "library/gameupdate.h"
#include "tiles/contrast.h"
#include "tiles/elidedlabel.h"
#include "tiles/ui_gameentry.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTextDocument>

namespace {

constexpr int kIconSide = 64;
constexpr int kDefaultHeight = 68;
constexpr int kDefaultMinimumWidth = 310;
constexpr int kTitlePoints = 14;
// Icons are shown at 64 x 64; a picture beyond this is no icon, whatever
// its file size. Together with the reader's allocation limit it keeps a
// tiny file that unpacks into gigabytes from being decoded at all.
constexpr int kLargestIconSide = 2048;
constexpr int kIconAllocationLimitMiB = 32;
// Tool tips are laid out whole when shown: a text from the server is cut
// to what a tip can usefully show.
constexpr int kTipChars = 2000;
constexpr int kTipLines = 40;

// The game's own icon cannot be shown: a plain square with the title's
// first letter, so the button is still a visible target.
QPixmap placeholderPixmap(const QString& title)
{
    QPixmap pixmap(kIconSide, kIconSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(120, 120, 90));
    painter.drawRoundedRect(QRectF(2, 2, kIconSide - 4, kIconSide - 4), 8, 8);
    const QString letter = title.trimmed().left(1).toUpper();
    if (!letter.isEmpty()) {
        QFont font = painter.font();
        font.setPixelSize(kIconSide / 2);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, letter);
    }
    return pixmap;
}

// Tool tips are taken as rich text whenever they look like it; a title
// from the server must show as the characters it holds.
QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}

} // namespace

QImage DecodeTileIcon(const QByteArray& bytes, const QSize& size)
{
    if (bytes.isEmpty())
        return QImage();
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return QImage();
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kIconAllocationLimitMiB);
    const QSize full = reader.size();
    if (full.isValid()) {
        if (full.isEmpty() || full.width() > kLargestIconSide || full.height() > kLargestIconSide)
            return QImage();
        if (full.width() > size.width() || full.height() > size.height())
            reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull())
        return QImage();
    // A format that could not tell its size before reading is scaled here.
    if (image.width() > size.width() || image.height() > size.height())
        image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

int GameEntry::HeightFor(const QFont& font)
{
    // Every tile of a screenful asks with the same font: measured once.
    static QString measuredKey;
    static int measured = 0;
    if (measured > 0 && font.key() == measuredKey)
        return measured;
    // The form's own parts: the title at 14 points, under it the state's
    // line with the flat action button, in a framed panel with margins of
    // 2 (4 on the left), inside the tile's margins of 2.
    const QFont title = TitleFont(font);
    QPushButton probe;
    probe.setFont(font);
    probe.setFlat(true);
    probe.setText(QStringLiteral("Download"));
    const int stateLine = std::max(QFontMetrics(font).height(), probe.sizeHint().height());
    QFrame frame;
    frame.setFrameShape(QFrame::StyledPanel);
    frame.setFrameShadow(QFrame::Raised);
    const int needed =
        2 + 2 + 2 * frame.frameWidth() + 2 + 2 + QFontMetrics(title).height() + stateLine;
    measuredKey = font.key();
    measured = std::max(kDefaultHeight, needed);
    return measured;
}

QFont GameEntry::TitleFont(const QFont& font)
{
    // The form's 14 points suit the usual 9 to 11 of a desktop; a larger
    // desktop font makes a larger title too.
    QFont title = font;
    const int base = font.pointSize();
    title.setPointSize(base > 11 ? base + 4 : kTitlePoints);
    return title;
}

int GameEntry::MinimumWidthFor(const QFont& font)
{
    return std::max(kDefaultMinimumWidth,
                    kIconSide + 8 + 36 * QFontMetrics(font).averageCharWidth());
}

void GameEntry::applyHeight()
{
    const int height = HeightFor(font());
    setMinimumHeight(height);
    setMaximumHeight(height);
    setMinimumWidth(MinimumWidthFor(font()));
    ui->labelTitle->setFont(TitleFont(font()));
}

GameEntry::GameEntry(const GameInfo& gameInfo, const QString& verb, QWidget* parent)
    : QWidget(parent), ui(new Ui_GameEntry)
{
    ui->setupUi(this);
    applyHeight();
    info = gameInfo;
    incomplete = GamePaths::IsUsable(info) && GamePaths::IsIncomplete(info);

    // Titles and descriptions come from the server: shown as the text they
    // are, never as markup that could make Qt load a file, and only as
    // much of them as a tile or a tip can show.
    ui->pushButton->setToolTip(
        plainToolTip(verb + QLatin1Char(' ') + BoundedText(info.title, kTipChars, kTipLines)));
    ui->labelTitle->setFullText(info.title);
    ui->labelTitle->setToolTip(QStringLiteral("<p style='white-space:pre'>") +
                               BoundedText(info.description, kTipChars, kTipLines).toHtmlEscaped());

    const QImage image = DecodeTileIcon(info.icon, QSize(kIconSide, kIconSide));
    placeholderIcon = image.isNull();
    ui->pushButton->setIcon(
        QIcon(placeholderIcon ? placeholderPixmap(info.title) : QPixmap::fromImage(image)));

    ui->pushButton->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->pushButton, &QPushButton::customContextMenuRequested, this,
            &GameEntry::ShowContextMenu);
    connect(ui->pushButton, &QPushButton::released, this, &GameEntry::HandleButton);
    connect(ui->pushButton_Action, &QPushButton::clicked, this, &GameEntry::HandleButton);
    applyLook();
    applyColors();
}

void GameEntry::showRunStatus(const RunStatus& status)
{
    run = status;
    // Outside the queue the tile says what is on disk, as a new tile of the
    // game would: the run that ended may have finished an update that was
    // cut off, or cut one off itself. The tile outlives the run.
    if (status.phase == RunStatus::Phase::None) {
        incomplete = GamePaths::IsUsable(info) && GamePaths::IsIncomplete(info);
        // An update that ran brought the manifest the library pins.
        info.updateAvailable = GameUpdate::Available(info);
    } else if (status.phase == RunStatus::Phase::Incomplete)
        incomplete = true;
    applyLook();
}

void GameEntry::setUpdateBytes(qint64 bytes)
{
    info.updateBytes = bytes;
    applyLook();
}

QString GameEntry::stateText() const
{
    return look.state;
}

void GameEntry::applyLook()
{
    look = DescribeTile(info, incomplete, run);
    ui->labelState->setFullText(look.state);
    ui->labelState->setCutToolTip(look.tip);
    const QString action = ActionText(look.action);
    ui->pushButton_Action->setText(action);
    ui->pushButton_Action->setToolTip(
        action.isEmpty()
            ? QString()
            : plainToolTip(action + QLatin1Char(' ') + BoundedText(info.title, 200, 1)));
    ui->pushButton_Action->setVisible(!action.isEmpty());
}

// The tile's colours follow the palette, light or dark, with the contrast
// text needs (see Contrast).
void GameEntry::applyColors()
{
    const Contrast::TileColors colors = Contrast::ForTile(palette(), info.installed);
    QPalette panel = ui->frame->palette();
    panel.setColor(QPalette::Window, colors.panel);
    panel.setColor(QPalette::WindowText, colors.title);
    ui->frame->setPalette(panel);
    QPalette title = ui->labelTitle->palette();
    title.setColor(QPalette::WindowText, colors.title);
    ui->labelTitle->setPalette(title);
    QPalette state = ui->labelState->palette();
    state.setColor(QPalette::WindowText, colors.state);
    ui->labelState->setPalette(state);
    QPalette action = ui->pushButton_Action->palette();
    for (QPalette::ColorRole role : {QPalette::Button, QPalette::Window})
        action.setColor(role, colors.actionFace);
    action.setColor(QPalette::ButtonText, colors.actionText);
    ui->pushButton_Action->setPalette(action);
}

void GameEntry::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    else if (event->type() == QEvent::FontChange)
        applyHeight();
}

GameEntry::~GameEntry()
{
    delete ui;
}

// The title and the frame take no clicks of their own, so a press on them
// reaches the tile: the whole tile acts as the button.
void GameEntry::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        leftPressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void GameEntry::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && leftPressed) {
        leftPressed = false;
        event->accept();
        if (rect().contains(event->position().toPoint()))
            HandleButton();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void GameEntry::keyPressEvent(QKeyEvent* event)
{
    menuKeyShown = false;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        event->accept();
        HandleButton();
        return;
    case Qt::Key_Menu:
        // Some platforms follow the key with a context-menu event of their
        // own; that one must not open a second menu.
        event->accept();
        menuKeyShown = true;
        showMenuAt(mapToGlobal(QPoint(ui->pushButton->geometry().right(), height() / 2)));
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void GameEntry::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        if (menuKeyShown) {
            menuKeyShown = false;
            return;
        }
        showMenuAt(mapToGlobal(QPoint(ui->pushButton->geometry().right(), height() / 2)));
        return;
    }
    showMenuAt(event->globalPos());
}

// The keyboard focus is drawn as a ring in the tile's margin.
void GameEntry::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    QPen pen(palette().color(QPalette::Highlight));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}
