// The intake's allow-list: parsing the settings' entries and matching a peer against them.
#include "padbridge/core/PeerAllowList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kestrelon {

namespace {

// The ::ffff:0:0/96 prefix. Each IPv4 address is kept as an IPv4-mapped IPv6 address, so one
// 16-byte form and one kind of prefix serve both families, an IPv4 /n being /(n+96).
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Keeps the first prefix bits and zeroes the rest. For each byte, bits is how many of its bits lie
// inside the prefix (0 to 8), and 0xff00 >> bits, cut to 8 bits, keeps that many high bits.
// Example: prefix 99 gives byte 12 bits 3, so 0x1fe0 → 0xe0, and zeroes bytes 13 to 15.
PeerAddress Masked(const PeerAddress &a, int prefix) {
    PeerAddress out = a;
    for (int i = 0; i < 16; ++i) {
        const int bits = std::clamp(prefix - i * 8, 0, 8);
        out.bytes[size_t(i)] &= uint8_t(0xff00 >> bits);
    }
    return out;
}

// Strips spaces and tabs only.
std::string Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// Letters, digits, hyphens and dots, as a host name has; anything else is a typing error
// that must not be sent to DNS.
bool LooksLikeHostName(const std::string &text) {
    // 253 characters is the longest DNS name. A leading dot or hyphen is refused.
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// At most three digits, so stoi cannot overflow. max is 32 for IPv4 and 128 for IPv6, and "024"
// reads as 24.
std::optional<int> ParsePrefix(const std::string &text, int max) {
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int n = std::stoi(text);
    if (n > max)
        return std::nullopt;
    return n;
}

void AddLoopback(PeerAllowList &list) {
    list.AddBlock(PeerAddress::FromV4(INADDR_LOOPBACK), 128);
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    list.AddBlock(PeerAddress::FromV6(one), 128);
}

}  // namespace

std::optional<PeerAddress> PeerAddress::Parse(std::string_view text) {
    std::string s(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1)
        return FromV4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), v6.s6_addr, 16);
        return FromV6(b);
    }
    return std::nullopt;
}

PeerAddress PeerAddress::FromV4(uint32_t hostOrder) {
    PeerAddress a;
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin());
    a.bytes[12] = uint8_t(hostOrder >> 24);
    a.bytes[13] = uint8_t(hostOrder >> 16);
    a.bytes[14] = uint8_t(hostOrder >> 8);
    a.bytes[15] = uint8_t(hostOrder);
    return a;
}

PeerAddress PeerAddress::FromV6(const std::array<uint8_t, 16> &bytes) {
    PeerAddress a;
    a.bytes = bytes;
    return a;
}

bool PeerAddress::IsV4() const {
    return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

// Mapped addresses print in dotted IPv4 form from their last four bytes.
std::string PeerAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (IsV4())
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

PeerAllowList PeerAllowList::Everyone() {
    PeerAllowList list;
    list.everyone_ = true;
    return list;
}

void PeerAllowList::AddBlock(const PeerAddress &network, int prefixBits) {
    const Block block{Masked(network, prefixBits), prefixBits};
    const bool known = std::any_of(blocks_.begin(), blocks_.end(), [&](const Block &b) {
        return b.prefix == block.prefix && b.network == block.network;
    });
    if (!known)
        blocks_.push_back(block);
}

// Masks the peer with each block's prefix in turn. To match IPv4 blocks, an IPv4 peer must come in
// its mapped 16-byte form.
bool PeerAllowList::Allows(const PeerAddress &peer) const {
    if (everyone_)
        return true;
    for (const Block &b : blocks_) {
        if (Masked(peer, b.prefix) == b.network)
            return true;
    }
    return false;
}

QStringList PeerAllowList::Describe() const {
    QStringList out;
    if (everyone_)
        out << QStringLiteral("*");
    for (const Block &b : blocks_) {
        // An IPv4 block is written with its IPv4 prefix, so 104 becomes /8. A single address (128)
        // gets no suffix.
        const bool v4 = b.network.IsV4() && b.prefix >= 96;
        QString text = QString::fromStdString(b.network.ToString());
        if (b.prefix != 128)
            text += QStringLiteral("/%1").arg(v4 ? b.prefix - 96 : b.prefix);
        out << text;
    }
    return out;
}

// SOCK_STREAM limits the answers to one per address rather than one per socket type. A failed
// lookup returns an empty list, and duplicates are left for AddBlock to drop.
std::vector<PeerAddress> ResolveHostName(const std::string &name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::vector<PeerAddress> out;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return out;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
            out.push_back(PeerAddress::FromV4(ntohl(in->sin_addr.s_addr)));
        } else if (a->ai_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
            std::array<uint8_t, 16> b{};
            std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
            out.push_back(PeerAddress::FromV6(b));
        }
    }
    ::freeaddrinfo(found);
    return out;
}

