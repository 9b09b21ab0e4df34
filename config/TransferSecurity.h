#pragma once

// [Transfer] Secure and CAFile: whether the conversations with the host (FTP, and the host
// servers) go over TLS, and which CA the host's certificate must come from. Read in one place
// so that every program and every conversation makes the same choice.

#include <QString>

namespace kestrelon {

class SettingsStore;

struct TransferSecurity {
    bool Secure = false;
    // Absolute path of a PEM file; empty: the system's trust store.
    QString CAFile;
};

// Secure: missing, empty or 0 is plain; any other value, also one that is not a number, is TLS,
// so a typing slip never turns the protection off. A relative CAFile is taken from the settings
// file's folder (the program's).
TransferSecurity ReadTransferSecurity(const SettingsStore &settings);

}  // namespace kestrelon
