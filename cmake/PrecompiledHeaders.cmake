# Precompiled Qt headers. Most of the build's time is the compiler reading
# the same Qt headers again for each of some two hundred files; one
# precompiled copy per kind of target (core, widgets, tests) is read once.
# KEL_PCH=OFF builds without them (the sources include what they use, so
# both ways build).
option(KEL_PCH "Precompile the Qt headers every target reads" ON)

set(KEL_PCH_CORE
    <QByteArray> <QDateTime> <QDebug> <QDir> <QElapsedTimer> <QFile> <QFileInfo>
    <QHash> <QList> <QMap> <QObject> <QPointer> <QSet> <QString> <QStringList>
    <QTimer> <QUrl> <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest>
    <QSqlDatabase> <QSqlQuery> <QFuture> <QFutureWatcher> <QtConcurrent/QtConcurrentRun>
    <functional> <memory> <optional> <vector>)
set(KEL_PCH_WIDGETS <QApplication> <QWidget> <QLabel> <QPushButton> <QLayout>
    <QDialog> <QMessageBox> <QPainter>)
set(KEL_PCH_TEST <QtTest> <QSignalSpy> <QTemporaryDir>)

# kel_pch(target kind...): gives target the precompiled headers of the kinds.
function(kel_pch target)
    if(NOT KEL_PCH)
        return()
    endif()
    set(headers)
    foreach(kind ${ARGN})
        list(APPEND headers ${KEL_PCH_${kind}})
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# kel_pch_reuse(target from): target reads from's precompiled headers; both
# must be compiled with the same flags and definitions.
function(kel_pch_reuse target from)
    if(KEL_PCH)
        target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
endfunction()
