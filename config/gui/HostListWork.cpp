/*
 * Serialises each dialog's host work on the global thread pool: PostHostJob queues a job and
 * starts a drainer only when none is running, and Drain runs the jobs until the queue is empty.
 * The remaining helpers read the listing's settings, fill drop-downs without emitting signals,
 * shield a caller from a failing list supplier, and draw the password as "*".
 */
#include "config/gui/HostListWork.h"

#include "config/Password.h"
#include "config/Settings.h"
#include "config/TransferSecurity.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QThreadPool>

namespace kestrelon::gui {

namespace {

// Each job runs outside the lock, so posting never waits for it. Draining is cleared under the
// same lock that saw the queue empty, so a later post starts a new drainer and no job is left
// behind.
void Drain(const std::shared_ptr<HostWork> &work) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(work->Mutex);
            if (work->Queue.empty()) {
                work->Draining = false;
                return;
            }
            job = std::move(work->Queue.front());
            work->Queue.pop_front();
        }
        job();
    }
}

}  // namespace

void PostHostJob(const std::shared_ptr<HostWork> &work, std::function<void()> job) {
    {
        std::lock_guard lock(work->Mutex);
        work->Queue.push_back(std::move(job));
        if (work->Draining)
            return;
        work->Draining = true;
    }
    // The copied shared_ptr keeps the HostWork alive while the drainer runs.
    QThreadPool::globalInstance()->start([work] { Drain(work); });
}

HostSettings ReadHostSettings(const SettingsStore &s) {
    const QString transfer = QStringLiteral("Transfer");
    HostSettings h;
    h.Host = s.ReadString(transfer, QStringLiteral("Host"), QString());
    h.Systems = s.ReadString(transfer, QStringLiteral("Systems"), QString());
    h.SignOn.User = s.ReadString(transfer, QStringLiteral("User"), QString());
    h.SignOn.Password = DecodePassword(s.ReadString(transfer, QStringLiteral("PWD"), QString()));
    const int64_t port = s.ReadInteger(transfer, QStringLiteral("PortMapperPort"), 449);
    // Example: a stored 0 or 70000 falls back to 449.
    h.Options.PortMapperPort = port > 0 && port <= 65535 ? uint16_t(port) : uint16_t(449);
    const TransferSecurity security = ReadTransferSecurity(s);
    h.Options.Secure = security.Secure;
    h.Options.CAFile = security.CAFile;
    return h;
}

void FillCombo(QComboBox *box, const hostlink::ComboList &list, bool keepText) {
    const QSignalBlocker block(box);
    const QString typed = box->currentText();
    box->clear();
    box->addItems(list.Items);
    // A Selected value past the end of the items means no selection.
    box->setCurrentIndex(list.Selected < int(list.Items.size()) ? list.Selected : -1);
    // Without keepText, an editable box shows the list's text. A pick-only box with no selection
    // picks the item equal to that text, or stays at -1 when findText finds none.
    if (box->isEditable())
        box->setEditText(keepText ? typed : list.Text);
    else if (box->currentIndex() < 0 && !list.Text.isEmpty())
        box->setCurrentIndex(box->findText(list.Text));
}

QStringList ListOrNothing(const std::function<QStringList()> &list) {
    if (!list)
        return {};
    try {
        return list();
    } catch (...) {
        return {};
    }
}

int AsteriskStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                             QStyleHintReturn *returnData) const {
    if (hint == SH_LineEdit_PasswordCharacter)
        return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace kestrelon::gui
