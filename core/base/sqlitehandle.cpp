#include "base/sqlitehandle.h"

#include "base/programlog.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <cstring>

namespace {

QAtomicInteger<quint64> counter;

// SQLite keeps allocation statistics under one lock for the whole process,
// taken on every allocation: threads that read many small files at once
// (the installed test) spend more time waiting for it than reading. Nothing
// here reads the statistics. Set during static initialisation, before any
// thread can have started SQLite; a call after that is refused, harmlessly.
[[maybe_unused]] const int kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// How often, in SQLite steps, the progress handler looks at the budget.
constexpr int kStepsPerCheck = 1000;

// Longest text or blob a handle lets SQLite build. A library row holds a
// small icon and a few texts; a generated column or expression asking for
// more is refused rather than allocated.
constexpr int kValueLimit = 64 * 1024 * 1024;

sqlite3* NativeHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

} // namespace

struct SqliteHandle::Budget
{
    qint64 limit = 0;
    qint64 used = 0;
    bool exceeded = false;

    static int check(void* data)
    {
        auto* budget = static_cast<Budget*>(data);
        budget->used += kStepsPerCheck;
        if (budget->limit <= 0 || budget->used <= budget->limit)
            return 0;
        budget->exceeded = true;
        return 1; // SQLite ends the statement with SQLITE_INTERRUPT
    }
};

SqliteHandle::SqliteHandle(const QString& path, const QString& namePrefix, Mode mode,
                           qint64 stepLimit)
    : file(path),
      connection(QStringLiteral("%1#%2").arg(namePrefix).arg(counter.fetchAndAddRelaxed(1))),
      budget(std::make_unique<Budget>())
{
    budget->limit = stepLimit;
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isValid()) {
        fail(QStringLiteral("the SQLite driver is not available"));
        return;
    }
    const QFileInfo info(path);
    if (mode == Mode::Image)
        db.setDatabaseName(QStringLiteral(":memory:"));
    else
        db.setDatabaseName(info.absoluteFilePath());
    if (mode == Mode::ReadOnly) {
        // SQLite would otherwise create a missing file, empty.
        if (!info.exists()) {
            fail(QStringLiteral("the file does not exist"));
            return;
        }
        if (!info.isFile()) {
            fail(QStringLiteral("it is not a file"));
            return;
        }
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    } else if (mode == Mode::Create && info.exists()) {
        fail(QStringLiteral("the file exists already"));
        return;
    }
    if (!db.open()) {
        fail(db.lastError().text());
        return;
    }
    if (sqlite3* native = NativeHandle(db)) {
        sqlite3_progress_handler(native, kStepsPerCheck, &Budget::check, budget.get());
        sqlite3_limit(native, SQLITE_LIMIT_LENGTH, kValueLimit);
    } else {
        // Without the bound a hostile file could hang the caller: refuse.
        db.close();
        fail(QStringLiteral("the SQLite driver gives no handle to bound its queries"));
    }
}

SqliteHandle::~SqliteHandle()
{
    close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection);
}

bool SqliteHandle::hasTable(const QString& name)
{
    if (!db.isOpen()) {
        if (reason.isEmpty())
            fail(QStringLiteral("the file is not open"));
        return false;
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // Names compare without letter case, as SQLite looks them up. A view
    // runs whatever query it was defined with, and a virtual table whatever
    // its module does; neither is data.
    if (!query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name=? "
                                      "COLLATE NOCASE AND sql NOT LIKE 'CREATE VIRTUAL%'"))) {
        succeeded(query);
        return false;
    }
    query.addBindValue(name);
    if (!query.exec()) {
        succeeded(query);
        return false;
    }
    const bool found = query.next();
    if (!succeeded(query))
        return false;
    if (!found)
        fail(QStringLiteral("it has no table %1").arg(name));
    return found;
}

bool SqliteHandle::succeeded(const QSqlQuery& query)
{
    if (budget->exceeded) {
        fail(QStringLiteral("a query was stopped after %1 SQLite steps; the file asks for more "
                            "work than any real one (a recursive view or an oversized join)")
                 .arg(budget->limit));
        return false;
    }
    const QSqlError error = query.lastError();
    if (error.type() == QSqlError::NoError)
        return true;
    fail(error.text());
    return false;
}

bool SqliteHandle::overLimit() const
{
    return budget->exceeded;
}

QString SqliteHandle::errorString() const
{
    return QStringLiteral("%1: %2").arg(file,
                                        reason.isEmpty() ? QStringLiteral("no error") : reason);
}

void SqliteHandle::report(const QString& what) const
{
    WriteLog((what + QStringLiteral(": ") + errorString()).toLocal8Bit().toStdString());
}

bool SqliteHandle::load(const QByteArray& image, const QString& source)
{
    file = source;
    reason.clear();
    budget->used = 0;
    budget->exceeded = false;
    sqlite3* native = db.isOpen() ? NativeHandle(db) : nullptr;
    if (!native) {
        fail(QStringLiteral("the file is not open"));
        return false;
    }
    if (image.isEmpty()) {
        // What SQLite makes of an empty file: a database without tables.
        fail(QStringLiteral("the file is empty"));
        return false;
    }
    // SQLite owns the copy from here on and frees it when the next image
    // replaces it, when the handle closes, or when it refuses the bytes.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(sqlite3_uint64(image.size())));
    if (!copy) {
        fail(QStringLiteral("out of memory"));
        return false;
    }
    std::memcpy(copy, image.constData(), size_t(image.size()));
    const int result =
        sqlite3_deserialize(native, "main", copy, image.size(), image.size(),
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (result != SQLITE_OK) {
        fail(QString::fromUtf8(sqlite3_errstr(result)));
        return false;
    }
    return true;
}

bool SqliteHandle::close()
{
    if (!db.isOpen())
        return true;
    db.close();
    const QSqlError error = db.lastError();
    if (error.type() == QSqlError::NoError)
        return true;
    fail(error.text());
    return false;
}

void SqliteHandle::fail(const QString& why)
{
    reason = why.trimmed().isEmpty() ? QStringLiteral("unknown SQLite error") : why.trimmed();
}
