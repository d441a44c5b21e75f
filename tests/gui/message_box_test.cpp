// The message box: text blocks and the layout with fixed metrics, then the own box itself.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "app/dialog_templates.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "plat/resources.h"
#include "plat/text.h"
#include "tests/gui/gui_support.h"
#include "tests/support/string_table_fake.h"
#include "ui/application.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace {

// 7 pixels a character, 13 a line, tabs of 56.
class FixedMetrics final : public ui::TextMetrics {
public:
    // Every character counts the same, and the height is 13 whatever the text holds, so the
    // expected sizes can be worked out by hand: 87 characters are 609 pixels wide.
    ui::Size Extent(std::wstring_view text) const override {
        return {7 * static_cast<int>(text.size()), 13};
    }
    // Eight characters of 7 pixels.
    int TabWidth() const override { return 56; }
};

class FixedScreen final : public ui::ScreenInfo {
public:
    explicit FixedScreen(ui::Size s) : m_size(s) {}
    ui::Size ScreenSize() const override { return m_size; }

private:
    ui::Size m_size;
};

std::wstring Chars(int n) {
    return std::wstring(static_cast<size_t>(n), L'x');
}

TEST(TextBlock, CountsLinesAtLineFeedsButNotATrailingOne) {
    struct Case {
        const wchar_t* text;
        uint32_t lines;
        std::vector<std::wstring> kept;
    };
    // An empty text is still one line. Only the last line feed adds none: "\n\n" has two lines,
    // not three. Each line keeps its own line ending, "\r\n" included.
    for (const Case& c : {Case{L"", 1, {L""}}, Case{L"a", 1, {L"a"}}, Case{L"a\n", 1, {L"a\n"}},
                          Case{L"a\nb", 2, {L"a\n", L"b"}}, Case{L"a\nb\n", 2, {L"a\n", L"b\n"}},
                          Case{L"\n\n", 2, {L"\n", L"\n"}}, Case{L"a\r\nb", 2, {L"a\r\n", L"b"}}}) {
        // The static count and the block's real split are checked against the same number, so the
        // two cannot drift apart.
        EXPECT_EQ(CKrTextBlock::CountLines(c.text), c.lines) << c.text;
        const FixedMetrics m;
        const CKrTextBlock block(c.text, 1024, 768, &m, 32);
        ASSERT_EQ(block.GetLines()->GetCount(), c.lines);
        for (uint32_t i = 0; i < c.lines; ++i) {
            CKrLine* line = nullptr;
            // GetAt answers 0 when it has filled in the line; both checks are fatal because the
            // line is used right after them.
            ASSERT_EQ(block.GetLines()->GetAt(i, &line), 0);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->GetText(), c.kept[i]) << c.text << " line " << i;
        }
        // Lines that hold nothing but a line feed count with their full 13 pixels too.
        EXPECT_EQ(block.GetHeight(), 13 * static_cast<int>(c.lines)) << c.text;
    }
}

TEST(TextBlock, TabsAreTakenOutAndCountedAtTheDefaultTabStop) {
    // In the line as given, "Serial" takes indices 0 to 5, the first tab 6, the # 7 and the second
    // tab 8. The kept text has eight characters.
    const CKrLine line(L"Serial\t#\t1");
    EXPECT_EQ(line.GetText(), L"Serial#1");
    ASSERT_NE(line.GetTabs(), nullptr);
    ASSERT_EQ(line.GetTabs()->GetCount(), 2u);
    int first = 0;
    int second = 0;
    (void)line.GetTabs()->GetAt(0, &first);
    (void)line.GetTabs()->GetAt(1, &second);
    EXPECT_EQ(first, 6);
    EXPECT_EQ(second, 8) << "indices in the line as it was";
    const FixedMetrics m;
    ui::Size size;
    (void)line.Measure(&size, m, 1024, 768, 32);
    // Each tab adds a whole tab width instead of moving on to the next stop: 56 for the characters
    // and 112 for the tabs make 168, well below the wrapping limit.
    EXPECT_EQ(size, (ui::Size{8 * 7 + 2 * 56, 13}));
    // A line without tabs has a null tab list, not an empty one, so callers have to test for it.
    EXPECT_EQ(CKrLine(L"no tabs").GetTabs(), nullptr);
}

