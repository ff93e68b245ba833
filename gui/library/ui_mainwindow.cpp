/*
 * Builds the main window's widgets and layouts in code and gives them their translatable texts.
 * setupUi stacks the filter row, the status label, the row of status actions and the two groups of
 * tiles in one column, with setupGroup making each group. It ends with retranslateUi, which uses
 * the widgets and combo box items made before it. The status label and its actions start hidden.
 * Qt's parent links own the widgets; the form only points at them.
 */
#include "library/ui_mainwindow.h"

#include "library/gametilelist.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr Qt::Alignment kLeftTop = Qt::AlignLeft | Qt::AlignTop;

// A layout made with an owner is installed on that widget; with a null owner it has no parent
// until the caller adds it to another layout, which then takes it over. A negative
// spacingAndMargins leaves both to the style.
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
    // The pointers come in by reference, so these assignments fill the form's own members.
    group = new QGroupBox(parent);
    group->setObjectName(QString::fromLatin1(groupName));
    group->setAlignment(kLeftTop);
    groupLayout = makeVBox(groupLayoutName, group, 3);
    // The group is as tall as its list lets it be: a short list leaves the
    // room to the other group.
    groupLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    // The group is the list's parent, so deleting the group deletes the list with it.
    list = new GameTileList(QString::fromLatin1(verb), group);
    list->setObjectName(QString::fromLatin1(listName));
    groupLayout->addWidget(list);
}

} // namespace

// To be called before any member is used, since the pointers are null until then.
void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName(QStringLiteral("MainWindow"));
    // WindowState later replaces this size with the remembered geometry, or cuts it down to the
    // screen.
    MainWindow->resize(kDefaultWindowWidth, kDefaultWindowHeight);

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    verticalLayout_4 = makeVBox("verticalLayout_4", centralwidget, 3);

    filterRow = new QHBoxLayout();
    filterRow->setObjectName(QStringLiteral("filterRow"));
    filterRow->setSpacing(3);
    lineEdit_Filter = new QLineEdit(centralwidget);
    lineEdit_Filter->setObjectName(QStringLiteral("lineEdit_Filter"));
    lineEdit_Filter->setClearButtonEnabled(true);
    // Stretch 1 gives the filter field the spare width of the row; the other widgets keep their
    // own.
    filterRow->addWidget(lineEdit_Filter, 1);
    comboBox_Order = new QComboBox(centralwidget);
    comboBox_Order->setObjectName(QStringLiteral("comboBox_Order"));
    // The two empty items reserve indexes 0 and 1 for the texts retranslateUi sets. WindowState
    // reads index 1 as the library order, so their places must not change.
    comboBox_Order->addItem(QString());
    comboBox_Order->addItem(QString());
    filterRow->addWidget(comboBox_Order);
    toolButton_Downloads = new QToolButton(centralwidget);
    toolButton_Downloads->setObjectName(QStringLiteral("toolButton_Downloads"));
    toolButton_Downloads->setToolButtonStyle(Qt::ToolButtonTextOnly);
    filterRow->addWidget(toolButton_Downloads);
    toolButton_Settings = new QToolButton(centralwidget);
    toolButton_Settings->setObjectName(QStringLiteral("toolButton_Settings"));
    toolButton_Settings->setToolButtonStyle(Qt::ToolButtonTextOnly);
    filterRow->addWidget(toolButton_Settings);
    verticalLayout_4->addLayout(filterRow);

    // No owner, as this layout is nested in verticalLayout_4 further down.
    verticalLayout = makeVBox("verticalLayout", nullptr, -1);

    label_LibraryStatus = new QLabel(centralwidget);
    label_LibraryStatus->setObjectName(QStringLiteral("label_LibraryStatus"));
    // The server's name and the reasons are shown as they are, never as markup.
    label_LibraryStatus->setTextFormat(Qt::PlainText);
    label_LibraryStatus->setWordWrap(true);
    // Hidden explicitly, so showing the window does not bring it up as well.
    label_LibraryStatus->hide();
    verticalLayout_4->addWidget(label_LibraryStatus);

    widget_StatusActions = new QWidget(centralwidget);
    widget_StatusActions->setObjectName(QStringLiteral("widget_StatusActions"));
    auto* actionsRow = new QHBoxLayout(widget_StatusActions);
    actionsRow->setObjectName(QStringLiteral("statusActionsRow"));
    actionsRow->setContentsMargins(0, 0, 0, 0);
    label_SettingsFile = new QLabel(widget_StatusActions);
    label_SettingsFile->setObjectName(QStringLiteral("label_SettingsFile"));
    label_SettingsFile->setTextFormat(Qt::PlainText);
    label_SettingsFile->setWordWrap(true);
    // Lets the player select and copy the path.
    label_SettingsFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    actionsRow->addWidget(label_SettingsFile, 1);
    pushButton_Retry = new QPushButton(widget_StatusActions);
    pushButton_Retry->setObjectName(QStringLiteral("pushButton_Retry"));
    actionsRow->addWidget(pushButton_Retry);
    pushButton_Settings = new QPushButton(widget_StatusActions);
    pushButton_Settings->setObjectName(QStringLiteral("pushButton_Settings"));
    actionsRow->addWidget(pushButton_Settings);
    // Needs its own hide: the event filter that ties this row to the status label is installed
    // only after setupUi.
    widget_StatusActions->hide();
    verticalLayout_4->addWidget(widget_StatusActions);

    setupGroup(centralwidget, groupBox, "groupBox", verticalLayout_5, "verticalLayout_5",
               list_Installed, "list_Installed", "Launch");
    verticalLayout->addWidget(groupBox);

    setupGroup(centralwidget, groupBox_2, "groupBox_2", verticalLayout_7, "verticalLayout_7",
               list_Available, "list_Available", "Download");
    verticalLayout->addWidget(groupBox_2);

    // The groups share the height; room their lists do not need stays
    // below them.
    verticalLayout->setStretch(0, 1);
    // The indexes are places in the layout, so the groups must be added first and in this order.
    // The spacer after them has stretch 0 and takes height only once the groups have reached their
    // maximum.
    verticalLayout->setStretch(1, 1);
    verticalLayout->addStretch(0);
    verticalLayout_4->addLayout(verticalLayout);
    MainWindow->setCentralWidget(centralwidget);

    retranslateUi(MainWindow);
    // Connects slots of the window named on_<object name>_<signal> to the children of that name,
    // so it has to come after the object names are set. Renaming an object would drop such a
    // connection.
    QMetaObject::connectSlotsByName(MainWindow);
}

// Can be called again for another language: setItemText changes the items in place, so the chosen
// order stays selected.
void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));
    lineEdit_Filter->setPlaceholderText(
        QCoreApplication::translate("MainWindow", "Filter games by title"));
    comboBox_Order->setItemText(0, QCoreApplication::translate("MainWindow", "Sort by title"));
    comboBox_Order->setItemText(1, QCoreApplication::translate("MainWindow", "Library order"));
    pushButton_Retry->setText(QCoreApplication::translate("MainWindow", "Retry"));
    pushButton_Settings->setText(QCoreApplication::translate("MainWindow", "Settings…"));
    groupBox->setTitle(QCoreApplication::translate("MainWindow", "Installed"));
    groupBox_2->setTitle(QCoreApplication::translate("MainWindow", "Download"));
}
