#pragma once

#include <QString>

// Writes a private CA and a certificate it signs for subjectAltName (such
// as "IP:127.0.0.1" or "DNS:other.example") into the working directory as
// ca.pem, server.pem and server.key, with the openssl command. False when
// the command is missing or fails.
bool MakeTestCertificates(const QString& subjectAltName);
