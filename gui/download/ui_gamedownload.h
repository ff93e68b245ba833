#pragma once

class QDialog;
class QDialogButtonBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// The download dialog's form, built in code with fixed object names.
class Ui_GameDownload
{
public:
    QVBoxLayout* verticalLayout = nullptr;
    QListWidget* listWidget = nullptr;
    QProgressBar* progressBar = nullptr; // the whole run, below the list
    QLabel* label_Progress = nullptr;    // bytes, speed and time left
    QLabel* label_Summary = nullptr;     // what the run did, once it ended
    QDialogButtonBox* buttonBox = nullptr;
    QPushButton* retryButton = nullptr; // shown after a run that left files out

    void setupUi(QDialog* GameDownload);
    void retranslateUi(QDialog* GameDownload);
};
