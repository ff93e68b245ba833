#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class LibraryFetch;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class NumberField;
class QPushButton;
class QSpinBox;
class QTemporaryDir;

// Edits the player's kel_portal.ini: the server's address and port, the
// connections a download uses, the cap on its speed, the mirrors and the public key. Save first
// fetches the library from the address given (into a temporary folder, so
// nothing the launcher keeps changes) and writes the file only when that
// worked; once a check failed, "Save Anyway" writes the values it checked
// without. An address typed without a scheme gets http://, and a port
// written in it moves to the Port field (the file keeps them apart). Only
// the lines of these keys change: the file's other lines and comments stay
// as the player wrote them.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(const QString& iniPath, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // What the dialog says under the fields: the check in progress or why
    // the file was not saved.
    QString statusText() const;

    // How long the check waits on a silent server before it gives up, in
    // ms: the library fetch's own rule, whose default the launcher's
    // refresh uses too (settable for tests).
    void setCheckSilence(int milliseconds) { checkSilence = milliseconds; }

private:
    void load();
    void check();
    void checked(bool stored, const QString& reason);
    bool save();
    void setStatus(const QString& text);
    void setBusy(bool busy);
    // Puts the typed address in the form the file keeps (see
    // ServerAddress); false, with the reason shown, when it is none.
    bool applyAddress();
    // Any change after a failed check: the values are no longer the ones
    // checked, so saving them unchecked is no longer offered.
    void edited();
    void showEvent(QShowEvent* event) override;

    QString path;
    QString originalText;
    QLineEdit* url;
    NumberField* port;
    NumberField* connections;
    QSpinBox* maxSpeed;
    QLineEdit* mirrors;
    QLineEdit* publicKey;
    QLabel* status;
    QDialogButtonBox* buttons;
    QPushButton* saveButton;
    QPushButton* saveAnywayButton;
    LibraryFetch* fetch = nullptr;
    std::unique_ptr<QTemporaryDir> checkFolder;
    int checkSilence = 0;          // 0: the fetch's default
    QString checkedAddress;        // the address the last check asked, with its port
    bool uncheckedOffered = false; // a check failed on the values shown
};
