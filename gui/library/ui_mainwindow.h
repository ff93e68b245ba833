#pragma once

class GameTileList;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

// The main window's form, built in code with fixed object names.
class Ui_MainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QHBoxLayout* filterRow = nullptr;
    QLineEdit* lineEdit_Filter = nullptr;
    QComboBox* comboBox_Order = nullptr; // "Sort by title", "Library order"
    // Always at hand, whatever the library's state: the downloads panel
    // (shown or hidden) and the settings.
    QToolButton* toolButton_Downloads = nullptr;
    QToolButton* toolButton_Settings = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label_LibraryStatus = nullptr; // above the lists; hidden while empty
    // Shown with the status line: where the settings are, Retry, Settings.
    QWidget* widget_StatusActions = nullptr;
    QLabel* label_SettingsFile = nullptr;
    QPushButton* pushButton_Retry = nullptr;
    QPushButton* pushButton_Settings = nullptr;
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    GameTileList* list_Installed = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QVBoxLayout* verticalLayout_7 = nullptr;
    GameTileList* list_Available = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};

// The window's size when none was remembered: three columns of tiles and
// a dozen tiles or more in view, within a 1366 x 768 screen.
constexpr int kDefaultWindowWidth = 1000;
constexpr int kDefaultWindowHeight = 680;
