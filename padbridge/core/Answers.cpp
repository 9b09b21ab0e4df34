/*
 * Reads the payment server's answer lines once, in order, rewriting card lines in place before
 * anything else inspects them. The same lines are then read for approval and building r.fragment.
 * Two flags carry state between lines: inReceipt sends lines into receipt markup until a signature
 * line, and receiptOpen remembers a <Receipt> still to be closed. The fragment always ends with
 * its receipt element closed, or with an empty pair when no receipt came.
 */
#include "padbridge/core/Answers.h"

#include "padbridge/core/Replies.h"

namespace kestrelon {

AnswerReading ReadAnswer(QStringList &lines, bool giftItem, const QString &tagList,
                         const std::function<void()> &onSignature,
                         const std::function<void(const QString &)> &onDisplay) {
    AnswerReading r;
    QString &text = r.fragment;
    bool inReceipt = false;
    bool receiptOpen = false;  // the last <Receipt> is not closed yet
    static const QString esc(QChar(27));

    for (QString &line : lines) {
        // A line that already holds "****" is taken as masked and left alone.
        if (!line.contains(QLatin1String("****"))) {
            if (line.contains(QLatin1String("CRN:"))) {
                // A gift card's number is the host's to see; a bank card's never is.
                if (!giftItem)
                    line = QStringLiteral(" CRN:*");
            } else if (line.contains(QLatin1String("TR2:"))) {
                line = QStringLiteral(" TR2:*");
            } else if (line.contains(QLatin1String("Card Number"))) {
                line = QStringLiteral("Card Number  : ****");
            }
        }
        if (line.contains(QLatin1String("DSP:APPROVED")))
            r.approved = true;
        // An SGN line ends the receipt section and is then read as an ordinary line, so its own
        // tag can still reach the fragment.
        if (line.contains(QLatin1String("SGN"))) {
            inReceipt = false;
            if (onSignature)
                onSignature();
        }
        if (inReceipt) {
            // A line that is exactly ESC starts a new receipt inside the same fragment.
            if (line == esc)
                text += QLatin1String("</Receipt><Receipt>");
            else
                text +=
                    QLatin1String("<RcptLine>") + ReplyValue(line) + QLatin1String("</RcptLine>");
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A colon at index 2 or later requires a tag of at least two characters; "RES:" qualifies,
        // while a line starting with ":" never does.
        if (colon >= 2) {
            const QString tag = line.left(colon);
            if (tagList.contains(tag))
                text += '<' + tag + '>' + XmlEscape(line.mid(colon + 1)) + "</" + tag + '>';
        }
        if (line.contains(QLatin1String("RES:"))) {
            // Only the first '[' and the first ']' are removed: "RES:[OK]" becomes <RES>OK</RES>.
            QString value = line.mid(colon + 1);
            const qsizetype open = value.indexOf('[');
            if (open >= 0)
                value.remove(open, 1);
            const qsizetype close = value.indexOf(']');
            if (close >= 0)
                value.remove(close, 1);
            text += QLatin1String("<RES>") + XmlEscape(value) + QLatin1String("</RES>");
        } else if (line.contains(QLatin1String("DSP:"))) {
            QString shown = line;
            // Removes the first "DSP:" only, so "DSP:APPROVED" is shown as "APPROVED".
            shown.remove(shown.indexOf(QLatin1String("DSP:")), 4);
            if (onDisplay)
                onDisplay(shown);
        } else if (line.contains(QLatin1String("RCT"))) {
            // A second receipt section after a signature line would otherwise open a
            // <Receipt> inside the one still open and leave the reply unbalanced.
            if (receiptOpen)
                text += QLatin1String("</Receipt>");
            inReceipt = true;
            receiptOpen = true;
            text += QLatin1String("<Receipt>");
        }
    }
    text += text.contains(QLatin1String("<Receipt>")) ? QStringLiteral("</Receipt>")
                                                      : QStringLiteral("<Receipt></Receipt>");
    return r;
}

}  // namespace kestrelon