TEST(TextBlock, LinesWiderThanThreeFifthsOfTheScreenWrap) {
    const FixedMetrics m;
    // An iconWidth of 32 stands for the message, 0 for the details. Past the limit of 612 the wrap
    // widths are 612 - 32 - 45 = 535 and 612 - 45 = 567. A line of 1204 needs three rows in
    // either, hence 39; 609 still fits whole, 616 takes two rows. With screen width 0, or a screen
    // of 100 that leaves no room after the deductions, the line stays unwrapped.
    struct Case {
        int screenWidth;
        int iconWidth;
        int lineWidth;
        ui::Size expect;
    };
    // A 1024-pixel screen allows 612: less 32 + 45 for the message, 45 for the details.
    for (const Case& c : {Case{1024, 32, 1204, {535, 39}}, Case{1024, 0, 1204, {567, 39}},
                          Case{1024, 32, 609, {609, 13}}, Case{1024, 32, 616, {535, 26}},
                          Case{1024, 32, 1070, {535, 26}}, Case{0, 32, 1204, {1204, 13}},
                          Case{100, 32, 70, {70, 13}}}) {
        // The division drops the remainder: 1070 gives 152 characters, which are 1064 pixels and
        // just fit into two rows of 535.
        const CKrTextBlock block(Chars(c.lineWidth / 7), c.screenWidth, 768, &m, c.iconWidth);
        EXPECT_EQ(block.GetWidth(), c.expect.cx) << c.screenWidth << "/" << c.lineWidth;
        EXPECT_EQ(block.GetHeight(), c.expect.cy) << c.screenWidth << "/" << c.lineWidth;
    }
    // The widest line gives the width, every line its height.
    const CKrTextBlock mixed(Chars(10) + L"\n" + Chars(200) + L"\n" + Chars(3), 1024, 768, &m, 32);
    // The 200 characters are 1400 pixels, three rows of 535, so the middle line gives 39 of the
    // height and the short ones 13 each.
    EXPECT_EQ(mixed.GetWidth(), 535);
    EXPECT_EQ(mixed.GetHeight(), 13 + 39 + 13);
}

// Measurements as the layout takes them. The sizes of the icon, the buttons and a line stay the
// same in all cases, so only type, details and the two text blocks change the outcome.
CKrMessageBoxLayoutInput Input(int type, bool details, ui::Size message, ui::Size detailsBlock) {
    CKrMessageBoxLayoutInput in;
    in.type = type;
    in.hasDetails = details;
    in.icon = ui::Rect::FromSize(11, 11, 30, 33);
    in.ok = in.yes = in.no = in.details = {75, 23};
    in.messageBlock = message;
    in.detailsBlock = detailsBlock;
    in.lineHeight = 13;
    return in;
}

TEST(MessageBoxLayout, AOneLineMessageIsCentredOnTheIconAndLongerOnesStartAtTheTop) {
    const auto one = KrLayoutMessageBox(Input(kKrBoxError, false, {200, 13}, {0, 13}));
    // The icon keeps its size but moves from 11, 11 to the margin of 15, 15.
    EXPECT_EQ(one.icon, ui::Rect::FromSize(15, 15, 30, 33));
    // The text starts at 60: margin 15, icon 30 and a gap of 15. Its top is 16 - 6 + 15 = 25 in
    // whole numbers, which puts the middle of the line at the middle of the icon.
    EXPECT_EQ(one.message, ui::Rect::FromSize(60, 33 / 2 - 13 / 2 + 15, 200, 13));
    // Two lines of 13 end at 15 + 26 = 41, still above the icon's lower edge at 48, so the icon
    // decides where the buttons go.
    const auto two = KrLayoutMessageBox(Input(kKrBoxError, false, {200, 26}, {0, 13}));
    EXPECT_EQ(two.message.top, 15);
    // Below the taller of icon (48) and message: the row at +15, the separator at +23+30, the
    // details at +23+46.
    EXPECT_EQ(two.buttons.front().second.top, 48 + 15);
    // With the icon's edge at 48 the buttons start at 63, the separator at 101 and the details at
    // 117. The separator spans the full width: the text ends at 260, plus the margin of 15.
    EXPECT_EQ(two.separator, ui::Rect::FromSize(0, 48 + 23 + 30, 260 + 15, 1));
    EXPECT_EQ(two.details.top, 48 + 23 + 46);
    // Folded, the box ends exactly at the separator; unfolded, it takes in the details and a
    // margin below them.
    EXPECT_EQ(two.foldedHeight, two.separator.bottom);
    EXPECT_EQ(two.unfoldedHeight, two.details.bottom + 15);
}

