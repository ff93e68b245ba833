#pragma once

class ElidedLabel;
class QFrame;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

// A game tile's form, built in code with fixed object names.
class Ui_GameEntry
{
public:
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QPushButton* pushButton = nullptr;
    QFrame* frame = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    ElidedLabel* labelTitle = nullptr;
    QHBoxLayout* stateRow = nullptr;
    ElidedLabel* labelState = nullptr;        // "Installed · 1.2 GiB", "Paused at 31%"
    QPushButton* pushButton_Action = nullptr; // "Play", "Install", "Resume", "Retry"

    void setupUi(QWidget* GameEntry);
    void retranslateUi(QWidget* GameEntry);
};
