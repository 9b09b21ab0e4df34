// Arbitrary bytes through the whole of one HTTP request's processing: every input must be
// answered with "No Data" or a well-formed reply document, never a crash or a hang.
#include "config/Paths.h"
#include "padbridge/core/HttpListener.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/UiPort.h"
#include "print/Printer.h"

#include <QCoreApplication>
#include <QDir>

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

class SilentUi : public kestrelon::UiPort {
public:
    void StatusText(const QString &) override {}
    void MessageBox(const QString &) override {}
    bool Question(const QString &, bool safe) override { return safe; }
    void ActivityListChanged(const QStringList &) override {}
    void FieldsChanged(const kestrelon::TFormFields &) override {}
    void SignatureShown(const QString &) override {}
    void SignatureHidden() override {}
    void Busy(bool) override {}
    std::optional<kestrelon::SetupChoice> OpenSetup() override { return std::nullopt; }
    bool HasOperator() const override { return false; }
    std::optional<kestrelon::TDeviceSettings> OpenPrinterSetup(kestrelon::TPrinter &) override {
        return std::nullopt;
    }
    void HideToTray() override {}
    void RestoreFromTray() override {}
};

kestrelon::TMainForm *g_form = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    char tmpl[] = "/tmp/fuzz-request-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        std::abort();
    setenv("KESTRELON_DRIVE", dir, 1);
    static SilentUi ui;
    kestrelon::TMainForm::Options options;
    // A folder that cannot exist: the log is skipped, so a long run fills no disk.
    options.exeDir = QStringLiteral("/nonexistent-fuzz-log/");
    static kestrelon::TMainForm form(ui, options);
    form.FormCreate();
    form.RestartCount = 1 << 30;
    g_form = &form;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks how the bytes arrive: as a raw body or as a form.
    const bool form = data[0] & 1;
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    const kestrelon::RequestParameters params = kestrelon::DecodeRequestParameters(
        form ? "/?" : "/", form ? "application/x-www-form-urlencoded" : "text/xml", body);
    const kestrelon::HttpReply reply = g_form->IdHTTPServer1CommandGet(params);
    if (reply.body != "No Data") {
        pugi::xml_document doc;
        if (!doc.load_buffer(reply.body.constData(), size_t(reply.body.size()))) {
            std::fprintf(stderr, "reply is no XML document:\n%s\n", reply.body.constData());
            std::abort();
        }
    }
    return 0;
}
