#pragma once

#include <QByteArray>
#include <QString>

// The validators (ETag, Last-Modified) of the stored library.db and its
// signature, and the server that sent them. They let the next fetch ask
// "changed since?" and get a 304 without a body. Validators of one server
// mean nothing to another (mirrors make their own), so they are sent only
// to the server named here. Kept in a small text file beside
// library.serial, replaced atomically; it is removed before library.db is
// replaced and written again after, so it never describes another copy.
struct LibraryValidators
{
    QString server; // Mirrors::Server::label() of the server that sent them
    QByteArray libraryEtag;
    QByteArray libraryModified;
    QByteArray signatureEtag;
    QByteArray signatureModified;

    bool hasLibrary() const { return !libraryEtag.isEmpty() || !libraryModified.isEmpty(); }

    // Empty validators when the file is missing or not one of ours.
    static LibraryValidators Read(const QString& path);
    // Writes them (removes the file when there is nothing to keep).
    bool write(const QString& path) const;
    static bool Remove(const QString& path);
};
