#pragma once

class QDialog;
class QDialogButtonBox;
class QListWidget;
class QVBoxLayout;

// The download dialog's form, built in code with fixed object names.
class Ui_GameDownload
{
public:
    QVBoxLayout* verticalLayout = nullptr;
    QListWidget* listWidget = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* GameDownload);
    void retranslateUi(QDialog* GameDownload);
};
