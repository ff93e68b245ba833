#pragma once

#include <QSqlDatabase>
#include <QString>

#include <memory>

class QSqlQuery;

// One SQLite file opened under a connection of its own, closed and
// unregistered when the handle goes away. The connection name is the given
// prefix followed by "#" and a number unique in the process, so handles on
// the same kind of file may live side by side, in any thread. A connection
// may be used only in the thread that opened it: create, use and destroy a
// handle in one thread.
//
// Files the launcher reads come from a server it does not trust. A handle
// therefore reads only real tables (hasTable) and bounds what its queries
// may cost: a recursive view or a huge join is stopped after a fixed number
// of SQLite steps instead of hanging the caller. Every failure leaves a
// reason in words in errorString(), and report() writes it to the program
// log.
class SqliteHandle
{
public:
    enum class Mode
    {
        ReadOnly,  // never writes, and never creates a missing file
        ReadWrite, // the file is created when it is missing
        Create,    // the file must not exist yet
        Image      // no file: an empty database in memory, filled by load()
    };

    // SQLite virtual-machine steps all queries of one handle may take
    // together. Scanning the files table of a million-row manifest takes
    // about 4 million; an endless query reaches the limit after some 1.6 s
    // of processor time on a current machine.
    static constexpr qint64 kDefaultStepLimit = 100'000'000;
    // For files the caller made itself: no bound.
    static constexpr qint64 kNoStepLimit = 0;

    SqliteHandle(const QString& path, const QString& namePrefix, Mode mode = Mode::ReadOnly,
                 qint64 stepLimit = kDefaultStepLimit);
    ~SqliteHandle();
    SqliteHandle(const SqliteHandle&) = delete;
    SqliteHandle& operator=(const SqliteHandle&) = delete;

    bool isOpen() const { return db.isOpen(); }
    QSqlDatabase& database() { return db; }
    const QString& connectionName() const { return connection; }
    const QString& path() const { return file; }

    // True when name is an ordinary table of the file (not a view, not a
    // virtual table). False, with a reason, when it is not or the file
    // cannot be read at all.
    bool hasTable(const QString& name);

    // True when query has run (and been read) without error. Otherwise the
    // reason is kept: the step limit, or the driver's own words.
    bool succeeded(const QSqlQuery& query);

    // True once a query was stopped by the step limit.
    bool overLimit() const;

    // Why the last thing that failed failed, in words, with the file's path.
    QString errorString() const;

    // Writes "<what>: <errorString()>" to the program log.
    void report(const QString& what) const;

    // Image mode: replaces what the handle reads with a copy of image, the
    // bytes of a whole database file, read-only. source names the file the
    // bytes came from, for errorString(). The step budget starts afresh. One
    // handle can thus read many small files one after another without
    // opening any of them through SQLite, which on some systems costs dozens
    // of system calls per file (locks, journal checks, resolving the path).
    bool load(const QByteArray& image, const QString& source);

    // Closes the file now; false when closing reported an error.
    bool close();

private:
    void fail(const QString& reason);

    struct Budget;
    QString file;
    QString connection;
    QSqlDatabase db;
    std::unique_ptr<Budget> budget;
    QString reason;
};
