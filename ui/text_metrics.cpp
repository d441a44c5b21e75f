#include "ui/text_metrics.h"

#include <algorithm>
#include <string>

namespace ui {

Size TextMetrics::WrappedExtent(std::wstring_view text, int width) const {
    Size total;
    auto addLine = [&](std::wstring_view line) {
        const Size size = Extent(line);
        total.cx = std::max(total.cx, size.cx);
        total.cy += size.cy;
    };
    // A line feed at the very end starts no line of its own.
    if (!text.empty() && text.back() == L'\n') {
        text.remove_suffix(1);
    }
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(L'\n', start), text.size());
        std::wstring line;
        for (wchar_t c : text.substr(start, end - start)) {
            if (c != L'\r') {
                line.push_back(c == L'\t' ? L' ' : c);
            }
        }
        // Words go on the line while it stays within the width; a word wider than the width
        // stands on a line of its own.
        std::wstring current;
        size_t at = 0;
        while (at < line.size()) {
            const size_t blank = std::min(line.find(L' ', at), line.size());
            const std::wstring word = line.substr(at, blank - at);
            const std::wstring joined = current.empty() ? word : current + L' ' + word;
            if (!current.empty() && Extent(joined).cx > width) {
                addLine(current);
                current = word;
            } else {
                current = joined;
            }
            at = blank + 1;
        }
        addLine(current);
        start = end + 1;
    }
    return total;
}

}  // namespace ui
