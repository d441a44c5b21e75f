#pragma once
// Every message the program shows goes through CKrMessageBox: a message without details in the
// system's box, a message with details in the program's own box (template 105), whose details
// fold out below a separator. The own box sizes itself to its texts: each text is split at line
// feeds, measured line by line with its tabs counted, and wrapped where a line is wider than
// three fifths of the screen; a block is never less tall than its text laid out in its width
// as the box draws it (words wrap where a line is full), so that no line is cut off. The measuring
// and the layout are plain code fed by a TextMetrics and the screen's size, so that they can be
// checked with fixed numbers.
//
// Threads: ShowPlain and ShowWithDetails may be called from any thread. From a worker the box
// runs on the UI thread, modal on its owner, and the worker waits for the answer; when the owner
// is closing (it refuses workers' calls) nothing is shown and the box answers as unattended.
// Where nobody can see a box (ui::SetBoxAnswerer, the offscreen platform) the answerer answers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base.h"
#include "ui/dialog.h"
#include "ui/text_metrics.h"

// Box types.
enum : int {
    kKrBoxError = 0,
    kKrBoxInformation = 2,
    kKrBoxWarning = 3,
    kKrBoxOption = 4,  // a question with Yes and No
};

// Controls of template 105 besides the OK, Yes and No buttons.
enum : int {
    kIdcBoxIcon = 1000,
    kIdcBoxMessage = 1001,
    kIdcHideDetails = 1008,  // folds the details in
    kIdcShowDetails = 1009,  // folds the details out
    kIdcBoxDetails = 1010,
    kIdcBoxSeparator = 1013,
};

// Captions and button texts of the boxes (string ids).
enum : int {
    kIdsBoxHideDetails = 4012,
    kIdsBoxShowDetails = 4013,
    kIdsBoxYes = 4014,
    kIdsBoxNo = 4015,
    kIdsBoxOk = 4016,
    kIdsCaptionError = 4017,
    kIdsCaptionWarning = 4018,
    kIdsCaptionInformation = 4019,
    kIdsCaptionOption = 4020,
};

// One line of a text block: its text without tabs and where each tab was.
class CKrLine {
public:
    explicit CKrLine(const std::wstring& text);

    const std::wstring& GetText() const { return m_text; }
    // Null when the line had no tab; else the index of each tab in the line as it was.
    const CKrIntArray* GetTabs() const { return m_tabs.get(); }

    // The size of the line in the metrics' font, tabs counted at the default tab stops (its line
    // feed and carriage return are not drawn, so not measured). A line wider than three fifths
    // of the screen is wrapped into lines as wide as that limit less the icon's width and 45.
    ui::Size* Measure(ui::Size* out, const ui::TextMetrics& metrics, int screenWidth,
                      int screenHeight, int iconWidth) const;

private:
    void ParseTabs(const std::wstring& text);

    std::wstring m_text;
    std::unique_ptr<CKrIntArray> m_tabs;
};

// The lines of a text, owned.
class CKrLinePtrArray : public CKrOwningPtrArray<CKrLine> {
public:
    // Splits text into lineCount lines; each keeps its line feed. An empty text is one empty
    // line.
    CKrLinePtrArray(const std::wstring& text, uint32_t lineCount);
    // Width of the widest line, height of all lines together.
    ui::Size* Measure(ui::Size* out, const ui::TextMetrics& metrics, int screenWidth,
                      int screenHeight, int iconWidth) const;
};

class CKrTextBlock {
public:
    CKrTextBlock(const std::wstring& text, int screenWidth, int screenHeight,
                 const ui::TextMetrics* metrics, int iconWidth);

    // 1 + the line feeds that are not the text's last character.
    static uint32_t CountLines(const std::wstring& text);

    const CKrLinePtrArray* GetLines() const { return m_lines.get(); }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }

