// The installed families that stand for the templates' Windows face names.
#include <QFont>
#include <QStringList>

#include "plat/locale.h"
#include "ui/application.h"
#include "ui/internal.h"

namespace ui::internal {
namespace {

constexpr uint16_t kLangChinese = 0x04;
constexpr uint16_t kLangJapanese = 0x11;
constexpr uint16_t kLangKorean = 0x12;
// Sublanguages of Chinese written with simplified characters (PRC, Singapore).
constexpr uint16_t kSubChineseSimplified = 0x02;
constexpr uint16_t kSubChineseSingapore = 0x04;

const QString kLatinFamily = QStringLiteral("DejaVu Sans");

// The CJK family for a language, or empty for languages written in Latin letters.
QString CjkFamily(uint16_t langId) {
    const uint16_t primary = plat::PrimaryLangId(langId);
    const uint16_t sub = static_cast<uint16_t>(langId >> 10);
    switch (primary) {
        case kLangJapanese:
            return QStringLiteral("Noto Sans CJK JP");
        case kLangKorean:
            return QStringLiteral("Noto Sans CJK KR");
        case kLangChinese:
            return sub == kSubChineseSimplified || sub == kSubChineseSingapore
                       ? QStringLiteral("Noto Sans CJK SC")
                       : QStringLiteral("Noto Sans CJK TC");
        default:
            return {};
    }
}

// The faces the dialog templates name for "the system's dialog font".
bool IsShellDialogFace(const std::wstring& face) {
    return face.empty() || face == L"MS Shell Dlg" || face == L"MS Shell Dlg 2" ||
           face == L"MS Sans Serif" || face == L"Tahoma" || face == L"Microsoft Sans Serif";
}

}  // namespace

QFont DialogFont(const FontSpec& spec) {
    QStringList families;
    const QString cjk = CjkFamily(UiLanguage());
    if (!IsShellDialogFace(spec.face)) {
        families << ToQ(spec.face);
    }
    if (!cjk.isEmpty()) {
        families << cjk << kLatinFamily;
    } else {
        // A CJK family behind the Latin one, so that a stray CJK text is never drawn as boxes.
        families << kLatinFamily << QStringLiteral("Noto Sans CJK SC");
    }
    QFont font;
    font.setFamilies(families);
    // Points at the 96 pixels per inch the templates were laid out for, as whole pixels.
    font.setPixelSize(MulDiv(spec.pointSize > 0 ? spec.pointSize : 8, 96, 72));
    font.setWeight(QFont::Normal);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace ui::internal
