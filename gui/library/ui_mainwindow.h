#pragma once

class QMainWindow;
class QWidget;
class QVBoxLayout;
class QGroupBox;
class QScrollArea;
class QLabel;

// The main window's form, built in code with fixed object names.
class Ui_MainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label_LibraryStatus = nullptr; // above the lists; hidden while empty
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* scrollAreaWidgetContents = nullptr;
    QVBoxLayout* verticalLayout_6 = nullptr;
    QVBoxLayout* verticalLayout_Installed = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QVBoxLayout* verticalLayout_7 = nullptr;
    QScrollArea* scrollArea_2 = nullptr;
    QWidget* scrollAreaWidgetContents_2 = nullptr;
    QVBoxLayout* verticalLayout_8 = nullptr;
    QVBoxLayout* verticalLayout_Available = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
