/*
 * Lets the player edit the settings file and saves it once the server typed in has delivered its
 * game library, or on request without that proof. load fills the fields and keeps the file's text.
 * Save runs check, which validates the fields and starts a fetch into a temporary folder; its
 * outcome comes back later to checked, which saves and closes the dialog or offers Save Anyway.
 * save applies the fields to the kept text and writes it, so an accepted dialog means the file was
 * written.
 */
#include "settings/settingsdialog.h"

#include "base/atomicfile.h"
#include "base/inieditor.h"
#include "library/libraryfetch.h"
#include "library/mirrors.h"
#include "library/requestrules.h"
#include "library/serveraddress.h"
#include "library/signature.h"
#include "settings/numberfield.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// What start-up takes when a key is absent (see PortalSettings).
const QString kDefaultUrl = QStringLiteral("127.0.0.1");
constexpr int kDefaultPort = 80;
constexpr int kDefaultConnections = 8;
// Not a start-up default: applyAddress puts it in place of kDefaultPort for an https address.
constexpr int kHttpsPort = 443;

// The address a check asks, as the player reads it: scheme, host and port.
QString shownAddress(const QString& base, int port)
{
    // The port is named even where it is the scheme's own: it is the one
    // the Port field gave, and the one asked.
    return RequestRules::MakeUrl(base, port)
        .toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment |
                         QUrl::StripTrailingSlash);
}

} // namespace

