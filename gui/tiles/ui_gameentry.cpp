/*
 * Builds the widgets of a game tile: an icon button on the left and, beside it, a framed panel
 * with the title above a row holding the state and the action button. setupUi must run before the
 * pointers are used, and it fills in the fixed texts last, once the widgets exist. Qt's parent
 * links tie the widgets and layouts to the tile, which deletes them with itself.
 */
#include "tiles/ui_gameentry.h"

#include "tiles/elidedlabel.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

void Ui_GameEntry::setupUi(QWidget* GameEntry)
{
    // A name the caller has already given the tile is kept.
    if (GameEntry->objectName().isEmpty())
        GameEntry->setObjectName(QStringLiteral("GameEntry"));
    GameEntry->resize(310, 68);
    GameEntry->setMinimumSize(QSize(310, 68));
    // 16777215 is Qt's own limit for a widget's size, so the width is free while the height stays
    // at 68: the 64 pixel icon plus margins of 2 above and below.
    GameEntry->setMaximumSize(QSize(16777215, 68));
    GameEntry->setAutoFillBackground(false);
    GameEntry->setStyleSheet(QString());
    // The tile takes the keyboard focus, drawn as a ring, from a click or
    // from its list (Tab stops at the list, which hands it on).
    GameEntry->setFocusPolicy(Qt::ClickFocus);

    horizontalLayout_2 = new QHBoxLayout(GameEntry);
    horizontalLayout_2->setSpacing(2);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setContentsMargins(2, 2, 2, 2);

    pushButton = new QPushButton(GameEntry);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setMinimumSize(QSize(64, 64));
    pushButton->setMaximumSize(QSize(64, 64));
    pushButton->setCursor(QCursor(Qt::PointingHandCursor));
    pushButton->setIconSize(QSize(64, 64));
    pushButton->setFlat(true);
    pushButton->setFocusPolicy(Qt::NoFocus);
    horizontalLayout_2->addWidget(pushButton);

    frame = new QFrame(GameEntry);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setMinimumSize(QSize(225, 0));
    // The panel's colour comes from the palette (see Contrast::ForTile).
    frame->setAutoFillBackground(true);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);

    verticalLayout = new QVBoxLayout(frame);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(4, 2, 2, 2);
    verticalLayout->setSpacing(0);

    labelTitle = new ElidedLabel(frame);
    labelTitle->setObjectName(QStringLiteral("labelTitle"));
    QFont font;
    font.setPointSize(14);
    labelTitle->setFont(font);
    verticalLayout->addWidget(labelTitle);

    // Made without a parent; addLayout below hands it to verticalLayout.
    stateRow = new QHBoxLayout();
    stateRow->setObjectName(QStringLiteral("stateRow"));
    stateRow->setSpacing(4);
    labelState = new ElidedLabel(frame);
    labelState->setObjectName(QStringLiteral("labelState"));
    // Stretch 1 against the button's 0 gives the label the spare width, so the button stays at the
    // right edge.
    stateRow->addWidget(labelState, 1);
    pushButton_Action = new QPushButton(frame);
    pushButton_Action->setObjectName(QStringLiteral("pushButton_Action"));
    // The tile holds the keyboard focus; Enter on it runs this action.
    pushButton_Action->setFocusPolicy(Qt::NoFocus);
    pushButton_Action->setCursor(QCursor(Qt::PointingHandCursor));
    pushButton_Action->setAutoFillBackground(true);
    pushButton_Action->setFlat(true);
    pushButton_Action->setMinimumWidth(64);
    stateRow->addWidget(pushButton_Action, 0, Qt::AlignRight | Qt::AlignVCenter);
    verticalLayout->addLayout(stateRow);

    horizontalLayout_2->addWidget(frame);

    retranslateUi(GameEntry);
    // Looks up children by object name to connect slots named on_<object>_<signal>, so it has to
    // follow the setObjectName calls.
    QMetaObject::connectSlotsByName(GameEntry);
}

// Also resets the title to its placeholder, so the game's real title has to be set after this
// runs.
void Ui_GameEntry::retranslateUi(QWidget* GameEntry)
{
    GameEntry->setWindowTitle(QCoreApplication::translate("GameEntry", "Form"));
    pushButton->setToolTip(QCoreApplication::translate("GameEntry", "Launch"));
    pushButton->setText(QString());
    labelTitle->setFullText(QCoreApplication::translate("GameEntry", "TextLabel"));
}
