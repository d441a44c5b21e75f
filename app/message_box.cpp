#include "app/message_box.h"

#include <algorithm>
#include <atomic>

#include "app/dialog_templates.h"
#include "app/resource.h"
#include "ui/application.h"
#include "ui/message_box.h"

namespace {

constexpr wchar_t kTab = L'\t';
constexpr wchar_t kLineFeed = L'\n';
constexpr wchar_t kCarriageReturn = L'\r';

// Margins of the own box's layout, in pixels.
constexpr int kMargin = 15;          // around the icon, the message and the row of buttons
constexpr int kButtonGap = 4;        // between two buttons of the row
constexpr int kRowSlack = 26;        // the row's width beyond its buttons
constexpr int kSeparatorGap = 30;    // from the row's top edge to the separator
constexpr int kDetailsGap = 46;      // from the row's top edge to the details
constexpr int kWrapAllowance = 45;   // taken off the wrap width besides the icon
constexpr int kScreenNumerator = 3;  // lines wrap at three fifths of the screen
constexpr int kScreenDenominator = 5;

constexpr uint32_t kIdiProgramIcon = 102;  // the main window's icon, 16 x 16

std::atomic<CKrBaseToResource*> g_resource{nullptr};
std::atomic<const ui::ScreenInfo*> g_screen{nullptr};

// A box that is asked for while a caption or button text is loaded (the string service shows a
// box of its own when a text is missing) loads nothing more, so it cannot ask again.
thread_local int t_loadingTexts = 0;

bool LoadText(int stringId, std::wstring* text) {
    CKrBaseToResource* resource = g_resource.load();
    if (resource == nullptr || t_loadingTexts > 0) {
        return false;
    }
    ++t_loadingTexts;
    std::wstring loaded;
    const int result = resource->LoadString(stringId, &loaded);
    --t_loadingTexts;
    if (result != 0) {
        return false;
    }
    *text = loaded;
    return true;
}

unsigned StyleOf(int type) {
    switch (type) {
        case kKrBoxError:
            return ui::kMbIconHand | ui::kMbOk;
        case kKrBoxInformation:
            return ui::kMbIconAsterisk | ui::kMbOk;
        case kKrBoxWarning:
            return ui::kMbIconExclamation | ui::kMbOk;
        case kKrBoxOption:
            return ui::kMbIconQuestion | ui::kMbYesNo;
        default:
            return ui::kMbOk;
    }
}

ui::StockIcon IconOf(int type) {
    switch (type) {
        case kKrBoxInformation:
            return ui::StockIcon::Asterisk;
        case kKrBoxWarning:
            return ui::StockIcon::Exclamation;
        case kKrBoxOption:
            return ui::StockIcon::Question;
        default:
            return ui::StockIcon::Hand;
    }
}

const ui::ScreenInfo& Screen() {
    const ui::ScreenInfo* screen = g_screen.load();
    return screen != nullptr ? *screen : ui::PrimaryScreen();
}

ui::Size SizeOf(const ui::Rect& r) {
    return {r.Width(), r.Height()};
}

}  // namespace

// --- lines and text blocks ---

CKrLine::CKrLine(const std::wstring& text) {
    ParseTabs(text);
}

void CKrLine::ParseTabs(const std::wstring& text) {
    std::vector<int> tabs;
    m_text.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == kTab) {
            tabs.push_back(static_cast<int>(i));
        } else {
            m_text.push_back(text[i]);
        }
    }
    if (tabs.empty()) {
        return;
    }
    m_tabs = std::make_unique<CKrIntArray>(static_cast<uint32_t>(tabs.size()), "CKrArray");
    for (size_t i = 0; i < tabs.size(); ++i) {
        (void)m_tabs->SetAt(static_cast<uint32_t>(i), tabs[i]);  // within the count just made
    }
}

ui::Size* CKrLine::Measure(ui::Size* out, const ui::TextMetrics& metrics, int screenWidth,
                           int screenHeight, int iconWidth) const {
    (void)screenHeight;  // lines wrap by the screen's width only
    std::wstring_view drawn(m_text);
    while (!drawn.empty() && (drawn.back() == kLineFeed || drawn.back() == kCarriageReturn)) {
        drawn.remove_suffix(1);
    }
    ui::Size size = metrics.Extent(drawn);
    if (m_tabs) {
        size.cx += static_cast<int>(m_tabs->GetCount()) * metrics.TabWidth();
    }
    const int limit = (screenWidth / kScreenDenominator) * kScreenNumerator;
    const int wrapWidth = limit - iconWidth - kWrapAllowance;
    // Without a usable screen width (no screen, or one too narrow for any text) lines stay whole.
    if (size.cx > limit && wrapWidth > 0) {
        int lines = size.cx / wrapWidth;
        if (size.cx % wrapWidth != 0) {
            ++lines;
        }
        size.cx = wrapWidth;
        size.cy *= lines;
    }
    *out = size;
    return out;
}

