// The update signature: what a ".sig" file may hold, which key files count as trusted keys, and
// that a signature is valid only for the bytes and the key it was made with; then the new
// program file's signature check on its way to being installed.

#include "swupdate/core/ProgramFile.h"
#include "swupdate/core/UpdateSignature.h"

#include "tests/fixtures/TempDir.h"

#include <QDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace kestrelon::swupdate;
using namespace kestrelon::test;

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Ed25519 keys are generated from the type alone, while an EC key also needs its curve name, hence
// the two calls. A null result throws, so no test goes on with an empty key.
Pkey NewKey(const char *type, const char *curve = nullptr) {
    EVP_PKEY *key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!key)
        throw std::runtime_error(std::string("cannot make a key of type ") + type);
    return Pkey(key, &EVP_PKEY_free);
}

// Writes the key into a memory BIO as public-key PEM, or, when privateKey is set, as private-key
// PEM with no cipher and no passphrase, which is what e-private.pem holds.
QByteArray Pem(EVP_PKEY *key, bool privateKey = false) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    const int ok =
        privateKey ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1)
        throw std::runtime_error("cannot write a PEM key");
    char *data = nullptr;
    // data points into the BIO's own buffer, which is freed with bio on return; the QByteArray
    // constructor copies the bytes before that happens.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(size));
}

// Flips bit 4 of one byte, e.g. 0x00 becomes 0x10 and 0x35 becomes 0x25. bytes is taken by value,
// so the caller's signature stays intact.
QByteArray FlipBit(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x10);
    return bytes;
}

// One-shot signing with a null digest, the form OpenSSL takes for Ed25519 keys. A key whose
// signature is not exactly 64 bytes makes this throw.
QByteArray Sign(EVP_PKEY *key, const QByteArray &message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The buffer is sized up front and size passes its capacity in; EVP_DigestSign writes the real
    // length back into size.
    QByteArray sig(64, '\0');
    size_t size = size_t(sig.size());
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        size != 64)
        throw std::runtime_error("cannot sign");
    return sig;
}

// What the folder holds, by file name: the trusted key first, then everything that is no key
// of ours.
struct KeyFolder {
    // File names start with the letters a to g, so their order by name is the order in which the
    // skip reasons are expected. Each file is a different way of not being a trusted key.
    KeyFolder() {
        WriteFileBytes(dir.file("a-publisher.pem"), Pem(publisher.get()));
        WriteFileBytes(dir.file("b-corrupt.pem"), "-----BEGIN PUBLIC KEY-----\nnot base64\n");
        QDir().mkpath(dir.file("c-folder.pem"));
        WriteFileBytes(dir.file("d-ec.pem"), Pem(ec.get()));
        WriteFileBytes(dir.file("e-private.pem"), Pem(other.get(), true));
        WriteFileBytes(dir.file("f-empty.pem"), "");
        // A valid key followed by kMaxKeyFileBytes newlines, so the file is over the limit by the
        // length of the PEM text and is refused on size alone.
        WriteFileBytes(dir.file("g-huge.pem"),
                       Pem(other.get()) + QByteArray(kMaxKeyFileBytes, '\n'));
        // Only ".pem" files are keys.
        WriteFileBytes(dir.file("other.pub"), Pem(other.get()));
    }
    // The only key whose public half lies in the folder as a .pem file. other and ec appear only
    // in refused forms, until a test adds other as z-second.pem.
    Pkey publisher = NewKey("ED25519");
    Pkey other = NewKey("ED25519");
    Pkey ec = NewKey("EC", "P-256");
    // Declared after the keys; the constructor body runs once every member exists, so the keys are
    // ready when their files are written.
    TempDir dir;
};

}  // namespace

TEST(UpdateSignature, SigFileHoldsRawBytesOrBase64Text) {
    QByteArray raw(64, '\0');
    for (int i = 0; i < 64; ++i)
        raw[i] = char(i * 7 + 3);
    // 64 bytes encode to 88 base64 characters, so left(64) and mid(64) split the text over two
    // lines of 64 and 24.
    const QByteArray b64 = raw.toBase64();
    const struct {
        const char *what;
        QByteArray file;
        bool read;
    } cases[] = {
        {"raw", raw, true},
        {"base64 on one line", b64 + "\n", true},
        {"base64 in lines, CR LF, blanks around",
         "  " + b64.left(64) + "\r\n" + b64.mid(64) + "\r\n", true},
        {"raw, one byte short", raw.left(63), false},
        {"raw, one byte over", raw + '\0', false},
        {"base64 of 63 bytes", raw.left(63).toBase64(), false},
        {"base64 of 65 bytes", (raw + 'x').toBase64(), false},
        {"base64 with a stray character", b64.left(40) + "!" + b64.mid(40), false},
        {"hex", raw.toHex(), false},
        {"empty", QByteArray(), false},
    };
    // Each file is read or refused as a whole, and a signature that is read must equal raw byte
    // for byte. Hex is refused even though its 128 characters are valid base64, because they would
    // decode to 96 bytes, not 64.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QByteArray> sig = SignatureFromFile(c.file);
        ASSERT_EQ(sig.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(*sig, raw);
        }
    }
}

