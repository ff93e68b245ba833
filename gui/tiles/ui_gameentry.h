#pragma once

class QFrame;
class QHBoxLayout;
class QLabel;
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
    QLabel* labelTitle = nullptr;

    void setupUi(QWidget* GameEntry);
    void retranslateUi(QWidget* GameEntry);
};
