#pragma once

// The publisher's Ed25519 signature over a program file, checked against the public keys a
// lane trusts. Whoever controls or impersonates the update host can send any bytes, a digest
// to match and a size to match; only a signature made with a key that never leaves the
// publisher tells a program of ours from someone else's.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

struct evp_pkey_st;

namespace kestrelon::swupdate {

// Where the lanes keep the trusted public keys unless [Update] KeysDir names another folder.
inline constexpr const char *kDefaultKeysDir = "/etc/kestrelon/update-keys";
// The most a published ".sig" file may hold: a signature in base64 with line ends is about
// 90 bytes.
inline constexpr qint64 kMaxSignatureFileBytes = 4096;
// A public key file is a few lines; anything far larger is no key of ours.
inline constexpr qint64 kMaxKeyFileBytes = 64 * 1024;
inline constexpr qsizetype kEd25519SignatureBytes = 64;

// The signature a ".sig" file holds: the file's bytes when there are exactly 64 of them (as
// `openssl pkeyutl -sign` writes it), else the file read as base64 text, white space
// anywhere ignored, that decodes to 64 bytes. Nothing for anything else.
std::optional<QByteArray> SignatureFromFile(const QByteArray &content);

class UpdateKeys {
public:
    // The Ed25519 public keys in the "*.pem" files of `folder`, one key per file, in name
    // order. A file that cannot be read, holds no PEM public key or a key of another kind is
    // left out and named in Skipped(). A folder that does not exist holds no keys. Throws
    // std::runtime_error when the folder exists but cannot be listed: its keys would be
    // unknown, and an update must then not pass as unsigned.
    static UpdateKeys Load(const QString &folder);

    bool Empty() const { return keys_.empty(); }
    qsizetype Count() const { return qsizetype(keys_.size()); }
    const QString &Folder() const { return folder_; }
    // "<file>: <reason>" for each key file left out.
    const QStringList &Skipped() const { return skipped_; }

    // The file name of the first key under which `signature` is valid for `data`; nothing
    // when none is.
    std::optional<QString> Verify(QByteArrayView data, QByteArrayView signature) const;

private:
    struct Key {
        QString Name;
        std::shared_ptr<evp_pkey_st> Pkey;
    };
    QString folder_;
    std::vector<Key> keys_;
    QStringList skipped_;
};

}  // namespace kestrelon::swupdate
