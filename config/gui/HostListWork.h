#pragma once

// What both setup dialogs share for their host lists: the queue that runs a dialog's host
// work off the window's thread, the settings the listing needs, and the password field's "*".

#include "hostlink/HostSystem.h"
#include "hostlink/ObjectList.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QProxyStyle>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QComboBox;

namespace kestrelon {
class SettingsStore;
}

namespace kestrelon::gui {

// The host work of one dialog, run in order on a pool thread: a listing that waits for a
// network time-out never stalls the window, and a system change waits for the load before it.
// Jobs hold it alive, so a dialog closed early leaves them to finish on their own.
struct HostWork {
    std::unique_ptr<hostlink::HostCatalog> Catalog;  // touched by the running job only
    std::mutex Mutex;
    std::deque<std::function<void()>> Queue;
    bool Draining = false;
};

// Runs `job` after the jobs posted before it.
void PostHostJob(const std::shared_ptr<HostWork> &work, std::function<void()> job);

// Runs `job` on the dialog's host work and hands its answer to `done` on `window`'s thread:
// nothing when the job threw (the catalogue reports its own errors; anything else leaves the
// lists as they are). The watcher belongs to the window, so once the window is gone the answer
// finds nobody.
template <typename Result>
void RunOnHost(QObject *window, const std::shared_ptr<HostWork> &work,
               std::function<Result(HostWork &)> job,
               std::function<void(const std::optional<Result> &)> done) {
    auto promise = std::make_shared<QPromise<Result>>();
    auto *watcher = new QFutureWatcher<Result>(window);
    QObject::connect(
        watcher, &QFutureWatcherBase::finished, window, [watcher, done = std::move(done)] {
            const QFuture<Result> future = watcher->future();
            watcher->deleteLater();
            done(future.resultCount() > 0 ? std::optional<Result>(future.result()) : std::nullopt);
        });
    watcher->setFuture(promise->future());
    promise->start();
    PostHostJob(work, [promise, job = std::move(job), work] {
        try {
            promise->addResult(job(*work));
        } catch (...) {
        }
        promise->finish();
    });
}

// What the listing needs from the settings, read on the window's thread.
struct HostSettings {
    QString Host;
    QString Systems;
    hostlink::SignOn SignOn;
    hostlink::HostOptions Options;
};
HostSettings ReadHostSettings(const SettingsStore &settings);

// Puts a list into a drop-down without the intermediate states reaching the handlers. An
// editable box shows the list's text, or keeps what was typed; a pick-only one selects it.
void FillCombo(QComboBox *box, const hostlink::ComboList &list, bool keepText);

// A list supplied by the dialog's environment; one that fails, or none, is taken as empty.
QStringList ListOrNothing(const std::function<QStringList()> &list);

// The platform style draws its own bullet for hidden text; the password shows as "*".
class AsteriskStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override;
};

}  // namespace kestrelon::gui
