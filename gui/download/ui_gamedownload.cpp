#include "download/ui_gamedownload.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QVBoxLayout>

void Ui_GameDownload::setupUi(QDialog* GameDownload)
{
    if (GameDownload->objectName().isEmpty())
        GameDownload->setObjectName(QStringLiteral("GameDownload"));
    GameDownload->setWindowModality(Qt::ApplicationModal);
    GameDownload->resize(480, 320);
    GameDownload->setContextMenuPolicy(Qt::NoContextMenu);
    GameDownload->setModal(true);

    verticalLayout = new QVBoxLayout(GameDownload);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    listWidget = new QListWidget(GameDownload);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    listWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listWidget->setUniformItemSizes(true);
    verticalLayout->addWidget(listWidget);

    buttonBox = new QDialogButtonBox(GameDownload);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttonBox->setCenterButtons(true);
    verticalLayout->addWidget(buttonBox);

    retranslateUi(GameDownload);
    QMetaObject::connectSlotsByName(GameDownload);
}

void Ui_GameDownload::retranslateUi(QDialog* GameDownload)
{
    GameDownload->setWindowTitle(QCoreApplication::translate("GameDownload", "Form"));
}