TEST(UpdateSignature, OnlyReadableEd25519PublicKeysAreTrustedAndTheRestNamed) {
    KeyFolder folder;
    // Every .pem entry is tried and each refused one is named with its reason; other.pub holds a
    // readable key but is neither counted nor named.
    const UpdateKeys keys = UpdateKeys::Load(folder.dir.path().chopped(1));
    EXPECT_EQ(keys.Count(), 1);
    EXPECT_EQ(
        keys.Skipped(),
        (QStringList{
            "b-corrupt.pem: holds no PEM public key", "c-folder.pem: cannot be read: not a file",
            "d-ec.pem: holds a public key that is not Ed25519",
            "e-private.pem: holds no PEM public key", "f-empty.pem: holds no PEM public key",
            "g-huge.pem: is larger than the 64 KiB a public key file may hold"}));

    // Verify returns the file name of the key that accepts the signature, or nullopt. A signature
    // over program must fail for other bytes (even one appended space), for a shorter copy and for
    // an untrusted key.
    const QByteArray program = "#!/bin/sh\necho new\n";
    const struct {
        const char *what;
        QByteArray data;
        QByteArray sig;
        bool valid;
    } cases[] = {
        {"signed by the trusted key", program, Sign(folder.publisher.get(), program), true},
        {"an empty program, signed", QByteArray(), Sign(folder.publisher.get(), QByteArray()),
         true},
        {"other bytes", program + " ", Sign(folder.publisher.get(), program), false},
        {"cut short", program.left(10), Sign(folder.publisher.get(), program), false},
        {"signed by a key that is not trusted", program, Sign(folder.other.get(), program), false},
        {"a signature with a bit flipped", program,
         FlipBit(Sign(folder.publisher.get(), program), 5), false},
        {"a signature cut short", program, Sign(folder.publisher.get(), program).left(63), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QString> signer = keys.Verify(c.data, c.sig);
        EXPECT_EQ(signer, c.valid ? std::optional<QString>("a-publisher.pem") : std::nullopt);
    }

    // Any trusted key will do, and the reason names which.
    WriteFileBytes(folder.dir.file("z-second.pem"), Pem(folder.other.get()));
    // With other's public key added as z-second.pem, the folder yields two keys, and a signature
    // by other is credited to that file.
    const UpdateKeys two = UpdateKeys::Load(folder.dir.path());
    EXPECT_EQ(two.Count(), 2);
    EXPECT_EQ(two.Verify(program, Sign(folder.other.get(), program)),
              std::optional<QString>("z-second.pem"));
}

TEST(UpdateSignature, NoFolderOrAnEmptyOneHoldsNoKeysAndOneThatCannotBeListedFails) {
    TempDir dir;
    QDir().mkpath(dir.file("empty"));
    WriteFileBytes(dir.file("a-file"), "not a folder");
    // An empty folder and a missing one both give no keys and nothing skipped, and verification
    // then refuses even a signature of the right length.
    for (const QString &folder : {dir.file("empty"), dir.file("missing")}) {
        const UpdateKeys keys = UpdateKeys::Load(folder);
        EXPECT_TRUE(keys.Empty()) << folder.toStdString();
        EXPECT_TRUE(keys.Skipped().isEmpty());
        EXPECT_EQ(keys.Verify("x", QByteArray(64, 'x')), std::nullopt);
    }
    // A regular file at the folder's path is not taken for an empty folder: Load throws, and the
    // message ends with the system's reason.
    try {
        UpdateKeys::Load(dir.file("a-file"));
        ADD_FAILURE() << "a file taken for a keys folder";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), ("Cannot read the update keys folder " + dir.file("a-file") +
                                ": Not a directory")
                                   .toUtf8()
                                   .constData());
    }
}

TEST(UpdateSignature, TheNewProgramFileIsCheckedAsItLiesOnDisk) {
    KeyFolder folder;
    const UpdateKeys keys = UpdateKeys::Load(folder.dir.path());
    const QByteArray program(100000, 'p');
    const QByteArray sig = Sign(folder.publisher.get(), program);
    const struct {
        const char *what;
        QByteArray written;
        QByteArray sigFile;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {"signed, raw", program, sig, nullptr},
        {"signed, base64", program, sig.toBase64() + "\n", nullptr},
        {"a byte more than was signed", program + "p", sig,
         "The signature in padbridge.sig is not valid for the download of padbridge under any "
         "update key in "},
        {"no signature in the file", program, "signature to follow\n",
         "padbridge.sig holds no Ed25519 signature (64 bytes, raw or as base64 text)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh folder whose target already holds "old", so nothing carries over
        // from one case to the next.
        TempDir dir;
        const QString target = dir.file("padbridge");
        WriteFileBytes(target, "old");
        NewProgramFile file(target);
        // The signature is checked over the bytes written through Sink(), so the case that writes
        // one "p" more than was signed is refused.
        file.Sink().write(c.written);
        try {
            // An accepted signature yields the trusting key's file name, and a refusal throws.
            // Only the start of the message is compared, because the bad-signature refusal goes on
            // with the folder's path.
            EXPECT_EQ(file.CheckSignature(keys, c.sigFile, "padbridge.sig"), "a-publisher.pem");
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
        } catch (const std::runtime_error &e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_TRUE(QString(e.what()).startsWith(c.refusal)) << e.what();
        }
        // Accepted or refused, the target still holds its old bytes, so checking the signature
        // installs nothing.
        EXPECT_EQ(ReadFileBytes(target), "old");
    }
}