TEST(MessageBoxLayout, ButtonRowsAreCentredByTheirFirstButton) {
    struct Case {
        int type;
        bool details;
        std::vector<int> ids;
    };
    // The order of the ids is the order from left to right, with the details button last. Type 9
    // is none of the known types and gets the row of an OK box.
    for (const Case& c : {Case{kKrBoxError, false, {ui::kIdOk}},
                          Case{kKrBoxInformation, true, {ui::kIdOk, kIdcShowDetails}},
                          Case{kKrBoxWarning, true, {ui::kIdOk, kIdcShowDetails}},
                          Case{kKrBoxOption, false, {ui::kIdYes, ui::kIdNo}},
                          Case{kKrBoxOption, true, {ui::kIdYes, ui::kIdNo, kIdcShowDetails}},
                          Case{9, true, {ui::kIdOk, kIdcShowDetails}}}) {
        // A narrow message: the row decides the width.
        const auto l = KrLayoutMessageBox(Input(c.type, c.details, {40, 13}, {40, 13}));
        std::vector<int> ids;
        for (const auto& [id, r] : l.buttons) {
            ids.push_back(id);
        }
        EXPECT_EQ(ids, c.ids) << c.type;
        const int n = static_cast<int>(c.ids.size());
        // Every button brings a gap of 4, the last one as well, so the row is 4 wider than what is
        // seen.
        const int row = n * (75 + 4);
        // One button needs 79 + 26 = 105, less than the 115 of the text, so the text still decides
        // there; two need 184 and three 263.
        const int width = std::max(row + 26, 60 + 40 + 15);
        EXPECT_EQ(l.width, width) << c.type;
        // Adding 4 takes the last gap out again. For two buttons this gives (184 - 158 + 4) / 2 =
        // 15, and they end at 169, which leaves 15 on the right as well.
        int left = (width - row + 4) / 2;
        for (const auto& [id, r] : l.buttons) {
            EXPECT_EQ(r, ui::Rect::FromSize(left, l.buttons.front().second.top, 75, 23)) << id;
            left += 75 + 4;
        }
    }
    // A wide message: the text decides the width and the row is centred under it.
    const auto wide = KrLayoutMessageBox(Input(kKrBoxOption, false, {500, 13}, {100, 13}));
    EXPECT_EQ(wide.width, 60 + 500 + 15);
    // Half of 421, rounded down to 210.
    EXPECT_EQ(wide.buttons[0].second.left, (575 - 158 + 4) / 2);
}

// The own box on the screen, with a fixed screen and the English texts of its buttons.
class OwnBox : public ::testing::Test {
protected:
    // The string service, the screen and the answerer are shared by the whole test program, so the
    // fixture remembers what it replaces. With a null answerer the boxes really open.
    void SetUp() override {
        m_previousResource = CKrMessageBox::SetResource(&m_strings);
        CKrMessageBox::SetScreenForTests(&m_screen);
        m_previousAnswerer = ui::SetBoxAnswerer(nullptr);
    }
    void TearDown() override {
        (void)CKrMessageBox::SetResource(m_previousResource);
        // The box class holds a pointer to the fixture's own screen, so it has to be cleared
        // before the fixture goes.
        CKrMessageBox::SetScreenForTests(nullptr);
        (void)ui::SetBoxAnswerer(m_previousAnswerer);
    }

    // Text 4013 is what the button that shows the details carries while the box is folded, as the
    // folding test checks.
    krtest::StringTableFake m_strings{{{4012, L"&Details \u00ab"},
                                       {4013, L"&Details \u00bb"},
                                       {4014, L"&Yes"},
                                       {4015, L"&No"},
                                       {4016, L"&OK"},
                                       {4017, L"Error"},
                                       {4018, L"Warning"},
                                       {4019, L"Information"},
                                       {4020, L"Option"}}};
    FixedScreen m_screen{{1024, 768}};
    CKrBaseToResource* m_previousResource = nullptr;
    ui::BoxAnswerer* m_previousAnswerer = nullptr;
};

