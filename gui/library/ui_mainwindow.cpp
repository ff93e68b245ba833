#include "library/ui_mainwindow.h"

#include "library/gametilelist.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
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

// One of the two groups: a titled box holding the scrolling list of tiles.
void setupGroup(QWidget* parent, QGroupBox*& group, const char* groupName,
                QVBoxLayout*& groupLayout, const char* groupLayoutName, GameTileList*& list,
                const char* listName, const char* verb)
{
    group = new QGroupBox(parent);
    group->setObjectName(QString::fromLatin1(groupName));
    group->setAlignment(kLeftTop);
    groupLayout = makeVBox(groupLayoutName, group, 3);
    list = new GameTileList(QString::fromLatin1(verb), group);
    list->setObjectName(QString::fromLatin1(listName));
    groupLayout->addWidget(list);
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

    lineEdit_Filter = new QLineEdit(centralwidget);
    lineEdit_Filter->setObjectName(QStringLiteral("lineEdit_Filter"));
    lineEdit_Filter->setClearButtonEnabled(true);
    verticalLayout_4->addWidget(lineEdit_Filter);

    verticalLayout = makeVBox("verticalLayout", nullptr, -1);

    label_LibraryStatus = new QLabel(centralwidget);
    label_LibraryStatus->setObjectName(QStringLiteral("label_LibraryStatus"));
    // The server's name and the reasons are shown as they are, never as markup.
    label_LibraryStatus->setTextFormat(Qt::PlainText);
    label_LibraryStatus->setWordWrap(true);
    label_LibraryStatus->hide();
    verticalLayout_4->addWidget(label_LibraryStatus);

    setupGroup(centralwidget, groupBox, "groupBox", verticalLayout_5, "verticalLayout_5",
               list_Installed, "list_Installed", "Launch");
    verticalLayout->addWidget(groupBox);

    setupGroup(centralwidget, groupBox_2, "groupBox_2", verticalLayout_7, "verticalLayout_7",
               list_Available, "list_Available", "Download");
    verticalLayout->addWidget(groupBox_2);

    verticalLayout_4->addLayout(verticalLayout);
    MainWindow->setCentralWidget(centralwidget);

    retranslateUi(MainWindow);
    QMetaObject::connectSlotsByName(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));
    lineEdit_Filter->setPlaceholderText(
        QCoreApplication::translate("MainWindow", "Filter games by title"));
    groupBox->setTitle(QCoreApplication::translate("MainWindow", "Installed"));
    groupBox_2->setTitle(QCoreApplication::translate("MainWindow", "Download"));
}
