// Picking up the signature the pin pad captured: rename it after the request's signature
// ID, stamp it with the date and time, show it, and keep a JPEG copy beside it.
#include "config/Paths.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/Files.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/SignatureImage.h"

#include <stdexcept>

namespace kestrelon {

namespace {

// A bitmap file carries no resolution worth trusting; the footer is sized for the screen
// the image was meant for.
constexpr int kBitmapLogPixelsY = 96;

// Gives the real spelling of a file that matches in any letter case, or else the path unchanged.
QString ExistingOrSame(const QString &path) {
    const QString found = FindFileNoCase(path);
    return found.isEmpty() ? path : found;
}

}  // namespace

// Without a capture for this terminal there is nothing to pick up, and it returns without changing
// anything.
void TMainForm::MultiSignature() {
    TestStatus("MultiSignature");
    // The same folder the reply names the bitmap in and the start-up purges.
    const QString folder = MappedOutputDir();
    const QString captured = FindFileNoCase(folder + EditTermID.trimmed() + QStringLiteral(".SGN"));
    if (captured.isEmpty())
        return;
    const QString bitmap = folder + SignatureId() + QStringLiteral(".BMP");
    // A bitmap already present under another letter case would otherwise remain beside the renamed
    // one.
    DeleteFileIfExists(ExistingOrSame(bitmap));
    RenameOver(captured, bitmap);
    SignatureCap(bitmap, SignatureId());
}

void TMainForm::SignatureCap(const QString &bitmapPath, const QString &signatureId) {
    TestStatus("SignatureCap");
    // Clears the busy state on every exit, including a throw, after RenderOverlayPage has set it.
    struct PointerBack {
        UiPort &ui;
        ~PointerBack() { ui.Busy(false); }
    } pointerBack{ui_};
    // Must run first: it stamps and rewrites the bitmap and sets JpegCopyPath, which the
    // conversion then reads.
    LoadSignatureBMP(bitmapPath, signatureId);
    ConvertBmpToJpeg(bitmapPath, JpegCopyPath);
    OverlayFilePath = MapPath(QString::fromLatin1(kTempDir)) + signatureId + QStringLiteral(".oly");
    // A cancelled printer choice makes RenderOverlayPage return false, and then no receipt is
    // printed either.
    if (RenderOverlayPage() && SettingBool("Transfer", "RcptSig", false))
        RecptPrintClick(SignatureBitmap);
}

void TMainForm::LoadSignatureBMP(const QString &bitmapPath, const QString &signatureId) {
    TestStatus("LoadSignatureBMP");
    const QString temp = MapPath(QString::fromLatin1(kTempDir));
    if (!EnsureDir(temp))
        throw std::runtime_error("Cannot create the folder " + temp.toStdString());
    JpegCopyPath = temp + signatureId + QStringLiteral(".jpg");
    ReceiptFilePath = temp + signatureId + QStringLiteral(".prn");

    // Both are cleared before loading, so a failed load leaves no earlier signature behind.
    SignatureBitmap = QImage();
    loadedImage_ = QImage();
    struct FreeLoaded {
        QImage &image;
        ~FreeLoaded() { image = QImage(); }
    } freeLoaded{loadedImage_};

    const QString existing = FindFileNoCase(bitmapPath);
    QRect copied;
    if (!existing.isEmpty()) {
        loadedImage_ = LoadImageFile(existing);
        // The footer goes 5 pixels in and 15 pixels above the bottom; for an image 100 pixels high
        // that is y = 85. The stamped image is saved back so the JPEG copy carries the stamp.
        BmpFooterTimeStamp(5, loadedImage_.height() - 15);
        SaveImageFile(loadedImage_, existing, "BMP");
        copied = loadedImage_.rect();
    } else {
        loadedImage_ = LoadImageFile(options_.exeDir + QString::fromLatin1(kPlaceholderImage));
        // The placeholder is cut to at most 346 by 84 pixels and is neither stamped nor saved.
        copied = QRect(0, 0, 346, 84).intersected(loadedImage_.rect());
    }
    // 24-bit, because RecptPrintClick rejects any other depth.
    SignatureBitmap = loadedImage_.copy(copied).convertToFormat(QImage::Format_RGB888);

    Image1Visible = true;
    ListBox1Visible = false;
    ui_.SignatureShown(existing.isEmpty() ? options_.exeDir + QString::fromLatin1(kPlaceholderImage)
                                          : existing);
}

void TMainForm::BmpFooterTimeStamp(int x, int y) {
    TestStatus("BmpFooterTimeStamp");
    // 96 dots per inch gives a cell of 96 × 8 / 72 ≈ 10.67, rounded to 11 pixels.
    DrawFooter(loadedImage_, x, y, FooterStampText(Clock::Now()), kBitmapLogPixelsY);
}

bool TMainForm::ConvertBmpToJpeg(const QString &bitmapPath, const QString &jpegPath) {
    TestStatus("ConvertBmpToJpeg");
    const QString existing = FindFileNoCase(bitmapPath);
    if (existing.isEmpty())
        throw std::runtime_error("Cannot load the image " + bitmapPath.toStdString() +
                                 ": the file does not exist");
    // The JPEG is encoded from the file on disk, which already has its footer. A missing file
    // throws above, so true is the only result returned.
    SaveImageFile(LoadImageFile(existing), jpegPath, "JPEG");
    return true;
}

}  // namespace kestrelon