SettingsDialog::SettingsDialog(const QString& iniPath, QWidget* parent)
    : QDialog(parent), path(iniPath), url(new QLineEdit(this)),
      port(new NumberField(1, 65535, this)), connections(new NumberField(1, 16, this)),
      maxSpeed(new QSpinBox(this)), mirrors(new QLineEdit(this)), publicKey(new QLineEdit(this)),
      status(new QLabel(this)), buttons(new QDialogButtonBox(this))
{
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(QStringLiteral("Settings"));
    url->setObjectName(QStringLiteral("lineEdit_Url"));
    url->setPlaceholderText(QStringLiteral("https://games.example.org"));
    port->setObjectName(QStringLiteral("lineEdit_Port"));
    connections->setObjectName(QStringLiteral("lineEdit_Connections"));
    maxSpeed->setObjectName(QStringLiteral("spinBox_MaxSpeed"));
    // KiB/s as the file keeps it; 0 shows as no cap.
    maxSpeed->setRange(0, std::numeric_limits<int>::max());
    maxSpeed->setSuffix(QStringLiteral(" KiB/s"));
    // Qt shows this text at the spin box's minimum, so it stands for 0 only while the range starts
    // at 0.
    maxSpeed->setSpecialValueText(QStringLiteral("No limit"));
    mirrors->setObjectName(QStringLiteral("lineEdit_Mirrors"));
    mirrors->setPlaceholderText(QStringLiteral("further servers, separated by commas"));
    publicKey->setObjectName(QStringLiteral("lineEdit_PublicKey"));
    publicKey->setPlaceholderText(QStringLiteral("base64 of the publisher's Ed25519 key"));
    status->setObjectName(QStringLiteral("label_Status"));
    // The messages repeat typed text and the fetch's reasons, which must not be read as markup.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);

    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("Server address:"), url);
    form->addRow(QStringLiteral("Port:"), port);
    form->addRow(QStringLiteral("Connections:"), connections);
    form->addRow(QStringLiteral("Download speed limit:"), maxSpeed);
    form->addRow(QStringLiteral("Mirrors:"), mirrors);
    form->addRow(QStringLiteral("Public key:"), publicKey);
    auto* file = new QLabel(QStringLiteral("Saved in ") + path, this);
    file->setObjectName(QStringLiteral("label_File"));
    file->setTextFormat(Qt::PlainText);
    file->setWordWrap(true);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);

    buttons->setObjectName(QStringLiteral("buttonBox"));
    saveButton = buttons->addButton(QDialogButtonBox::Save);
    saveAnywayButton =
        buttons->addButton(QStringLiteral("Save Anyway"), QDialogButtonBox::ApplyRole);
    saveAnywayButton->setObjectName(QStringLiteral("pushButton_SaveAnyway"));
    saveAnywayButton->hide();
    buttons->addButton(QDialogButtonBox::Cancel);
    // The button box's accepted signal is left unconnected: Save only starts the check, and the
    // dialog closes after save has succeeded.
    connect(saveButton, &QPushButton::clicked, this, &SettingsDialog::check);
    // Saves without asking the server. The fields have already passed the local rules, since the
    // button appears only after a fetch failed and goes away with the next edit.
    connect(saveAnywayButton, &QPushButton::clicked, this, [this] {
        if (save())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The address takes its final form as the player leaves the field, so
    // the Port field shows the port a check will ask before Save.
    connect(url, &QLineEdit::editingFinished, this, [this] {
        // applyAddress would report a problem as a refused save, so a faulty address is left as
        // typed here and named when check runs.
        if (ServerAddress::FromTyped(url->text()).problem == ServerAddress::Entered::Problem::None)
            applyAddress();
    });
    // textEdited comes from the player's typing, not from setText, so load and applyAddress do not
    // count as edits. maxSpeed is not in the list because check does not use it.
    for (QLineEdit* edit :
         std::initializer_list<QLineEdit*>{url, port, connections, mirrors, publicKey})
        connect(edit, &QLineEdit::textEdited, this, &SettingsDialog::edited);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(file);
    layout->addWidget(status);
    layout->addWidget(buttons);
    setMinimumWidth(480);
    load();
}

SettingsDialog::~SettingsDialog()
{
    // A check still on its way ends here and stores nothing.
    delete fetch;
}

QString SettingsDialog::statusText() const
{
    return status->text();
}

void SettingsDialog::setStatus(const QString& text)
{
    status->setText(text);
}

void SettingsDialog::load()
{
    QFile file(path);
    // A file that cannot be opened leaves originalText empty: the fields then show the defaults,
    // and save starts from an empty text.
    if (file.open(QIODevice::ReadOnly))
        originalText = QString::fromUtf8(file.readAll());
    const IniEditor ini(originalText);
    // A null value stands for an absent key and shows the default; a key that is present but empty
    // shows an empty field.
    const QString urlValue = ini.value(QStringLiteral("web"), QStringLiteral("url"));
    url->setText(urlValue.isNull() ? kDefaultUrl : urlValue);
    // The numbers as the file has them: one start-up would not take shows
    // as it is, and the check names it.
    const QString portValue = ini.value(QStringLiteral("web"), QStringLiteral("port"));
    port->setText(portValue.isNull() ? QString::number(kDefaultPort) : portValue.trimmed());
    const QString connectionsValue =
        ini.value(QStringLiteral("web"), QStringLiteral("connections"));
    connections->setText(connectionsValue.isNull() ? QString::number(kDefaultConnections)
                                                   : connectionsValue.trimmed());
    // A missing or unreadable number converts to 0 and a negative one is raised to 0, so -5 shows
    // as "No limit".
    maxSpeed->setValue(
        std::max(ini.value(QStringLiteral("web"), QStringLiteral("max_speed")).toInt(), 0));
    mirrors->setText(ini.value(QStringLiteral("web"), QStringLiteral("mirrors")));
    publicKey->setText(ini.value(QStringLiteral("security"), QStringLiteral("public_key")));
}

// Cancel is not in the list, so the player can still leave while a check is running; the
// destructor then ends the fetch.
void SettingsDialog::setBusy(bool busy)
{
    for (QWidget* field : std::initializer_list<QWidget*>{url, port, connections, maxSpeed, mirrors,
                                                          publicKey, saveButton, saveAnywayButton})
        field->setEnabled(!busy);
}

// Puts the typed address into its final form and brings the Port field into line with it. On a
// problem it sets the status, leaves both fields as they are and returns false.
bool SettingsDialog::applyAddress()
{
    const QString typed = url->text();
    const ServerAddress::Entered entered = ServerAddress::FromTyped(typed);
    if (entered.problem != ServerAddress::Entered::Problem::None) {
        setStatus(ServerAddress::ProblemText(entered, typed) +
                  QStringLiteral(" Nothing was saved."));
        return false;
    }
    // Written only when it differs, because setText moves the cursor to the end and clears the
    // undo history.
    if (entered.url != typed)
        url->setText(entered.url);
    // A port given in the address wins over the Port field. Without one, https turns a Port of 80
    // into 443, while a Port of 8080 stays.
    if (entered.port > 0)
        port->setValue(entered.port);
    else if (entered.https && port->value() == kDefaultPort)
        // "https://host" with the Port field at http's own port would ask
        // an https server on port 80.
        port->setValue(kHttpsPort);
    return true;
}

// Takes back the offer to save unchecked, which holds only for the values the failed check was
// made with.
void SettingsDialog::edited()
{
    uncheckedOffered = false;
    saveAnywayButton->setVisible(false);
}

void SettingsDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The button box shows every button it lays out; this one only after
    // a check failed.
    saveAnywayButton->setVisible(uncheckedOffered);
}

