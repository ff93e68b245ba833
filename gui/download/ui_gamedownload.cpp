/*
 * Creates the dialog's widgets and stacks them in one vertical layout: list, bar, two labels,
 * buttons. setupUi() has to run before the pointers are used. The widgets are children of the
 * dialog and are deleted with it, not with this class.
 */
#include "download/ui_gamedownload.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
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

    progressBar = new QProgressBar(GameDownload);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    // Steps of a tenth of a percent: GameDownload sets done * 1000 / total, so a run half done
    // stands at 500.
    progressBar->setRange(0, 1000);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    verticalLayout->addWidget(progressBar);

    label_Progress = new QLabel(GameDownload);
    label_Progress->setObjectName(QStringLiteral("label_Progress"));
    label_Progress->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(label_Progress);

    label_Summary = new QLabel(GameDownload);
    label_Summary->setObjectName(QStringLiteral("label_Summary"));
    label_Summary->setTextFormat(Qt::PlainText);
    label_Summary->setWordWrap(true);
    label_Summary->hide();
    verticalLayout->addWidget(label_Summary);

    buttonBox = new QDialogButtonBox(GameDownload);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttonBox->setCenterButtons(true);
    // A button of this role emits neither accepted nor rejected, so it leaves the dialog open and
    // needs its own connection to clicked.
    retryButton = buttonBox->addButton(QStringLiteral("Retry"), QDialogButtonBox::ActionRole);
    retryButton->setObjectName(QStringLiteral("retryButton"));
    retryButton->hide();
    verticalLayout->addWidget(buttonBox);

    retranslateUi(GameDownload);
    // Connects slots such as on_buttonBox_accepted() by the children's object names, so it must
    // follow their creation and naming; renaming buttonBox would cut OK and Cancel off.
    QMetaObject::connectSlotsByName(GameDownload);
}

void Ui_GameDownload::retranslateUi(QDialog* GameDownload)
{
    GameDownload->setWindowTitle(QCoreApplication::translate("GameDownload", "Form"));
}