// A box that lets a test look at it once it is initialised.
class ProbedBox : public CKrMessageBox {
public:
    using CKrMessageBox::CKrMessageBox;
    // Has to end the box itself, because DoModal does not return before that. When it is empty,
    // the box behaves as usual.
    std::function<void(ProbedBox&)> probe;

protected:
    bool OnInitDialog() override {
        // The base class fills and lays out the controls first. The probe is posted, not called,
        // so it runs from the modal loop once initialising is over.
        const bool r = CKrMessageBox::OnInitDialog();
        if (probe) {
            ui::Post([this] { probe(*this); });
        }
        return r;
    }
};

TEST_F(OwnBox, DetailsFoldOutBelowTheSeparatorAndBackIn) {
    ProbedBox box(kKrBoxError, L"Error", L"Unable to send scsi command.",
                  L"Scsi sense code: 0x70, 0x0, 0x9\nDevice reported an undefined sense code",
                  nullptr);
    // The probe only takes measurements; most of them are compared after the run, when the box is
    // gone.
    int folded = 0;
    int unfolded = 0;
    int refolded = 0;
    ui::Rect separator;
    ui::Rect details;
    bool swapped = false;
    bool swappedBack = false;
    std::wstring caption;
    std::wstring showText;
    box.probe = [&](ProbedBox& b) {
        caption = b.GetWindowText();
        showText = b.GetDlgItem(kIdcShowDetails).GetText();
        separator = b.GetDlgItem(kIdcBoxSeparator).GetRect();
        details = b.GetDlgItem(kIdcBoxDetails).GetRect();
        folded = b.GetClientRect().Height();
        EXPECT_FALSE(b.GetDlgItem(kIdcHideDetails).IsVisible());
        // The template holds the buttons of all types, and those this type does not use are
        // hidden.
        EXPECT_FALSE(b.GetDlgItem(ui::kIdYes).IsVisible());
        b.Click(kIdcShowDetails);
        unfolded = b.GetClientRect().Height();
        // The two details buttons take turns in one place: one is visible at a time and both have
        // the same rectangle.
        swapped =
            b.GetDlgItem(kIdcHideDetails).IsVisible() &&
            !b.GetDlgItem(kIdcShowDetails).IsVisible() &&
            b.GetDlgItem(kIdcHideDetails).GetRect() == b.GetDlgItem(kIdcShowDetails).GetRect();
        b.Click(kIdcHideDetails);
        refolded = b.GetClientRect().Height();
        swappedBack =
            b.GetDlgItem(kIdcShowDetails).IsVisible() && !b.GetDlgItem(kIdcHideDetails).IsVisible();
        b.Click(ui::kIdOk);
    };
    EXPECT_EQ(box.DoModal(), ui::kIdOk);
    EXPECT_EQ(box.GetResult(), 1);
    EXPECT_EQ(caption, L"Error");
    EXPECT_EQ(showText, L"&Details \u00bb");
    // The client area ends at the separator's lower edge, so the details are laid out but lie
    // outside the visible part.
    EXPECT_EQ(folded, separator.bottom);
    EXPECT_EQ(unfolded, details.bottom + 15);
    EXPECT_GT(details.top, separator.bottom) << "the details lie below the separator";
    EXPECT_TRUE(swapped);
    // Folding in has to give back the very height the box had at first.
    EXPECT_EQ(refolded, folded);
    EXPECT_TRUE(swappedBack);
}

TEST_F(OwnBox, ResultsOfTheButtonsAndOfEscape) {
    struct Case {
        int type;
        int press;  // 0: Escape
        int result;
    };
    // GetResult gives 1 for OK, 6 for Yes and 7 for No. A click on the OK that Option hides has no
    // effect, and its result of 1 comes from the EndDialog below.
    for (const Case& c : {Case{kKrBoxError, ui::kIdOk, 1}, Case{kKrBoxOption, ui::kIdYes, 6},
                          Case{kKrBoxOption, ui::kIdNo, 7}, Case{kKrBoxOption, 0, 1},
                          Case{kKrBoxWarning, 0, 1}, Case{kKrBoxOption, ui::kIdOk, 1}}) {
        ProbedBox box(c.type, L"", L"Question?", L"details", nullptr);
        box.probe = [&](ProbedBox& b) {
            if (c.press == 0) {
                b.PressEscape();
            } else {
                b.Click(c.press);
            }
            // A Yes or No has already ended the box here; 6 and 7 stay the result although this
            // call names OK.
            b.EndDialog(ui::kIdOk);  // in case the press did nothing (OK is hidden in Option)
        };
        (void)box.DoModal();
        EXPECT_EQ(box.GetResult(), c.result) << c.type << " " << c.press;
    }
}