// Goes through the local rules first and stops at the first one broken, with its message in the
// status. Only when all hold does it start the fetch, and it returns before the outcome is known.
void SettingsDialog::check()
{
    edited();
    const QString key = publicKey->text().trimmed();
    const QByteArray keyBytes = Signature::ParsePublicKey(key);
    // An empty field means that no key is set and passes; only text that does not parse is
    // refused.
    if (!key.isEmpty() && keyBytes.isEmpty()) {
        setStatus(QStringLiteral("The public key is not the base64 text of an Ed25519 public key. "
                                 "Nothing was saved."));
        return;
    }
    QStringList rejected;
    // Only the rejected entries matter here, as the mirrors themselves are not asked by the check.
    Mirrors::Parse(mirrors->text(), &rejected);
    if (!rejected.isEmpty()) {
        setStatus(QStringLiteral("Not a mirror (an http:// or https:// address with a host): ") +
                  rejected.join(QStringLiteral(", ")) + QStringLiteral(". Nothing was saved."));
        return;
    }
    // Comes before the number check because it may change the port, and before the setup below,
    // which reads both fields in their final form.
    if (!applyAddress())
        return;
    // save writes value() without testing it again, so a bad number has to stop here. For text out
    // of range value() gives the minimum less one: a port of 70000 would be saved as 0.
    for (const NumberField* number : {port, connections}) {
        if (!number->isValid()) {
            setStatus(QStringLiteral("%1 must be a whole number from %2 to %3, not \"%4\". Nothing "
                                     "was saved.")
                          .arg(number == port ? QStringLiteral("The port")
                                              : QStringLiteral("Connections"))
                          .arg(number->minimum())
                          .arg(number->maximum())
                          .arg(number->text()));
            return;
        }
    }
    // The library goes to a folder of its own: the check changes nothing
    // the launcher keeps.
    checkFolder = std::make_unique<QTemporaryDir>();
    // The folder is kept in a member because the fetch still writes to it after check has
    // returned. It is removed with its contents when the next check replaces it or the dialog
    // goes.
    if (!checkFolder->isValid()) {
        setStatus(QStringLiteral("No temporary folder for the check: ") +
                  checkFolder->errorString());
        return;
    }
    LibraryFetch::Setup setup;
    Mirrors::Server server;
    server.base = url->text().trimmed();
    server.port = port->value();
    // The typed server is the only one listed, so a mirror cannot answer in its place and hide a
    // wrong address.
    setup.servers = {server};
    // The library is checked against the key in the field, not the one in the file, so a new key
    // is tried before it is saved.
    setup.keyConfigured = !key.isEmpty();
    setup.publicKey = keyBytes;
    setup.libraryPath = checkFolder->filePath(QStringLiteral("library.db"));
    setup.serialPath = checkFolder->filePath(QStringLiteral("library.serial"));
    setup.keyRecordPath = checkFolder->filePath(QStringLiteral("library.key"));
    setup.validatorsPath = checkFolder->filePath(QStringLiteral("library.validators"));
    // A server that takes the request and never answers must not hold the
    // dialog: the fetch gives up on it as the launcher's refresh does.
    if (checkSilence > 0)
        setup.silenceMs = checkSilence;
    // Usually null by now, since the handler below clears it; deleting null does nothing.
    delete fetch;
    fetch = new LibraryFetch(this);
    connect(fetch, &LibraryFetch::finished, this,
            [this](LibraryFetch::Outcome outcome, const QString& reason) {
                // The fetch is still emitting this signal, so it may only be deleted later.
                // Clearing the pointer first keeps the destructor or a next check from deleting it
                // a second time.
                fetch->deleteLater();
                fetch = nullptr;
                checked(outcome == LibraryFetch::Outcome::Stored, reason);
            });
    // The fields are locked and the address noted before the start, so the values checked are
    // still the ones in the fields when checked saves them.
    setBusy(true);
    checkedAddress = shownAddress(server.base, server.port);
    setStatus(QStringLiteral("Checking: fetching the game library from ") + checkedAddress +
              QStringLiteral(" …"));
    fetch->start(setup);
}