CKrLinePtrArray::CKrLinePtrArray(const std::wstring& text, uint32_t lineCount)
    : CKrOwningPtrArray<CKrLine>(lineCount, "CKrArray") {
    if (CKrBase::GetLastError() != 0) {
        return;
    }
    if (text.empty()) {
        (void)SetAt(0, new CKrLine(L""));  // the one line of an empty text
        return;
    }
    uint32_t index = 0;
    std::wstring current;
    for (size_t i = 0; i < text.size(); ++i) {
        current.push_back(text[i]);
        if (text[i] == kLineFeed || i + 1 == text.size()) {
            auto* line = new CKrLine(current);
            if (SetAt(index, line) != 0) {
                delete line;  // more lines than counted: never the case for CountLines
            }
            ++index;
            current.clear();
        }
    }
}

ui::Size* CKrLinePtrArray::Measure(ui::Size* out, const ui::TextMetrics& metrics, int screenWidth,
                                   int screenHeight, int iconWidth) const {
    ui::Size total;
    for (uint32_t i = 0; i < GetCount(); ++i) {
        CKrLine* line = nullptr;
        if (GetAt(i, &line) != 0 || line == nullptr) {
            continue;
        }
        ui::Size size;
        // The answer is &size.
        (void)line->Measure(&size, metrics, screenWidth, screenHeight, iconWidth);
        total.cx = std::max(total.cx, size.cx);
        total.cy += size.cy;
    }
    *out = total;
    return out;
}

CKrTextBlock::CKrTextBlock(const std::wstring& text, int screenWidth, int screenHeight,
                           const ui::TextMetrics* metrics, int iconWidth)
    : m_screenWidth(screenWidth),
      m_screenHeight(screenHeight),
      m_metrics(metrics),
      m_iconWidth(iconWidth) {
    Build(text);
}

uint32_t CKrTextBlock::CountLines(const std::wstring& text) {
    uint32_t count = 1;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == kLineFeed) {
            ++count;
        }
    }
    return count;
}

void CKrTextBlock::Build(const std::wstring& text) {
    m_lines = std::make_unique<CKrLinePtrArray>(text, CountLines(text));
    if (m_metrics == nullptr) {
        return;
    }
    ui::Size size;
    // The answer is &size.
    (void)m_lines->Measure(&size, *m_metrics, m_screenWidth, m_screenHeight, m_iconWidth);
    m_width = size.cx;
    // The width over the wrap width undercounts the lines of worded text, which wraps at word
    // boundaries: the block is as tall as the text laid out in its width the way the box draws
    // it, when that is taller.
    const ui::Size drawn = m_metrics->WrappedExtent(text, m_width);
    m_height = std::max(size.cy, drawn.cy);
}

// --- layout ---

CKrMessageBoxLayout KrLayoutMessageBox(const CKrMessageBoxLayoutInput& in) {
    CKrMessageBoxLayout out;
    out.icon = ui::Rect::FromSize(kMargin, kMargin, in.icon.Width(), in.icon.Height());

    int messageTop = kMargin;
    if (in.messageBlock.cy == in.lineHeight) {
        // One line stands centred beside the icon.
        messageTop = out.icon.Height() / 2 - in.lineHeight / 2 + kMargin;
    }
    out.message = ui::Rect::FromSize(out.icon.right + kMargin, messageTop, in.messageBlock.cx,
                                     in.messageBlock.cy);

    const int contentBottom = std::max(out.icon.bottom, out.message.bottom);
    const int buttonHeight = in.ok.cy;
    out.details = ui::Rect::FromSize(kMargin, contentBottom + buttonHeight + kDetailsGap,
                                     in.detailsBlock.cx, in.detailsBlock.cy);
    const int textRight = std::max(out.message.right, out.details.right);
    out.separator =
        ui::Rect::FromSize(0, contentBottom + buttonHeight + kSeparatorGap, textRight + kMargin, 1);

    std::vector<std::pair<int, ui::Size>> row;
    if (in.type == kKrBoxOption) {
        row = {{ui::kIdYes, in.yes}, {ui::kIdNo, in.no}};
    } else {
        row = {{ui::kIdOk, in.ok}};
    }
    if (in.hasDetails) {
        row.emplace_back(kIdcShowDetails, in.details);
    }
    const int n = static_cast<int>(row.size());
    const int first = row.front().second.cx;
    const int rowWidth = n * (first + kButtonGap);
    const int contentWidth = std::max({rowWidth + kRowSlack, textRight + kMargin});
    int x = (contentWidth - rowWidth + kButtonGap) / 2;
    const int rowTop = contentBottom + kMargin;
    for (const auto& [id, size] : row) {
        out.buttons.emplace_back(id, ui::Rect::FromSize(x, rowTop, size.cx, size.cy));
        x += size.cx + kButtonGap;
    }

    out.width = std::max(n * (in.ok.cx + kButtonGap) + kRowSlack, textRight + kMargin);
    out.foldedHeight = out.separator.bottom;
    out.unfoldedHeight = out.details.bottom + kMargin;
    return out;
}