TEST_F(OwnBox, ACaptionOrButtonTextThatIsMissingKeepsEmptyOrTheTemplatesText) {
    krtest::StringTableFake none;
    (void)CKrMessageBox::SetResource(&none);
    // CaptionOf is called after the empty table is in place, so the caption passed in is empty as
    // well.
    ProbedBox box(kKrBoxOption, CKrMessageBox::CaptionOf(kKrBoxOption), L"m", L"d", nullptr);
    std::wstring caption = L"unset";
    std::wstring show;
    std::wstring yes;
    box.probe = [&](ProbedBox& b) {
        caption = b.GetWindowText();
        show = b.GetDlgItem(kIdcShowDetails).GetText();
        yes = b.GetDlgItem(ui::kIdYes).GetText();
        b.EndDialog(ui::kIdOk);
    };
    (void)box.DoModal();
    EXPECT_EQ(caption, L"");
    EXPECT_EQ(show, L"&Details >>");
    EXPECT_EQ(yes, L"&Yes");
    // 7 is no box type and has no caption with any table; the warning's caption is empty only
    // because the table is.
    EXPECT_EQ(CKrMessageBox::CaptionOf(7), L"");
    EXPECT_EQ(CKrMessageBox::CaptionOf(kKrBoxWarning), L"");
}

TEST_F(OwnBox, EmptyDetailsGiveTheSystemBoxWithTheTypesCaptionAndStyle) {
    // Takes the requests instead of letting a window open, so each box returns at once and what
    // was asked for can be read back.
    ui::RecordingBoxes recorder;
    (void)ui::SetBoxAnswerer(&recorder);
    struct Case {
        int type;
        const wchar_t* caption;
        unsigned style;
    };
    // Each known type brings its own caption and style. The unknown type 7 still asks for a box,
    // with no caption and style 0.
    for (const Case& c :
         {Case{kKrBoxError, L"Error", 0x10}, Case{kKrBoxInformation, L"Information", 0x40},
          Case{kKrBoxWarning, L"Warning", 0x30}, Case{kKrBoxOption, L"Option", 0x24},
          Case{7, L"", 0x00}}) {
        (void)CKrMessageBox::ShowWithDetails(c.type, L"text", L"", nullptr, ui::kIdYes);
        const auto requests = recorder.Requests();
        // Fatal, because back() on an empty list is undefined. The list grows with each round, so
        // its last entry belongs to this case.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().caption, c.caption) << c.type;
        EXPECT_EQ(requests.back().style, c.style) << c.type;
        EXPECT_TRUE(requests.back().details.empty());
    }
    // The last argument is the answer used when nobody is there to press a button.
    EXPECT_EQ(CKrMessageBox::ShowPlain(kKrBoxOption, L"q", nullptr, ui::kIdYes), ui::kIdYes);
    EXPECT_EQ(CKrMessageBox::ShowPlain(kKrBoxOption, L"q", nullptr), ui::kIdNo)
        << "a question nobody answers is a No unless the caller says otherwise";
}

TEST_F(OwnBox, AWorkersBoxWithDetailsBlocksTheWorkerUntilAnswered) {
    ui::Dialog owner(KrMessageBoxTemplate());
    ASSERT_TRUE(owner.Create(true));
    // Written by the worker and read by the UI thread while both run, hence atomic; the plain
    // flags are touched on the UI thread alone.
    std::atomic<bool> answered{false};
    bool blocked = false;
    bool onUi = false;
    // Set up before the worker starts. It polls on the UI thread, so it finds the box whenever the
    // worker gets round to opening it.
    krtest::WhenModalOpens([&](QWidget* w) {
        // While the box is open the worker must not have come back from its call, so answered is
        // still false.
        blocked = !answered;
        onUi = ui::IsUiThread();
        // Window modal: the box blocks its owner, not every window of the program.
        EXPECT_EQ(w->windowModality(), Qt::WindowModal);
        // The box's No button, by its text.
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
            // The text is compared with its mnemonic sign, because that is how Qt keeps it.
            if (b->text() == QStringLiteral("&No")) {
                b->click();
            }
        }
    });
    int answer = 0;
    std::thread worker([&] {
        // Ends with the button's id only after the UI thread has shown the box and it was
        // answered; the flag is set after that.
        answer = CKrMessageBox::ShowWithDetails(kKrBoxOption, L"Continue?", L"why", &owner);
        answered = true;
    });
    // This is the UI thread, so it has to keep handling events. Joining at once would leave both
    // threads waiting for each other: the worker for its box, this one for the worker.
    ASSERT_TRUE(krtest::PumpUntil([&] { return answered.load(); }));
    worker.join();
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(onUi);
    // Read after the join, so the plain int needs no lock.
    EXPECT_EQ(answer, ui::kIdNo);
    owner.DestroyWindow();
}

