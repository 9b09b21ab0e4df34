#include "swupdate/core/UpdateSignature.h"

#include "hostlink/Ftp.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <dirent.h>

namespace kestrelon::swupdate {

namespace {

// A key file that asks for a password is no public key; OpenSSL must never prompt for one on
// the terminal of an unattended lane.
int NoPassword(char *, int, int, void *) {
    return 0;
}

// OpenSSL keeps failures on a per-thread queue that libcurl's TLS reads too; a key we merely
// rejected must leave nothing there.
struct ClearOpenSslErrors {
    ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// The names of the entries of `folder` that end in ".pem", sorted; nothing when the folder
// does not exist. Throws when it exists but cannot be listed.
QStringList PemFileNames(const QString &folder) {
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) {
        if (errno == ENOENT)
            return {};
        throw std::runtime_error(QStringLiteral("Cannot read the update keys folder %1: %2")
                                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
    }
    QStringList names;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.endsWith(QLatin1String(".pem"), Qt::CaseInsensitive))
            names << name;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The key in `path`, or the reason it is none.
std::shared_ptr<evp_pkey_st> ReadPublicKey(const QString &path, QString &reason) {
    if (!QFileInfo(path).isFile()) {
        reason = QStringLiteral("cannot be read: not a file");
        return nullptr;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("cannot be read: ") + file.errorString();
        return nullptr;
    }
    const QByteArray pem = file.read(kMaxKeyFileBytes + 1);
    if (pem.size() > kMaxKeyFileBytes) {
        reason = QStringLiteral("is larger than the %1 a public key file may hold")
                     .arg(hostlink::ByteCountText(kMaxKeyFileBytes));
        return nullptr;
    }
    ClearOpenSslErrors clear;
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio) {
        reason = QStringLiteral("cannot be read: out of memory");
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, &NoPassword, nullptr);
    BIO_free(bio);
    if (!key) {
        reason = QStringLiteral("holds no PEM public key");
        return nullptr;
    }
    std::shared_ptr<evp_pkey_st> owned(key, &EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        reason = QStringLiteral("holds a public key that is not Ed25519");
        return nullptr;
    }
    return owned;
}

}  // namespace

std::optional<QByteArray> SignatureFromFile(const QByteArray &content) {
    if (content.size() == kEd25519SignatureBytes)
        return content;
    QByteArray text;
    for (const char c : content) {
        if (!QChar::isSpace(uchar(c)))
            text.append(c);
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kEd25519SignatureBytes)
        return std::nullopt;
    return decoded.decoded;
}

UpdateKeys UpdateKeys::Load(const QString &folder) {
    UpdateKeys keys;
    keys.folder_ = folder;
    for (const QString &name : PemFileNames(folder)) {
        QString reason;
        std::shared_ptr<evp_pkey_st> key = ReadPublicKey(folder + QLatin1Char('/') + name, reason);
        if (key)
            keys.keys_.push_back({name, std::move(key)});
        else
            keys.skipped_ << name + QStringLiteral(": ") + reason;
    }
    return keys;
}

std::optional<QString> UpdateKeys::Verify(QByteArrayView data, QByteArrayView signature) const {
    if (signature.size() != kEd25519SignatureBytes)
        return std::nullopt;
    static const unsigned char kNothing = 0;
    const auto *bytes =
        data.isEmpty() ? &kNothing : reinterpret_cast<const unsigned char *>(data.data());
    ClearOpenSslErrors clear;
    for (const Key &key : keys_) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        // Ed25519 hashes the message itself: no digest is named, and the whole message goes
        // in one call.
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.Pkey.get()) != 1)
            continue;
        if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                             size_t(signature.size()), bytes, size_t(data.size())) == 1)
            return key.Name;
    }
    return std::nullopt;
}

}  // namespace kestrelon::swupdate
