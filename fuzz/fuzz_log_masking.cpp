// Requests that carry a card number, in a card field spelt any way or as a Luhn-valid number
// anywhere, with arbitrary text around it: what the log receives must never hold the number's
// middle digits (those between the first 6 and the last 4) in order beside either of its ends.
#include "padbridge/core/ActivityLog.h"
#include "padbridge/core/LogText.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Templates: @ stands for the number, { and } for its first and second half, ~ for the
// number and ` for its first half spelt as character references.
const char *const kCardFields[] = {
    "<CardNumber>@</CardNumber>",
    "<CardNumber >@</CardNumber >",
    "<ns:CardNumber xmlns:ns=\"urn:x\">@</ns:CardNumber>",
    "<cardNUMBER\n\t>@</cardnumber>",
    "<CardNumber><!-- a -->@<!-- b --></CardNumber>",
    "<CardNumber><![CDATA[@]]></CardNumber>",
    "<CardNumber>~</CardNumber>",
    "<CRN>@</CRN>",
    "<GiftCardRequest><CardNumber x='>'>@",
    "<Track2>;@=2912101?</Track2>",
};
const char *const kAnywhere[] = {
    "<Note>@</Note>", "<X a=\"@\"/>", "CardNumber=@&Amount=1", "@", "<!-- @ -->",
    "<Note>{<!-- -->}</Note>", "<Note>{<![CDATA[}]]></Note>", "<Note>{<?pi x?>}</Note>",
    ";@=29121010000?", "%B@^DOE/J^2912101?", "<Note>`}</Note>",
};

char Digit(uint8_t b) {
    return char('0' + b % 10);
}

std::string LuhnCompleted(std::string body) {
    int sum = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        int d = body[body.size() - 1 - i] - '0';
        if (i % 2 == 0 && (d *= 2) > 9)
            d -= 9;
        sum += d;
    }
    body += char('0' + (10 - sum % 10) % 10);
    return body;
}

std::string Expand(const char *pattern, const std::string &number) {
    std::string out;
    const size_t half = number.size() / 2;
    for (const char *p = pattern; *p; ++p) {
        if (*p == '@') {
            out += number;
        } else if (*p == '{') {
            out += number.substr(0, half);
        } else if (*p == '}') {
            out += number.substr(half);
        } else if (*p == '~' || *p == '`') {
            for (char c : *p == '~' ? number : number.substr(0, half))
                out += "&#" + std::to_string(int(c)) + ";";
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 20)
        return 0;
    const bool field = data[0] & 1;
    const size_t length = 13 + data[1] % 7;  // 13 to 19 digits
    std::string digits;
    for (size_t i = 0; i + 1 < length; ++i)
        digits += Digit(data[2 + i]);
    // A card field may hold any number; elsewhere only a Luhn-valid one is a card number.
    const std::string number =
        field && (data[0] & 2) ? digits + Digit(data[19]) : LuhnCompleted(digits);
    const char *pattern = field ? kCardFields[data[0] / 4 % std::size(kCardFields)]
                                : kAnywhere[data[0] / 4 % std::size(kAnywhere)];
    // Arbitrary text around it, kept apart by blanks so it cannot lengthen the number.
    const std::string noise(reinterpret_cast<const char *>(data + 20), size - 20);
    const size_t cut = noise.empty() ? 0 : noise.size() * data[19] / 256;
    const std::string request =
        noise.substr(0, cut) + " " + Expand(pattern, number) + " " + noise.substr(cut);

    const auto log = [](const std::string &text) {
        const QString in = QString::fromLatin1(text.data(), qsizetype(text.size()));
        return kestrelon::ActivityLog::LineText(kestrelon::LoggableRequest(in));
    };
    const QString logged = log(request);
    // The same request with letters where the number's digits stand: what it logs is what
    // the text around the number brings along (its own digits, escapes such as \x00).
    const QString around = log(noise.substr(0, cut) + " " +
                               Expand(pattern, std::string(number.size(), 'z')) + " " +
                               noise.substr(cut));
    // The middle digits with either end of the number: a number whose digits repeat may show
    // its middle's digits within the 6 it keeps, but never beside the rest of the number.
    const std::string middle = number.substr(6, number.size() - 10);
    bool leaked = false;
    for (const std::string &piece :
         {number.substr(0, 6) + middle, middle + number.substr(number.size() - 4)}) {
        const QString p = QString::fromStdString(piece);
        leaked = leaked || (logged.contains(p) && !around.contains(p));
    }
    if (leaked || logged.contains(u'\r') || logged.contains(u'\n')) {
        std::fprintf(stderr, "number %s\nrequest %s\nlogged %s\n", number.c_str(),
                     request.c_str(), logged.toUtf8().constData());
        std::abort();
    }
    return 0;
}