// --- the box ---

CKrMessageBox::CKrMessageBox(int type, std::wstring caption, std::wstring message,
                             std::wstring details, ui::Dialog* parent)
    : ui::Dialog(KrMessageBoxTemplate(), parent),
      m_message(std::move(message)),
      m_details(std::move(details)),
      m_caption(std::move(caption)),
      m_type(type) {
    OnClicked(kIdcHideDetails, [this] { OnHideDetails(); });
    OnClicked(kIdcShowDetails, [this] { OnShowDetails(); });
    OnClicked(ui::kIdNo, [this] { OnNo(); });
    OnClicked(ui::kIdOk, [this] { OnOk(); });
    OnClicked(ui::kIdYes, [this] { OnYes(); });
}

CKrMessageBox::~CKrMessageBox() = default;

CKrBaseToResource* CKrMessageBox::SetResource(CKrBaseToResource* resource) {
    if (auto* programResource = dynamic_cast<CKrResource*>(resource);
        programResource != nullptr && ui::HasApplication()) {
        KrIcon icon;
        if (programResource->GetIcon(kIdiProgramIcon, &icon) == 0) {
            (void)ui::SetProgramIcon(icon.image);  // an unreadable icon leaves the system's
        }
    }
    return g_resource.exchange(resource);
}

void CKrMessageBox::SetScreenForTests(const ui::ScreenInfo* screen) {
    g_screen = screen;
}

std::wstring CKrMessageBox::CaptionOf(int type) {
    int id = 0;
    switch (type) {
        case kKrBoxError:
            id = kIdsCaptionError;
            break;
        case kKrBoxInformation:
            id = kIdsCaptionInformation;
            break;
        case kKrBoxWarning:
            id = kIdsCaptionWarning;
            break;
        case kKrBoxOption:
            id = kIdsCaptionOption;
            break;
        default:
            return {};
    }
    std::wstring caption;
    (void)LoadText(id, &caption);  // a missing caption stays empty
    return caption;
}

int CKrMessageBox::ShowPlain(int type, const std::wstring& message, ui::Dialog* owner,
                             int unattendedAnswer) {
    if (message.find(kTab) != std::wstring::npos) {
        // The system's box expands tabs to its tab stops and sizes itself to the text's lines;
        // Qt's shows a tab as a wide gap and wraps at half a screen. The own box does what the
        // system's does.
        return ShowOwn(type, message, std::wstring(), owner, unattendedAnswer);
    }
    const std::wstring caption = CaptionOf(type);
    ui::BoxButtonTexts buttons;
    (void)LoadText(kIdsBoxOk, &buttons.ok);  // a missing text keeps the platform's own
    (void)LoadText(kIdsBoxYes, &buttons.yes);
    (void)LoadText(kIdsBoxNo, &buttons.no);
    return ui::MessageBox(owner, message, caption, StyleOf(type), unattendedAnswer, buttons);
}

int CKrMessageBox::ShowWithDetails(int type, const std::wstring& message,
                                   const std::wstring& details, ui::Dialog* owner,
                                   int unattendedAnswer) {
    if (details.empty()) {
        return ShowPlain(type, message, owner, unattendedAnswer);
    }
    return ShowOwn(type, message, details, owner, unattendedAnswer);
}

int CKrMessageBox::ShowOwn(int type, const std::wstring& message, const std::wstring& details,
                           ui::Dialog* owner, int unattendedAnswer) {
    const std::wstring caption = CaptionOf(type);
    const ui::BoxRequest request{caption, message, details, StyleOf(type), unattendedAnswer};
    if (ui::BoxAnswerer* answerer = ui::CurrentBoxAnswerer()) {
        return answerer->Answer(request);
    }
    if (!ui::HasApplication() ||
        (!ui::IsUiThread() && owner != nullptr && owner->RefusesWorkerCalls())) {
        return ui::UnattendedAnswer(request);
    }
    return RunModal(type, caption, message, details, owner);
}

int CKrMessageBox::RunModal(int type, const std::wstring& caption, const std::wstring& message,
                            const std::wstring& details, ui::Dialog* owner) {
    CKrMessageBox box(type, caption, message, details, owner);
    (void)box.DoModal();  // the buttons leave their answer in the result
    return box.GetResult();
}