// With no AllowFrom, the configured host is admitted along with loopback. Otherwise each
// comma-separated entry is read as "*", a block, an address or a host name. Each skipped entry,
// and a list that admits nobody, adds a note.
IntakeAllowList BuildIntakeAllowList(const std::optional<QString> &allowFrom, const QString &host,
                                     const NameResolver &resolve) {
    IntakeAllowList out;
    const QString configured = allowFrom.value_or(QString()).trimmed();

    if (configured.isEmpty()) {
        const std::string name = Trimmed(host.toStdString());
        std::vector<PeerAddress> hostAddresses;
        // The host counts as an address when it parses as one; otherwise it is resolved only if it
        // looks like a host name.
        if (const std::optional<PeerAddress> a = PeerAddress::Parse(name))
            hostAddresses.push_back(*a);
        else if (LooksLikeHostName(name))
            hostAddresses = resolve(name);
        for (const PeerAddress &a : hostAddresses)
            out.list.AddBlock(a, 128);
        // Loopback is admitted in this branch whatever the host gives, so this list is never left
        // empty.
        AddLoopback(out.list);
        if (hostAddresses.empty())
            out.notes << (name.empty()
                              ? QStringLiteral("No [Transfer] Host is set: HTTP requests are "
                                               "taken from this machine only; set [Connect] "
                                               "AllowFrom to the host's address")
                              : QStringLiteral("[Transfer] Host \"%1\" does not resolve: HTTP "
                                               "requests are taken from this machine only; set "
                                               "[Connect] AllowFrom to the host's address")
                                    .arg(QString::fromStdString(name)));
        return out;
    }

    for (const QString &piece : configured.split(',')) {
        const std::string entry = Trimmed(piece.toStdString());
        if (entry.empty())
            continue;
        const QString quoted = QStringLiteral("\"%1\"").arg(QString::fromStdString(entry));
        if (entry == "*") {
            out.list.AllowEveryone();
            continue;
        }
        const size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            const std::string base = entry.substr(0, slash);
            // Written as IPv6 (even ::ffff:a.b.c.d), the prefix counts IPv6 bits.
            const bool v4 = base.find(':') == std::string::npos;
            const std::optional<PeerAddress> network = PeerAddress::Parse(base);
            const std::optional<int> bits =
                network ? ParsePrefix(entry.substr(slash + 1), v4 ? 32 : 128) : std::nullopt;
            // A base that is no address leaves bits empty as well, so both cases get this one
            // note.
            if (!bits) {
                out.notes << QStringLiteral("[Connect] AllowFrom: %1 is no address block; skipped")
                                 .arg(quoted);
                continue;
            }
            out.list.AddBlock(*network, v4 ? *bits + 96 : *bits);
            continue;
        }
        if (const std::optional<PeerAddress> a = PeerAddress::Parse(entry)) {
            out.list.AddBlock(*a, 128);
            continue;
        }
        if (!LooksLikeHostName(entry)) {
            out.notes << QStringLiteral("[Connect] AllowFrom: %1 is neither an address, a block "
                                        "nor a host name; skipped")
                             .arg(quoted);
            continue;
        }
        // Each address of the name is admitted on its own, with prefix 128.
        const std::vector<PeerAddress> addresses = resolve(entry);
        if (addresses.empty())
            out.notes << QStringLiteral("[Connect] AllowFrom: the host name %1 does not "
                                        "resolve; skipped")
                             .arg(quoted);
        for (const PeerAddress &a : addresses)
            out.list.AddBlock(a, 128);
    }
    if (out.list.Empty())
        out.notes << QStringLiteral("[Connect] AllowFrom admits nobody: every HTTP connection "
                                    "will be refused");
    return out;
}

}  // namespace kestrelon