private:
    void Build(const std::wstring& text);

    std::unique_ptr<CKrLinePtrArray> m_lines;
    int m_width = 0;
    int m_height = 0;
    int m_screenWidth;
    int m_screenHeight;
    const ui::TextMetrics* m_metrics;
    int m_iconWidth;
};

// Where the own box puts its controls, in pixels of its client area.
struct CKrMessageBoxLayoutInput {
    int type = kKrBoxError;
    bool hasDetails = false;
    ui::Rect icon;                  // as the template places it
    ui::Size ok, yes, no, details;  // the buttons' sizes (1008 and 1009 share one)
    ui::Size messageBlock;
    ui::Size detailsBlock;
    int lineHeight = 0;  // the height of "W" in the dialog's font
};

struct CKrMessageBoxLayout {
    ui::Rect icon, message, details, separator;
    // The row, left to right: (control id, rectangle); the Details button stands for both 1008
    // and 1009.
    std::vector<std::pair<int, ui::Rect>> buttons;
    int width = 0;
    int foldedHeight = 0;    // the separator's bottom
    int unfoldedHeight = 0;  // 15 below the details' bottom
};

CKrMessageBoxLayout KrLayoutMessageBox(const CKrMessageBoxLayoutInput& in);

class CKrMessageBox : public ui::Dialog {
public:
    CKrMessageBox(int type, std::wstring caption, std::wstring message, std::wstring details,
                  ui::Dialog* parent);
    ~CKrMessageBox() override;

    // The system's box with the type's caption, icon and buttons. unattendedAnswer is the
    // answer of an Option box where nobody can be asked. Returns 1 (OK), 6 (Yes) or 7 (No).
    // A message with tabs (the usage text) is shown in the own box without details, which
    // draws tabs at the system's tab stops and takes the size of the text's lines.
    static int ShowPlain(int type, const std::wstring& message, ui::Dialog* owner,
                         int unattendedAnswer = ui::kIdNo);
    // The own box when details is not empty, else ShowPlain.
    static int ShowWithDetails(int type, const std::wstring& message, const std::wstring& details,
                               ui::Dialog* owner, int unattendedAnswer = ui::kIdNo);
    // Builds the own box, runs it modally and returns its result: OK 1, Yes 6, No 7, and 1 when
    // it was ended with Escape.
    static int RunModal(int type, const std::wstring& caption, const std::wstring& message,
                        const std::wstring& details, ui::Dialog* owner);

    // The string service the captions and button texts come from (the application's; none
    // leaves captions empty and the template's button texts). Returns the previous one. The
    // program's own service also gives the program's icon, which every window shows from then
    // on (UI thread then).
    static CKrBaseToResource* SetResource(CKrBaseToResource* resource);
    // The screen the text is wrapped for (tests); null: the primary screen.
    static void SetScreenForTests(const ui::ScreenInfo* screen);

    // The caption of a box type; empty for types other than 0, 2, 3, 4 or a missing string.
    static std::wstring CaptionOf(int type);
    int GetResult() const { return m_result; }

protected:
    bool OnInitDialog() override;

private:
    // The own box, or the answerer's answer where nobody can see it.
    static int ShowOwn(int type, const std::wstring& message, const std::wstring& details,
                       ui::Dialog* owner, int unattendedAnswer);
    void OnShowDetails();
    void OnHideDetails();
    void OnOk();
    void OnYes();
    void OnNo();
    void LoadButtonText(int id, int stringId);
    // Enables and shows a button, or disables and hides it.
    void Offer(int id, bool on);
    void SetFolded(bool folded);
    void PlaceControls(const CKrMessageBoxLayout& layout);

    std::wstring m_message;
    std::wstring m_details;
    std::wstring m_caption;
    int m_type;
    std::unique_ptr<CKrTextBlock> m_messageBlock;
    std::unique_ptr<CKrTextBlock> m_detailsBlock;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    CKrMessageBoxLayout m_layout;
    int m_result = ui::kIdOk;
};