void CKrMessageBox::LoadButtonText(int id, int stringId) {
    std::wstring text;
    if (LoadText(stringId, &text)) {
        GetDlgItem(id).SetText(text);
    }
}

bool CKrMessageBox::OnInitDialog() {
    (void)ui::Dialog::OnInitDialog();  // the base does nothing and answers true
    LoadButtonText(ui::kIdOk, kIdsBoxOk);
    LoadButtonText(kIdcShowDetails, kIdsBoxShowDetails);
    LoadButtonText(kIdcHideDetails, kIdsBoxHideDetails);
    LoadButtonText(ui::kIdYes, kIdsBoxYes);
    LoadButtonText(ui::kIdNo, kIdsBoxNo);

    const ui::Size screen = Screen().ScreenSize();
    m_screenWidth = screen.cx;
    m_screenHeight = screen.cy;

    const ui::TextMetrics& metrics = Metrics();
    const ui::Rect icon = GetDlgItem(kIdcBoxIcon).GetRect();
    m_messageBlock = std::make_unique<CKrTextBlock>(m_message, m_screenWidth, m_screenHeight,
                                                    &metrics, icon.Width());
    m_detailsBlock =
        std::make_unique<CKrTextBlock>(m_details, m_screenWidth, m_screenHeight, &metrics, 0);

    CKrMessageBoxLayoutInput in;
    in.type = m_type;
    in.hasDetails = !m_details.empty();
    in.icon = icon;
    in.ok = SizeOf(GetDlgItem(ui::kIdOk).GetRect());
    in.yes = SizeOf(GetDlgItem(ui::kIdYes).GetRect());
    in.no = SizeOf(GetDlgItem(ui::kIdNo).GetRect());
    in.details = SizeOf(GetDlgItem(kIdcShowDetails).GetRect());
    in.messageBlock = {m_messageBlock->GetWidth(), m_messageBlock->GetHeight()};
    in.detailsBlock = {m_detailsBlock->GetWidth(), m_detailsBlock->GetHeight()};
    in.lineHeight = metrics.Extent(L"W").cy;
    m_layout = KrLayoutMessageBox(in);
    PlaceControls(m_layout);

    GetDlgItem(kIdcBoxIcon).SetIcon(IconOf(m_type));
    const bool option = m_type == kKrBoxOption;
    Offer(ui::kIdOk, !option);
    Offer(ui::kIdYes, option);
    Offer(ui::kIdNo, option);
    Offer(kIdcHideDetails, false);
    Offer(kIdcShowDetails, in.hasDetails);
    GetDlgItem(kIdcBoxSeparator).Show(in.hasDetails);  // it parts the message from its details

    SetClientSize({m_layout.width, m_layout.foldedHeight});
    SetWindowText(m_caption);
    GetDlgItem(kIdcBoxMessage).SetText(m_message);
    GetDlgItem(kIdcBoxDetails).SetText(m_details);
    return true;
}

void CKrMessageBox::PlaceControls(const CKrMessageBoxLayout& layout) {
    GetDlgItem(kIdcBoxIcon).Move(layout.icon);
    GetDlgItem(kIdcBoxMessage).Move(layout.message);
    GetDlgItem(kIdcBoxDetails).Move(layout.details);
    GetDlgItem(kIdcBoxSeparator).Move(layout.separator);
    for (const auto& [id, rect] : layout.buttons) {
        GetDlgItem(id).Move(rect);
        if (id == kIdcShowDetails) {
            GetDlgItem(kIdcHideDetails).Move(rect);  // the two Details buttons share one place
        }
    }
}

void CKrMessageBox::Offer(int id, bool on) {
    GetDlgItem(id).Enable(on);
    GetDlgItem(id).Show(on);
}

void CKrMessageBox::SetFolded(bool folded) {
    // The width and the position stay; the Details button in view is the one that undoes it.
    SetClientSize(
        {GetClientRect().Width(), folded ? m_layout.foldedHeight : m_layout.unfoldedHeight});
    const int offered = folded ? kIdcShowDetails : kIdcHideDetails;
    Offer(offered, true);
    GetDlgItem(offered).SetFocus();
    Offer(folded ? kIdcHideDetails : kIdcShowDetails, false);
}

void CKrMessageBox::OnShowDetails() {
    SetFolded(false);
}

void CKrMessageBox::OnHideDetails() {
    SetFolded(true);
}

void CKrMessageBox::OnOk() {
    m_result = ui::kIdOk;
    EndDialog(ui::kIdOk);
}

void CKrMessageBox::OnYes() {
    m_result = ui::kIdYes;
    EndDialog(ui::kIdOk);
}

void CKrMessageBox::OnNo() {
    m_result = ui::kIdNo;
    EndDialog(ui::kIdOk);
}