TEST_F(OwnBox, HeadlessBoxesPrintTheDetailsAndTakeTheCallersAnswer) {
    // A temporary file takes the output so that the exact text can be read back; it vanishes when
    // closed.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ui::HeadlessBoxes headless(out);
    (void)ui::SetBoxAnswerer(&headless);
    EXPECT_EQ(CKrMessageBox::ShowWithDetails(kKrBoxError, L"Unable to send scsi command.",
                                             L"Scsi sense code: 0x70", nullptr),
              ui::kIdOk);
    // The answer given by the caller comes back unchanged, and without it an Option box would
    // answer No.
    EXPECT_EQ(
        CKrMessageBox::ShowWithDetails(kKrBoxOption, L"Format?", L"because", nullptr, ui::kIdYes),
        ui::kIdYes);
    // A stream open for both has to be repositioned between writing and reading.
    std::rewind(out);
    std::string text(4096, '\0');
    // Cuts the buffer down to the bytes really read, so no zero bytes spoil the comparison.
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    // Only the question gets a line with its answer; the error box prints its text and details
    // alone.
    EXPECT_EQ(text,
              "Error: Unable to send scsi command.\nScsi sense code: 0x70\n"
              "Option: Format?\nbecause\n-> Yes\n");
}

// The message's static as the box shows it, found by its text.
QLabel* MessageLabel(QWidget* box, const std::wstring& message) {
    // Compares the whole text, tabs and line feeds included, and gives null when no label has it.
    // Callers have to test for that.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() == QString::fromStdWString(message)) {
            return label;
        }
    }
    return nullptr;
}

// The height of a static's text laid out in its width with Qt's own measuring, and in a width
// without limit.
struct LaidOut {
    int wrapped = 0;
    int unwrapped = 0;
};

LaidOut LayOut(const QLabel& label) {
    // Measures with the label's own font, so the result is what this label needs and not what the
    // box's layout worked out.
    const QFontMetrics fm(label.font());
    // Eight average characters, rounded up because the tab stop is passed as a whole number.
    const int tabStop =
        static_cast<int>(std::ceil(8.0 * QFontMetricsF(label.font()).averageCharWidth()));
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs;
    // The first height wraps at the label's present width. In the second, 100000 is so wide that
    // only the text's own line feeds start a new line; a difference between the two means that a
    // line was wrapped.
    return {
        fm.boundingRect(QRect(0, 0, label.width(), 100000), flags, label.text(), tabStop).height(),
        fm.boundingRect(QRect(0, 0, 100000, 100000), flags, label.text(), tabStop).height()};
}

