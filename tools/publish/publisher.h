#pragma once

#include <QString>
#include <QTextStream>

// kel_publish SOURCE OUTPUT: checks the whole content folder and the output
// folder first and writes nothing when anything is wrong; otherwise builds
// the next complete tree beside the served one (unchanged files linked,
// changed ones copied, then every manifest and library.db, and with a key
// library.db.sig), serves it by switching OUTPUT/current in one step, and
// removes trees retired long enough ago (see OutputTrees). Returns the exit
// status: 0 done, 1 failed.
class SigningKey;
int Publish(const QString& source, const QString& output, QTextStream& out, QTextStream& err,
            const SigningKey* key = nullptr);
