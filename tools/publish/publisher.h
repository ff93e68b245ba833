#pragma once

#include <QString>
#include <QTextStream>

// kel_publish SOURCE OUTPUT: checks the whole content folder and the output
// folder first and writes nothing when anything is wrong; otherwise copies
// the files whose digest changed, writes every manifest and then library.db
// (each replaced in one step), and finally removes what is no longer
// published. With a key, library.db.sig is written right after library.db.
// Returns the exit status: 0 done, 1 failed.
class SigningKey;
int Publish(const QString& source, const QString& output, QTextStream& out, QTextStream& err,
            const SigningKey* key = nullptr);