// Ends a check. The fields are unlocked first in either case, so the player can correct them after
// a failed fetch or a failed save.
void SettingsDialog::checked(bool stored, const QString& reason)
{
    setBusy(false);
    if (!stored) {
        setStatus(QStringLiteral("The game library could not be fetched from ") + checkedAddress +
                  QStringLiteral(": ") + reason +
                  QStringLiteral(". Nothing was saved; correct the address, or save "
                                 "without the check."));
        // showEvent sets the button from this flag, so the offer survives the dialog being hidden
        // and shown again.
        uncheckedOffered = true;
        saveAnywayButton->setVisible(true);
        return;
    }
    // When save fails the dialog stays open with save's own message in the status.
    if (save())
        accept();
}

// Works on a copy of the text load kept, as the file may hold keys this dialog has no field for.
// Nothing reaches the disk until all values have been taken; returns false with the reason in the
// status otherwise.
bool SettingsDialog::save()
{
    IniEditor ini(originalText);
    bool written =
        ini.setValue(QStringLiteral("web"), QStringLiteral("url"), url->text().trimmed()) &&
        ini.setValue(QStringLiteral("web"), QStringLiteral("port"),
                     QString::number(port->value())) &&
        ini.setValue(QStringLiteral("web"), QStringLiteral("connections"),
                     QString::number(connections->value()));
    // No cap is the default: a file without the line keeps going without.
    const bool speedLine = !ini.value(QStringLiteral("web"), QStringLiteral("max_speed")).isNull();
    // A limit of 0 is written only over an existing line: with max_speed at 500 in the file it
    // becomes 0, and without the line none is added.
    if (maxSpeed->value() > 0 || speedLine)
        written = written && ini.setValue(QStringLiteral("web"), QStringLiteral("max_speed"),
                                          QString::number(maxSpeed->value()));
    // An absent key and an empty one differ: an empty public key refuses
    // every library, so a cleared field removes the line.
    const QString mirrorText = mirrors->text().trimmed();
    // The text is trimmed first, so a field holding only blanks counts as cleared.
    if (mirrorText.isEmpty())
        ini.remove(QStringLiteral("web"), QStringLiteral("mirrors"));
    else
        written =
            written && ini.setValue(QStringLiteral("web"), QStringLiteral("mirrors"), mirrorText);
    const QString key = publicKey->text().trimmed();
    if (key.isEmpty())
        ini.remove(QStringLiteral("security"), QStringLiteral("public_key"));
    else
        written =
            written && ini.setValue(QStringLiteral("security"), QStringLiteral("public_key"), key);
    // The flag gathers the result of every setValue above, so one refused value stops the whole
    // save.
    if (!written) {
        setStatus(QStringLiteral("A value cannot be written to the settings file (a line break, "
                                 "both kinds of quote, or too long). Nothing was saved."));
        return false;
    }
    const AtomicFile::Outcome saved = AtomicFile::Write(path, ini.text().toUtf8());
    if (!saved) {
        setStatus(QStringLiteral("The settings could not be saved to ") + path +
                  QStringLiteral(": ") + AtomicFile::Words(saved));
        return false;
    }
    // Updated only after the write succeeded, so a further try after a failure starts again from
    // the text last known to be in the file.
    originalText = ini.text();
    return true;
}
