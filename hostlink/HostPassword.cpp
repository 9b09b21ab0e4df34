// The password substitutes the sign-on takes instead of the password: DES-based for password
// levels 0 and 1, SHA-1-based for levels 2 and 3. Intermediate images are wiped after use.

// Single DES is only reachable through the low-level API in OpenSSL 3 without loading the
// legacy provider; declaring the 1.1.1 API keeps those declarations free of deprecation marks.
#define OPENSSL_API_COMPAT 10101

#include "hostlink/HostStreams.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <memory>

namespace kestrelon::hostlink {

namespace {

// Zeroes a buffer that held a password or something derived from it.
struct Wipe {
    QByteArray &bytes;
    ~Wipe() {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

QByteArray Des(const QByteArray &key, const QByteArray &data) {
    DES_cblock k;
    DES_cblock in;
    DES_cblock out;
    for (int i = 0; i < 8; ++i) {
        k[i] = uint8_t(key[i]);
        in[i] = uint8_t(data[i]);
    }
    DES_key_schedule schedule;
    // The key is a transformed password: its parity bits mean nothing and are not checked.
    DES_set_key_unchecked(&k, &schedule);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    OPENSSL_cleanse(&k, sizeof k);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return QByteArray(reinterpret_cast<const char *>(out), 8);
}

QByteArray Xor(const QByteArray &a, const QByteArray &b) {
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = char(a[i] ^ b[i]);
    return out;
}

// Eight bytes added as one big-endian number, the carry out of the top dropped.
QByteArray Add(const QByteArray &a, const QByteArray &b) {
    QByteArray out(8, '\0');
    unsigned carry = 0;
    for (int i = 7; i >= 0; --i) {
        const unsigned sum = uint8_t(a[i]) + uint8_t(b[i]) + carry;
        out[i] = char(sum & 0xFF);
        carry = sum >> 8;
    }
    return out;
}

// Length of an EBCDIC name in a blank- or zero-filled field.
int NameLength(const QByteArray &field) {
    int n = 0;
    while (n < field.size() && n < 10 && field[n] != '\x40' && field[n] != '\0')
        ++n;
    return n;
}

// The DES key made from up to 8 password bytes: each byte XOR X'55', then the whole shifted
// left by one bit.
QByteArray PasswordKey(const QByteArray &eight) {
    QByteArray x(8, '\0');
    for (int i = 0; i < 8; ++i)
        x[i] = char(uint8_t(eight[i]) ^ 0x55);
    QByteArray key(8, '\0');
    for (int i = 0; i < 8; ++i) {
        const unsigned next = i < 7 ? (uint8_t(x[i + 1]) >> 7) : 0;
        key[i] = char(((uint8_t(x[i]) << 1) | next) & 0xFF);
    }
    Wipe w{x};
    return key;
}

// The password token: the user ID (folded to 8 bytes when longer) enciphered under the
// password key; a password of 9 or 10 characters gives two tokens that are XORed.
QByteArray PasswordToken(const QByteArray &userId, const QByteArray &password) {
    QByteArray user = userId.left(8);
    if (NameLength(userId) > 8) {
        const auto b8 = uint8_t(userId[8]);
        const auto b9 = uint8_t(userId[9]);
        user[0] = char(user[0] ^ (b8 & 0xC0));
        user[1] = char(user[1] ^ ((b8 & 0x30) << 2));
        user[2] = char(user[2] ^ ((b8 & 0x0C) << 4));
        user[3] = char(user[3] ^ ((b8 & 0x03) << 6));
        user[4] = char(user[4] ^ (b9 & 0xC0));
        user[5] = char(user[5] ^ ((b9 & 0x30) << 2));
        user[6] = char(user[6] ^ ((b9 & 0x0C) << 4));
        user[7] = char(user[7] ^ ((b9 & 0x03) << 6));
    }
    const int length = NameLength(password);
    QByteArray first(8, '\x40');
    for (int i = 0; i < std::min(length, 8); ++i)
        first[i] = password[i];
    QByteArray key = PasswordKey(first);
    Wipe w1{first}, w2{key};
    QByteArray token = Des(key, user);
    if (length > 8) {
        QByteArray second(8, '\x40');
        for (int i = 8; i < length; ++i)
            second[i - 8] = password[i];
        QByteArray key2 = PasswordKey(second);
        Wipe w3{second}, w4{key2};
        QByteArray token2 = Des(key2, user);
        Wipe w5{token2};
        QByteArray both = Xor(token, token2);
        Wipe w6{token};
        return both;
    }
    return token;
}

QByteArray Sha1(const QList<QByteArray> &parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw HostError("SHA-1 is not available");
    for (const QByteArray &p : parts)
        EVP_DigestUpdate(ctx.get(), p.constData(), size_t(p.size()));
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

const QByteArray kSequence("\0\0\0\0\0\0\0\1", 8);

}  // namespace

QByteArray UserIdBytes(const QString &user, int passwordLevel) {
    const QString u = user.trimmed().toUpper();
    if (u.size() > 10)
        throw HostError("The user profile name \"" + u.toStdString() +
                        "\" is longer than 10 characters");
    if (passwordLevel < 2)
        return StringConverter(10, TextCodec(37)).ToBytes(u);
    QByteArray out;
    for (const QChar c : u.leftJustified(10, QLatin1Char(' '))) {
        out.append(char(c.unicode() >> 8));
        out.append(char(c.unicode() & 0xFF));
    }
    return out;
}

QByteArray PasswordBytes(const QString &password, int passwordLevel) {
    if (passwordLevel >= 2) {
        QByteArray out;
        for (const QChar c : password) {
            out.append(char(c.unicode() >> 8));
            out.append(char(c.unicode() & 0xFF));
        }
        return out;
    }
    QString p = password.toUpper();
    if (!p.isEmpty() && p[0].isDigit())
        p.prepend(QLatin1Char('Q'));  // how the host stores a password that starts with a digit
    if (p.size() > 10)
        throw HostError("The password is too long for this host's password level");
    return StringConverter(10, TextCodec(37)).ToBytes(p);
}

QByteArray DesPasswordSubstitute(const QByteArray &userId, const QByteArray &password,
                                 const QByteArray &clientSeed, const QByteArray &serverSeed) {
    if (userId.size() != 10 || password.size() != 10 || clientSeed.size() != 8 ||
        serverSeed.size() != 8)
        throw HostError("Wrong sizes for a DES password substitute");
    QByteArray token = PasswordToken(userId, password);
    Wipe w{token};
    // The sequence number is added to the host's seed, then five DES steps chain the seeds
    // and both halves of the user ID into the substitute.
    const QByteArray seq = Add(kSequence, serverSeed);
    QByteArray step = Des(token, seq);
    step = Des(token, Xor(step, clientSeed));
    step = Des(token, Xor(Xor(userId.left(8), seq), step));
    QByteArray rest(8, '\x40');
    rest[0] = userId[8];
    rest[1] = userId[9];
    step = Des(token, Xor(Xor(seq, rest), step));
    return Des(token, Xor(kSequence, step));
}

QByteArray ShaPasswordSubstitute(const QByteArray &userId, const QByteArray &password,
                                 const QByteArray &clientSeed, const QByteArray &serverSeed) {
    if (userId.size() != 20 || clientSeed.size() != 8 || serverSeed.size() != 8)
        throw HostError("Wrong sizes for a SHA-1 password substitute");
    QByteArray token = Sha1({userId, password});
    Wipe w{token};
    return Sha1({token, serverSeed, clientSeed, userId, kSequence});
}

QByteArray PasswordSubstitute(const QString &user, const QString &password, int passwordLevel,
                              const QByteArray &clientSeed, const QByteArray &serverSeed) {
    const QByteArray userId = UserIdBytes(user, passwordLevel);
    QByteArray pw = PasswordBytes(password, passwordLevel);
    Wipe w{pw};
    return passwordLevel >= 2 ? ShaPasswordSubstitute(userId, pw, clientSeed, serverSeed)
                              : DesPasswordSubstitute(userId, pw, clientSeed, serverSeed);
}

}  // namespace kestrelon::hostlink
