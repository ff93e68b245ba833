#include "library/ui_mainwindow.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr Qt::Alignment kLeftTop = Qt::AlignLeft | Qt::AlignTop;

QVBoxLayout* makeVBox(const char* name, QWidget* owner, int spacingAndMargins)
{
    auto* layout = owner ? new QVBoxLayout(owner) : new QVBoxLayout();
    layout->setObjectName(QString::fromLatin1(name));
    if (spacingAndMargins >= 0) {
        layout->setSpacing(spacingAndMargins);
        layout->setContentsMargins(spacingAndMargins, spacingAndMargins, spacingAndMargins,
                                   spacingAndMargins);
    }
    return layout;
}

// One of the two groups: a titled box holding a resizable scroll area whose
// contents carry the list layout of tiles.
void setupGroup(QWidget* parent, QGroupBox*& group, const char* groupName,
                QVBoxLayout*& groupLayout, const char* groupLayoutName, QScrollArea*& area,
                const char* areaName, QWidget*& contents, const char* contentsName,
                QVBoxLayout*& contentsLayout, const char* contentsLayoutName, QVBoxLayout*& list,
                const char* listName)
{
    group = new QGroupBox(parent);
    group->setObjectName(QString::fromLatin1(groupName));
    group->setAlignment(kLeftTop);
    groupLayout = makeVBox(groupLayoutName, group, 3);
    area = new QScrollArea(group);
    area->setObjectName(QString::fromLatin1(areaName));
    area->setWidgetResizable(true);
    area->setAlignment(kLeftTop);
    contents = new QWidget();
    contents->setObjectName(QString::fromLatin1(contentsName));
    contents->setGeometry(QRect(0, 0, 382, 210));
    contentsLayout = makeVBox(contentsLayoutName, contents, 3);
    list = makeVBox(listName, nullptr, -1);
    contentsLayout->addLayout(list);
    area->setWidget(contents);
    groupLayout->addWidget(area);
}

} // namespace

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName(QStringLiteral("MainWindow"));
    MainWindow->resize(400, 480);

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    verticalLayout_4 = makeVBox("verticalLayout_4", centralwidget, 3);
    verticalLayout = makeVBox("verticalLayout", nullptr, -1);

    label_LibraryStatus = new QLabel(centralwidget);
    label_LibraryStatus->setObjectName(QStringLiteral("label_LibraryStatus"));
    // The server's name and the reasons are shown as they are, never as markup.
    label_LibraryStatus->setTextFormat(Qt::PlainText);
    label_LibraryStatus->setWordWrap(true);
    label_LibraryStatus->hide();
    verticalLayout_4->addWidget(label_LibraryStatus);

    setupGroup(centralwidget, groupBox, "groupBox", verticalLayout_5, "verticalLayout_5",
               scrollArea, "scrollArea", scrollAreaWidgetContents, "scrollAreaWidgetContents",
               verticalLayout_6, "verticalLayout_6", verticalLayout_Installed,
               "verticalLayout_Installed");
    verticalLayout->addWidget(groupBox);

    setupGroup(centralwidget, groupBox_2, "groupBox_2", verticalLayout_7, "verticalLayout_7",
               scrollArea_2, "scrollArea_2", scrollAreaWidgetContents_2,
               "scrollAreaWidgetContents_2", verticalLayout_8, "verticalLayout_8",
               verticalLayout_Available, "verticalLayout_Available");
    verticalLayout->addWidget(groupBox_2);

    verticalLayout_4->addLayout(verticalLayout);
    MainWindow->setCentralWidget(centralwidget);

    retranslateUi(MainWindow);
    QMetaObject::connectSlotsByName(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));
    groupBox->setTitle(QCoreApplication::translate("MainWindow", "Installed"));
    groupBox_2->setTitle(QCoreApplication::translate("MainWindow", "Download"));
}