// The longest worded texts of every language's table.
std::vector<std::wstring> LongestTexts(uint16_t lang, size_t count) {
    std::vector<std::wstring> texts;
    // A language without a table gives an empty list, which the caller's check on the count then
    // reports.
    auto bytes = plat::CurrentResources().Find(kKrStringTableType, kKrStringTableId, lang);
    if (!bytes) {
        return texts;
    }
    // The resource is raw bytes, so its length is passed along instead of relying on a closing
    // zero.
    for (const auto& [id, text] : KrParseStringTable(
             std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
        if (text.find(L'\t') == std::wstring::npos) {  // tabbed texts: the test below
            texts.push_back(text);
        }
    }
    // Longest first, by number of characters. Texts of the same length may come in any order.
    std::sort(texts.begin(), texts.end(),
              [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    // Never grows the list: with fewer texts than asked for, resize would otherwise add empty
    // ones.
    texts.resize(std::min(texts.size(), count));
    return texts;
}

// The longest worded texts of every language in the own box of a small screen: the box is as
// tall as the lines its static draws, the last one included.
TEST(OwnBoxLines, TheLongestWordedTextsShowTheirLastLine) {
    const FixedScreen screen{{1024, 768}};
    CKrMessageBox::SetScreenForTests(&screen);
    // Like the fixture's SetUp, but by hand: answerer, language and screen are remembered or
    // cleared here and put back at the end.
    ui::BoxAnswerer* previous = ui::SetBoxAnswerer(nullptr);
    const uint16_t previousLanguage = ui::UiLanguage();
    constexpr size_t kTextsPerLanguage = 12;
    for (uint16_t lang : kKrStringTableLanguages) {
        ui::SetUiLanguage(lang);
        const std::vector<std::wstring> texts = LongestTexts(lang, kTextsPerLanguage);
        // Stops when a language has fewer than twelve texts, so a missing or cut-off table cannot
        // pass as a test with nothing to do.
        ASSERT_EQ(texts.size(), kTextsPerLanguage) << lang;
        for (const std::wstring& message : texts) {
            // The details are not empty because a box without them would be the system's and not
            // the own one.
            ProbedBox box(kKrBoxWarning, L"", message, L"details", nullptr);
            int needed = 0;
            int shown = 0;
            box.probe = [&](ProbedBox& b) {
                // The probe runs inside the box's modal loop, so the active modal window is this
                // box.
                QWidget* window = QApplication::activeModalWidget();
                QLabel* label = window != nullptr ? MessageLabel(window, message) : nullptr;
                if (label != nullptr) {
                    needed = LayOut(*label).wrapped;
                    shown = label->height();
                }
                b.EndDialog(ui::kIdOk);
            };
            (void)box.DoModal();
            // Zero means that the label was not found. Without this check the comparison below
            // would pass as 0 against 0.
            EXPECT_GT(needed, 0) << lang;
            // The label may be taller than its text but not shorter, or the last line would be cut
            // off.
            EXPECT_LE(needed, shown)
                << "language " << std::hex << lang << ": " << plat::ToUtf8(message);
        }
    }
    ui::SetUiLanguage(previousLanguage);
    (void)ui::SetBoxAnswerer(previous);
    CKrMessageBox::SetScreenForTests(nullptr);
}

// The usage text with its tabs: the own box, not Qt's, with every line whole on a wide screen.
TEST(OwnBoxLines, AMessageWithTabsIsShownWithItsLinesWhole) {
    // Wide enough that the usage lines stay below three fifths of the width and are not wrapped by
    // the box.
    const FixedScreen screen{{1920, 1080}};
    CKrMessageBox::SetScreenForTests(&screen);
    ui::BoxAnswerer* previous = ui::SetBoxAnswerer(nullptr);
    const std::wstring usage =
        L"Usage:\r\n\n/autostart\t - will start downloading the firmware automatically when the "
        L"utility appears,\n\t\tavoiding the need to press the \"start\" button.\r\n/?\t\t - "
        L"will cause this help screen to appear.";
    bool ownBox = false;
    LaidOut laid;
    // Arranged before ShowPlain, which blocks until the box is closed.
    krtest::WhenModalOpens([&](QWidget* w) {
        // The cast gives null for anything that is not a QMessageBox, which is how the own box is
        // told apart.
        ownBox = qobject_cast<QMessageBox*>(w) == nullptr;
        if (QLabel* label = MessageLabel(w, usage)) {
            laid = LayOut(*label);
            EXPECT_LE(laid.wrapped, label->height());
        }
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
            // Hidden buttons are children of the box too, so only those on show are pressed.
            if (b->isVisible()) {
                b->click();
            }
        }
    });
    // There are no details here; the tabs in the message are what brings up the own box.
    EXPECT_EQ(CKrMessageBox::ShowPlain(kKrBoxInformation, usage, nullptr), ui::kIdOk);
    EXPECT_TRUE(ownBox);
    // Stays 0 when the label was not found, in which case the equality below would prove nothing.
    EXPECT_GT(laid.unwrapped, 0);
    EXPECT_EQ(laid.wrapped, laid.unwrapped) << "no line breaks inside an option";
    (void)ui::SetBoxAnswerer(previous);
    CKrMessageBox::SetScreenForTests(nullptr);
}

}  // namespace
