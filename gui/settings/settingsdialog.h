#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class LibraryFetch;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTemporaryDir;

// Edits the player's kel_portal.ini: the server's address and port, the
// connections a download uses, the cap on its speed, the mirrors and the public key. Save first
// fetches the library from the address given (into a temporary folder, so
// nothing the launcher keeps changes) and writes the file only when that
// worked; "Save Anyway" writes it without. Only the lines of these keys
// change: the file's other lines and comments stay as the player wrote
// them.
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

    QString path;
    QString originalText;
    QLineEdit* url;
    QSpinBox* port;
    QSpinBox* connections;
    QSpinBox* maxSpeed;
    QLineEdit* mirrors;
    QLineEdit* publicKey;
    QLabel* status;
    QDialogButtonBox* buttons;
    QPushButton* saveButton;
    QPushButton* saveAnywayButton;
    LibraryFetch* fetch = nullptr;
    std::unique_ptr<QTemporaryDir> checkFolder;
    int checkSilence = 0; // 0: the fetch's default
};
