// Arbitrary answer lines from the payment server: reading them must always give a fragment
// that keeps the reply well-formed, and masking must leave no bank card number behind.
#include "padbridge/core/Answers.h"
#include "padbridge/core/MainForm.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const bool gift = data[0] & 1;
    // The exchange hands over single-byte lines without their line ends.
    QStringList lines =
        QString::fromLatin1(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1))
            .split('\n');
    const kestrelon::AnswerReading r = kestrelon::ReadAnswer(
        lines, gift, QString::fromLatin1(kestrelon::kTenderTags), [] {}, [](const QString &) {});
    const QByteArray doc = "<r>" + r.fragment.toUtf8() + "</r>";
    pugi::xml_document parsed;
    if (!parsed.load_buffer(doc.constData(), size_t(doc.size()))) {
        std::fprintf(stderr, "fragment breaks the reply:\n%s\n", doc.constData());
        std::abort();
    }
    if (!gift) {
        for (const QString &line : lines) {
            if (line.contains(QLatin1String("CRN:")) && !line.contains(QLatin1String("****")) &&
                line != QLatin1String(" CRN:*")) {
                std::fprintf(stderr, "card line left in clear: %s\n", line.toUtf8().constData());
                std::abort();
            }
        }
    }
    return 0;
}
