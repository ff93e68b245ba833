#include "tiles/ui_gameentry.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

void Ui_GameEntry::setupUi(QWidget* GameEntry)
{
    if (GameEntry->objectName().isEmpty())
        GameEntry->setObjectName(QStringLiteral("GameEntry"));
    GameEntry->resize(310, 68);
    GameEntry->setMinimumSize(QSize(310, 68));
    GameEntry->setMaximumSize(QSize(16777215, 68));
    GameEntry->setAutoFillBackground(false);
    GameEntry->setStyleSheet(QString());
    // The tile is the one stop of the keyboard focus, drawn as a ring.
    GameEntry->setFocusPolicy(Qt::StrongFocus);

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
    frame->setAutoFillBackground(false);
    frame->setStyleSheet(QStringLiteral("background-color:rgb(170, 170, 127);"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);

    verticalLayout = new QVBoxLayout(frame);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(2, 2, 2, 2);

    labelTitle = new QLabel(frame);
    labelTitle->setObjectName(QStringLiteral("labelTitle"));
    QFont font;
    font.setPointSize(14);
    labelTitle->setFont(font);
    labelTitle->setWordWrap(true);
    labelTitle->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(labelTitle);

    horizontalLayout_2->addWidget(frame);

    retranslateUi(GameEntry);
    QMetaObject::connectSlotsByName(GameEntry);
}

void Ui_GameEntry::retranslateUi(QWidget* GameEntry)
{
    GameEntry->setWindowTitle(QCoreApplication::translate("GameEntry", "Form"));
    pushButton->setToolTip(QCoreApplication::translate("GameEntry", "Launch"));
    pushButton->setText(QString());
    labelTitle->setText(QCoreApplication::translate("GameEntry", "TextLabel"));
}
