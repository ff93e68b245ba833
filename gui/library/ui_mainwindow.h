#pragma once

class GameTileList;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QVBoxLayout;
class QWidget;

// The main window's form, built in code with fixed object names.
class Ui_MainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QLineEdit* lineEdit_Filter = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label_LibraryStatus = nullptr; // above the lists; hidden while empty
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    GameTileList* list_Installed = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QVBoxLayout* verticalLayout_7 = nullptr;
    GameTileList* list_Available = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
