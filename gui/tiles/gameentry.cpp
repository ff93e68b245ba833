#include "tiles/gameentry.h"

#include "tiles/ui_gameentry.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

GameEntry::GameEntry(const GameInfo& gameInfo, const QString& verb, QWidget* parent)
    : QWidget(parent), ui(new Ui_GameEntry)
{
    ui->setupUi(this);
    info = gameInfo;

    ui->pushButton->setToolTip(verb + QLatin1Char(' ') + info.title);
    ui->labelTitle->setText(info.title);
    ui->labelTitle->setToolTip(QStringLiteral("<p style='white-space:pre'>") + info.description);

    QPixmap pixmap;
    pixmap.loadFromData(info.icon);
    ui->pushButton->setIcon(QIcon(pixmap));

    ui->pushButton->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->pushButton, &QPushButton::customContextMenuRequested, this,
            &GameEntry::ShowContextMenu);
    connect(ui->pushButton, &QPushButton::released, this, &GameEntry::HandleButton);
}

GameEntry::~GameEntry()
{
    delete ui;
}
